# vcovConley() and conley_profile() as users call them: dense references for
# lm, glm and fixest fits, rows, kernels, types, warnings and refusals.

test_that("planar covariance matches a dense computation for lm and glm", {
  d <- sim(40, 1)
  D <- as.matrix(dist(d[c("x", "y")]))
  for (fit in list(lm(w ~ z, data = d), glm(count ~ z, family = poisson, data = d))) {
    for (h in c(5, 20)) {
      expect_equal(vcov_plain(fit, d[c("x", "y")], h), dense_conley(fit, D, h), tolerance = 1e-12)
    }
  }
  fit <- lm(w ~ z, data = d)
  hc1 <- vcov_plain(fit, d[c("x", "y")], 20, type = "HC1")
  expect_equal(hc1, dense_conley(fit, D, 20) * 40 / 38, tolerance = 1e-12)
})

test_that("without neighbours it is the HC0 covariance, with one location it vanishes", {
  d <- sim(40, 2)
  fit <- lm(w ~ z, data = d)
  expect_equal(suppressWarnings(vcov_plain(fit, d[c("x", "y")], 1e-9)),
               sandwich::vcovHC(fit, type = "HC0"),
               tolerance = 1e-12)
  # All observations at one place: the meat is the outer product of the
  # score sums, which are zero for least squares with an intercept.
  same <- cbind(rep(3, 40), rep(4, 40))
  expect_warning(v <- vcov_plain(fit, same, 1, distance = "planar"),
                 "All 40 observations lie at one location")
  expect_equal(unname(v), matrix(0, 2, 2), tolerance = 1e-12)
})

test_that("one observation gives the outer product of its bread-scaled score", {
  fake <- structure(list(s = matrix(c(2, -1), 1, dimnames = list(NULL, c("a", "b"))),
                         b = matrix(c(1, 0.5, 0.5, 2), 2)), class = "quorlan_fake_model")
  registerS3method("estfun", "quorlan_fake_model", function(x, ...) x$s, envir = asNamespace("sandwich"))
  registerS3method("bread", "quorlan_fake_model", function(x, ...) x$b, envir = asNamespace("sandwich"))
  v <- vcov_plain(fake, cbind(1, 1), 5, distance = "planar")
  expected <- fake$b %*% crossprod(fake$s) %*% fake$b
  dimnames(expected) <- list(c("a", "b"), c("a", "b"))
  expect_identical(v, expected)
})

test_that("an lm fit's scores and bread are sandwich's, bit for bit", {
  # Weights (some zero), a collinear column, missing responses dropped or
  # padded, no intercept, only an intercept, factors, a kept model matrix;
  # the multi-response, glm and empty fits go to sandwich itself.
  set.seed(3)
  n <- 200
  d <- data.frame(y = rnorm(n), a = rnorm(n), b = rnorm(n), w = runif(n),
                  f = factor(sample(letters[1:3], n, replace = TRUE)))
  d$c <- d$a + d$b
  d$y[c(5, 17)] <- NA
  d$w[1:10] <- 0
  fits <- list(lm(y ~ a + b, d), lm(y ~ a + b + c, d), lm(y ~ a * f, d, weights = w),
               lm(y ~ 0 + a, d), lm(y ~ a + b, d, na.action = na.exclude), lm(y ~ 1, d),
               lm(y ~ f - 1, d, weights = w), lm(cbind(y, a) ~ b, d), glm(y ~ a, data = d),
               lm(y ~ 0, d), lm(y ~ a, d, x = TRUE))
  for (fit in fits) {
    expect_identical(quorlan:::fit_bread(fit), sandwich::bread(fit))
    # sandwich pads the scores of cases dropped under na.exclude.
    scores <- sandwich::estfun(fit)
    if (inherits(fit$na.action, "exclude")) scores <- scores[-fit$na.action, , drop = FALSE]
    for (threads in 1:2) {
      ours <- quorlan:::fit_scores(fit, threads)
      expect_identical(unname(ours), unname(scores))
      expect_identical(colnames(ours), colnames(scores))
    }
  }
})

test_that("rows dropped by the model are dropped from the coordinates", {
  d <- sim(40, 3)
  d$z[c(4, 17)] <- NA
  xy <- d[c("x", "y")]
  complete <- !is.na(d$z)
  ref <- vcov_plain(lm(w ~ z, data = d[complete, ]), xy[complete, ], 10)
  expect_identical(vcov_plain(lm(w ~ z, data = d), xy, 10), ref)
  expect_identical(vcov_plain(lm(w ~ z, data = d, na.action = na.exclude), xy, 10), ref)
  expect_identical(vcov_plain(lm(w ~ z, data = d), xy[complete, ], 10), ref)
  expect_error(vcov_plain(lm(w ~ z, data = d), xy[1:30, ], 10),
               "`coords` has 30 rows, but the model was fitted on 40 rows of data and uses 38 observations: give one per row of the fit's data \\(40\\) or per observation used \\(38\\)")
  for (bad in c(NA, NaN, Inf, -Inf)) {
    for (column in c("x", "y")) {
      odd <- xy
      odd[[column]][7] <- bad
      expect_error(vcov_plain(lm(w ~ z, data = d), odd, 10), "`coords` must hold finite coordinates")
    }
  }
  expect_error(vcov_plain(lm(w ~ z, data = d), d[c("x", "y")], 0), "`cutoff` must be a single positive")
})

test_that("profiles evaluate each cutoff and plot", {
  d <- sim(40, 5)
  fit <- lm(w ~ z, data = d)
  net <- network_from_lines(road)
  prof <- conley_profile(fit, d[c("x", "y")], c(5, 10, 30), network = net)
  for (k in 1:3) {
    expect_equal(prof$se[k, ], sqrt(diag(vcov_plain(fit, d[c("x", "y")], prof$cutoffs[k], network = net))),
                 tolerance = 1e-12)
  }
  expect_identical(colnames(prof$se), c("(Intercept)", "z"))
  expect_output(print(prof), "Conley standard errors by cutoff")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(prof, coef = "z"), prof)
  expect_error(conley_profile(fit, d[c("x", "y")], c(1, -1)), "`cutoffs` must be a vector of positive")
})

test_that("the covariance plugs into coeftest", {
  skip_if_not_installed("lmtest")
  d <- sim(40, 6)
  fit <- lm(w ~ z, data = d)
  ct <- lmtest::coeftest(fit, vcov. = vcov_plain(fit, d[c("x", "y")], 10))
  expect_identical(ct[, "Std. Error"], sqrt(diag(vcov_plain(fit, d[c("x", "y")], 10))))
})

test_that("lon/lat coordinates give great-circle Conley covariances with a cutoff in km", {
  d <- globe(7)
  fit <- lm(w ~ z, data = d)
  D <- haversine(d$lon, d$lat)
  for (h in c(40, 250, 1500)) {
    v <- vcov_plain(fit, d[c("lon", "lat")], h)
    ref <- dense_conley(fit, D, h)
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
    long_names <- stats::setNames(d[c("lon", "lat")], c("longitude", "latitude"))
    expect_identical(vcov_plain(fit, long_names, h), v)
    # The same result for every thread count and input order.
    expect_identical(vcov_plain(fit, d[c("lon", "lat")], h, threads = test_threads(3)), v)
  }
  o <- sample(nrow(d))
  fit_o <- lm(w ~ z, data = d[o, ])
  expect_equal(vcov_plain(fit_o, d[o, c("lon", "lat")], 250),
               vcov_plain(fit, d[c("lon", "lat")], 250), tolerance = 1e-12)
  # A tiny cutoff leaves each point its own neighbour only: HC0.
  expect_equal(suppressWarnings(vcov_plain(fit, d[c("lon", "lat")], 1e-6)),
               sandwich::vcovHC(fit, type = "HC0"),
               tolerance = 1e-12)
})

test_that("sf points keep their CRS: lon/lat is spherical, projected is planar", {
  skip_if_not_installed("sf")
  d <- globe(8)
  fit <- lm(w ~ z, data = d)
  ll <- sf::st_as_sf(d, coords = c("lon", "lat"), crs = 4326)
  v <- vcov_plain(fit, d[c("lon", "lat")], 300)
  expect_identical(vcov_plain(fit, ll, 300), v)
  expect_identical(vcov_plain(fit, ll, units::set_units(300000, "m")), v)
  p <- sim(40, 9)
  pfit <- lm(w ~ z, data = p)
  proj <- sf::st_as_sf(p, coords = c("x", "y"), crs = 32632)
  expect_identical(vcov_plain(pfit, proj, 10), vcov_plain(pfit, p[c("x", "y")], 10))
  expect_identical(vcov_plain(pfit, proj, units::set_units(10, "m")), vcov_plain(pfit, proj, 10))
  expect_error(vcov_plain(pfit, p[c("x", "y")], units::set_units(10, "m")),
               "`cutoff` has units, but the unit of the coordinates is not known")
  expect_error(vcov_plain(fit, data.frame(lon = d$lon, lat = c(91, d$lat[-1])), 100),
               "`coords` latitudes must lie in \\[-90, 90\\]; observation 1 has 91")
  expect_error(vcov_plain(fit, data.frame(lon = c(-181, d$lon[-1]), lat = d$lat), 100),
               "`coords` longitudes must lie in \\[-180, 360\\]")
  expect_error(vcov_plain(pfit, sf::st_as_sf(p, coords = c("x", "y"), crs = 4326), 5,
                          network = network_from_lines(road)),
               "`coords` are longitude/latitude, but the network is in planar coordinates")
})

test_that("fixest fits use the rows fixest kept, fixed effects absorbed", {
  skip_if_not_installed("fixest")
  p <- panel(12)
  p$z[c(4, 77)] <- NA
  fit <- fixest::feols(w ~ z | id, data = p, notes = FALSE)
  kept <- fixest::obs(fit)
  D <- as.matrix(dist(p[kept, c("x", "y")]))
  v <- vcov_plain(fit, p[c("x", "y")], 4, unit = p$id, time = p$year, lag_cutoff = 2)
  ref <- dense_panel(fit, D, 4, p$id[kept], p$year[kept], 2)
  expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
  expect_identical(dimnames(v), list("z", "z"))
  # Rows already reduced to those kept give the same answer.
  expect_identical(vcov_plain(fit, p[kept, c("x", "y")], 4, unit = p$id[kept],
                              time = p$year[kept], lag_cutoff = 2), v)
  expect_equal(unname(sqrt(diag(summary(fit, vcov = v)$cov.scaled))), unname(sqrt(diag(v))))
  pois <- fixest::fepois(round(exp(w / 3)) ~ z | id, data = p, notes = FALSE)
  expect_equal(dim(vcov_plain(pois, p[c("lon", "lat")], 100)), c(1L, 1L))
  lean <- fixest::feols(w ~ z | id, data = p, lean = TRUE, notes = FALSE)
  expect_error(vcov_plain(lean, p[c("x", "y")], 4), "`lean = TRUE`")
  expect_error(vcov_plain(fit, p[1:10, c("x", "y")], 4), "`coords` has 10 rows, but the model was fitted on 150 rows of data and uses 148 observations")
})

test_that("an estimate that is not positive semi-definite warns, fix = TRUE clips it", {
  # A 10 x 10 grid with cutoff 1.4: neighbours along the rows and columns
  # weigh 2/7, diagonals nothing, and a checkerboard of scores makes the
  # weighted sum negative (100 - 2 * 180 * 2/7).
  g <- expand.grid(x = 1:10, y = 1:10)
  fake <- structure(list(s = cbind(a = (-1)^(g$x + g$y), b = 1), b = diag(2)),
                    class = "quorlan_fake_psd")
  registerS3method("estfun", "quorlan_fake_psd", function(x, ...) x$s, envir = asNamespace("sandwich"))
  registerS3method("bread", "quorlan_fake_psd", function(x, ...) x$b, envir = asNamespace("sandwich"))
  expect_warning(v <- vcov_plain(fake, as.matrix(g), 1.4), "not positive semi-definite")
  expect_equal(v[1, 1], (100 - 2 * 180 * 2 / 7) / 100^2, tolerance = 1e-12)
  clipped <- vcov_plain(fake, as.matrix(g), 1.4, fix = TRUE)
  e <- eigen(v, symmetric = TRUE)
  expected <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  dimnames(expected) <- dimnames(v)
  expect_equal(clipped, expected, tolerance = 1e-12)
  expect_gte(min(eigen(clipped, symmetric = TRUE)$values), -1e-15)
})

test_that("Conley inputs that cannot give a sound answer are refused", {
  d <- sim(20, 14)
  fit <- lm(w ~ z, data = d)
  d2 <- d
  d2$x <- factor(round(d$x))
  expect_error(vcov_plain(fit, d2[c("x", "y")], 5), "`coords\\$x` must be numeric, not a factor")
  expect_error(vcov_plain(fit, d[c("x", "y")], "100"), "`cutoff` must be a single positive finite number, not the string \"100\"")
  expect_error(vcov_plain(fit, d[c("x", "y")], 5, network = network_from_lines(road, directed = TRUE)),
               "`network` must be undirected")
  far <- d[c("x", "y")]
  far$y[3] <- 1e160
  # Beside a point 1e160 from the road, the others' snaps would lose their
  # digits; 1e140 away, it weighs with nothing, and says so.
  expect_error(vcov_plain(fit, far, 5, network = network_from_lines(road)),
               "The points and lines reach coordinates of 1e\\+160, but their segments are typically about 25 long")
  far$y[3] <- 1e140
  expect_warning(vcov_plain(fit, far, 5, network = network_from_lines(road)),
                 "1 of 20 observations lie farther from the nearest road than the network's whole extent")
  # A one-coefficient model profiles and plots.
  prof <- conley_profile(lm(w ~ 1, data = d), d[c("x", "y")], c(2, 8))
  expect_identical(dim(prof$se), c(2L, 1L))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(prof), prof)
  expect_error(plot(prof, coef = "nope"), "`coef` must name coefficients of the profile \\(\\(Intercept\\)\\)")
})

test_that("zero weights drop their observations, as fixest does", {
  d <- globe(41)
  d$w0 <- ifelse(seq_len(nrow(d)) %% 10 == 0, 0, 1)
  fit <- lm(w ~ z, data = d, weights = w0)
  kept <- d$w0 > 0
  ref <- vcov_plain(lm(w ~ z, data = d[kept, ]), d[kept, c("lon", "lat")], 500)
  expect_equal(vcov_plain(fit, d[c("lon", "lat")], 500), ref, tolerance = 1e-12)
  # Panel vectors may come per row of `coords` or per observation of the fit.
  d$year <- rep(1:4, 50)
  d$id <- rep(1:50, each = 4)
  ref_p <- vcov_plain(lm(w ~ z, data = d[kept, ]), d[kept, c("lon", "lat")], 500,
                      unit = d$id[kept], time = d$year[kept], lag_cutoff = 1)
  expect_equal(vcov_plain(fit, d[c("lon", "lat")], 500, unit = d$id, time = d$year, lag_cutoff = 1),
               ref_p, tolerance = 1e-12)
  gfit <- glm(round(abs(w)) ~ z, family = poisson, data = d, weights = w0)
  gref <- glm(round(abs(w)) ~ z, family = poisson, data = d[kept, ])
  expect_equal(vcov_plain(gfit, d[c("lon", "lat")], 500),
               vcov_plain(gref, d[kept, c("lon", "lat")], 500), tolerance = 1e-8)
  skip_if_not_installed("fixest")
  ffit <- fixest::feols(w ~ z, data = d, weights = ~w0, notes = FALSE)
  expect_equal(vcov_plain(ffit, d[c("lon", "lat")], 500), ref, tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("longitude and latitude are recognised under their usual names, in any case", {
  d <- globe(42)
  fit <- lm(w ~ z, data = d)
  ref <- vcov_plain(fit, d[c("lon", "lat")], 300)
  for (names in list(c("LON", "LAT"), c("long", "lat"), c("lng", "lat"),
                     c("Longitude", "Latitude"), c("lat", "lon")[2:1])) {
    frame <- stats::setNames(d[c("lon", "lat")], names)
    expect_identical(vcov_plain(fit, frame, 300), ref, label = paste(names, collapse = "/"))
    expect_identical(vcov_plain(fit, as.matrix(frame), 300), ref)
  }
  # Columns in the other order are read by name.
  expect_identical(vcov_plain(fit, d[c("lat", "lon")], 300), ref)
  planar <- vcov_plain(fit, cbind(d$lon, d$lat), 300, distance = "planar")
  expect_false(isTRUE(all.equal(planar, ref)))
  both <- cbind(d[c("lon", "lat")], x = d$lon, y = d$lat)
  expect_error(vcov_plain(fit, both, 300), "both planar columns `x`, `y` and longitude/latitude")
  # Two columns of other names are read as the same matrix would be.
  expect_identical(vcov_plain(fit, data.frame(X = d$lon, Y = d$lat), 300, distance = "planar"),
                   planar)
  expect_warning(vcov_plain(fit, data.frame(X = d$lon, Y = d$lat), 300), "state no kind")
  expect_error(vcov_plain(fit, data.frame(a = d$lon, b = d$lat, c = 1), 300),
               "`coords` must be sf or sp POINT geometries, a data frame or matrix with columns `x` and `y` or with longitude and latitude \\(`lon`/`long`/`lng`/`longitude` and `lat`/`latitude`, in any case\\), or a two-column numeric matrix or data frame, not a data frame with columns `a`, `b`, `c`")
})

test_that("the robust meat sums each row's outer product, the same for every thread count", {
  # Small integers sum exactly in any order.
  s <- matrix(c(1, 2, -3, 4, 0, 5, 6, -7, 8), 3)
  expect_identical(quorlan:::cpp_score_crossprod(s, 1L), crossprod(s))
  # Rows beyond whole blocks and beyond the four lanes, wide and narrow.
  set.seed(91)
  for (shape in list(c(5003, 3), c(4099, 1), c(7, 11))) {
    s <- matrix(rnorm(prod(shape)), shape[1])
    one <- quorlan:::cpp_score_crossprod(s, 1L)
    expect_identical(quorlan:::cpp_score_crossprod(s, test_threads(3L)), one)
    expect_true(isSymmetric(one, tol = 0))
    expect_lt(max(abs(one - crossprod(s))) / max(abs(one)), 1e-13)
  }
  expect_identical(quorlan:::cpp_score_crossprod(matrix(0, 0, 2), 2L), matrix(0, 2, 2))
  expect_identical(quorlan:::cpp_score_crossprod(matrix(0, 4, 0), 2L), matrix(0, 0, 0))
  expect_error(quorlan:::cpp_score_crossprod(s, 0L), "`threads` must be a positive count, not 0")
})

test_that("observations far beyond the network's extent warn; tiny lon/lat cutoffs give HC0", {
  d <- sim(30, 44)
  fit <- lm(w ~ z, data = d)
  road_m <- transform(road, x1 = x1 * 1000, x2 = x2 * 1000, y1 = 5e6, y2 = 5e6)
  far <- network_from_lines(road_m)
  expect_warning(expect_warning(vcovConley(fit, d[c("x", "y")], 500, network = far),
                                "30 of 30 observations lie farther from the nearest road than the network's whole extent"),
                 "No two observations lie within")
  g <- globe(45)
  gfit <- lm(w ~ z, data = g)
  for (h in c(1e-305, 1e-320)) {
    expect_equal(suppressWarnings(vcov_plain(gfit, g[c("lon", "lat")], h)),
                 sandwich::vcovHC(gfit, type = "HC0"),
                 tolerance = 1e-12)
  }
})

test_that("fits that cannot be used are refused with what to pass instead", {
  d <- sim(40, 46)
  expect_error(vcovConley(structure(list(), class = "felm"), d[c("x", "y")], 5),
               "lfe::felm\\(\\) fit.*fixest::feols\\(\\)")
  expect_error(vcovConley(structure(list(), class = "fixest_multi"), d[c("x", "y")], 5),
               "fixest_multi object.*vcov = function\\(x\\) vcovConley")
  expect_error(vcovConley(d, d[c("x", "y")], 5),
               "`x` must be a fitted model with scores and a bread for sandwich: an lm, glm or fixest fit.*not a data frame with columns `x`, `y`")
})

test_that("the matrix records its distance, kernel, cutoff and unit", {
  d <- globe(47)
  fit <- lm(w ~ z, data = d)
  v <- vcovConley(fit, d[c("lon", "lat")], 300)
  expect_identical(attributes(v)[c("distance", "kernel", "cutoff", "unit")],
                   list(distance = "great circle", kernel = "bartlett", cutoff = 300, unit = "km"))
  s <- sim(40, 48)
  expect_identical(attr(vcovConley(lm(w ~ z, data = s), s[c("x", "y")], 5), "distance"), "planar")
  expect_identical(attr(vcovConley(lm(w ~ z, data = s), s[c("x", "y")], 5,
                                   network = network_from_lines(road)), "distance"), "network")
  skip_if_not_installed("units")
  miles <- units::set_units(c(100, 200), mi)
  prof <- conley_profile(fit, d[c("lon", "lat")], miles)
  expect_identical(prof$cutoffs, c(100, 200))
  expect_identical(prof$unit, "mi")
  expect_equal(prof$se[2, ], sqrt(diag(vcov_plain(fit, d[c("lon", "lat")], 200 * 1.609344))),
               tolerance = 1e-12)
  expect_output(print(prof), "by cutoff \\(mi; great circle distances, bartlett kernel\\)")
  expect_identical(attr(vcovConley(fit, d[c("lon", "lat")], miles[1]), "unit"), "mi")
})

test_that("HC1 of fixest fits counts the absorbed fixed effects", {
  skip_if_not_installed("fixest")
  p <- panel(49)
  p$g <- rep(1:7, length.out = nrow(p))
  ffit <- fixest::feols(w ~ z | id + g, data = p)
  n <- nobs(ffit)
  K <- 1 + sum(ffit$fixef_sizes) - 1
  hc0 <- vcov_plain(ffit, p[c("x", "y")], 5)
  expect_equal(vcov_plain(ffit, p[c("x", "y")], 5, type = "HC1"), hc0 * n / (n - K),
               tolerance = 1e-14)
})

test_that("every kernel weighs pairs by its formula of d / cutoff: planar, sphere, network, tiles, panels", {
  d <- sim(60, 51)
  fit <- lm(w ~ z, data = d)
  g <- globe(52)
  gfit <- lm(w ~ z, data = g)
  roads <- branching_roads()
  set.seed(53)
  r <- data.frame(x = runif(60, -20, 360), y = runif(60, -40, 260))
  r$z <- rnorm(60)
  r$w <- r$z + rnorm(60)
  rfit <- lm(w ~ z, data = r)
  cases <- list(
    list(fit, d[c("x", "y")], as.matrix(dist(d[c("x", "y")])), NULL, c(3, 12)),
    list(gfit, g[c("lon", "lat")], haversine(g$lon, g$lat), NULL, c(60, 900)),
    list(rfit, r[c("x", "y")], dense_network_distances(roads, r$x, r$y),
         network_from_lines(roads), c(80, 250))
  )
  kernels <- c("uniform", "epanechnikov", "parzen", "biweight", "wendland", "gaussian")
  for (kernel in kernels) {
    for (case in cases) {
      for (h in case[[5]]) {
        # These weights in two dimensions are often not positive definite.
        v <- suppressWarnings(vcov_plain(case[[1]], case[[2]], h, network = case[[4]],
                                         kernel = kernel))
        expect_equal(v, dense_conley(case[[1]], case[[3]], h, kernel), tolerance = 1e-10)
      }
    }
  }
  # Tiles give the same sums, and within periods only same-period pairs weigh.
  p <- panel(54)
  pfit <- lm(w ~ z, data = p)
  same <- outer(p$year, p$year, "==")
  D <- ifelse(same, as.matrix(dist(p[c("x", "y")])), Inf)
  future::plan(future::sequential)
  for (kernel in kernels) {
    plain <- suppressWarnings(vcov_plain(pfit, p[c("x", "y")], 3, time = p$year, kernel = kernel))
    expect_equal(plain, dense_conley(pfit, D, 3, kernel), tolerance = 1e-10)
    tiled <- suppressWarnings(vcov_plain(pfit, p[c("x", "y")], 3, time = p$year, kernel = kernel,
                                         parallel = TRUE, tile_size = 25))
    expect_lt(max(abs(tiled - plain)) / max(abs(plain)), 1e-12)
  }
  # The weights at u = 0, 1/4, 1/2, 3/4 and 1 (the cutoff), against the
  # formulas, through pairs of points on a line.
  line <- data.frame(x = c(0, 1, 2, 3, 4), y = 0, z = c(1, -1, 2, 0.5, -2))
  line$w <- line$z + c(0.3, -0.2, 0.1, 0.4, -0.6)
  lfit <- lm(w ~ z, data = line)
  Dl <- as.matrix(dist(line[c("x", "y")]))
  for (kernel in kernels) {
    expect_equal(suppressWarnings(vcov_plain(lfit, line[c("x", "y")], 4, kernel = kernel)),
                 dense_conley(lfit, Dl, 4, kernel), tolerance = 1e-12)
  }
  prof <- conley_profile(fit, d[c("x", "y")], c(3, 12), kernel = "uniform")
  expect_equal(prof$se[2, ], sqrt(diag(vcov_plain(fit, d[c("x", "y")], 12, kernel = "uniform"))),
               tolerance = 1e-12)
  expect_identical(prof$kernel, "uniform")
})

test_that("the kernels agree with fastconley on a fixest fit with fixed effects", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("fastconley")
  set.seed(54)
  n <- 1500
  d <- data.frame(lon = runif(n, 0, 20), lat = runif(n, 40, 55), g = sample(1:30, n, TRUE),
                  h = sample(1:12, n, TRUE))
  d$x <- rnorm(n) + sin(d$lon)
  d$y <- d$x + cos(d$lat) + rnorm(n)
  fit <- fixest::feols(y ~ x | g + h, data = d, demeaned = TRUE)
  for (kernel in c("bartlett", "uniform")) {
    for (ssc in c(FALSE, TRUE)) {
      peer <- fastconley::vcovSpHAC(fit, lat = "lat", lon = "lon", dist_cutoff = 150,
                                    kernel = kernel, ssc = ssc, psd_fix = FALSE, data = d)
      ours <- vcov_plain(fit, d[c("lon", "lat")], 150, kernel = kernel,
                         type = if (ssc) "HC1" else "HC0")
      expect_lt(max(abs(ours - peer)) / max(abs(peer)), 1e-10)
    }
  }
})

test_that("cutoffs in the wrong unit warn: nothing within reach, or everything", {
  d <- sim(40, 56)
  fit <- lm(w ~ z, data = d)
  expect_warning(v <- vcov_plain(fit, d[c("x", "y")], 1e-3),
                 "No two observations lie within `cutoff` = 0.001 coordinate units, so no pair is weighed: the result is the HC0 covariance")
  expect_equal(v, sandwich::vcovHC(fit, type = "HC0"), tolerance = 1e-12)
  expect_warning(vcovConley(fit, d[c("x", "y")], 1e6), "reaches every pair of observations")
  g <- globe(57)
  gfit <- lm(w ~ z, data = g)
  expect_warning(vcovConley(gfit, g[c("lon", "lat")], 1e6),
                 "`cutoff` = 1e\\+06 km reaches every pair .* great circle distances \\(km\\)")
  expect_no_warning(vcovConley(gfit, g[c("lon", "lat")], 500))
})

test_that("the covariance prints with a header and stays a matrix for the usual tools", {
  d <- sim(40, 71)
  fit <- lm(w ~ z, data = d)
  v <- vcovConley(fit, ~ x + y, 5, type = "HC1")
  expect_output(print(v), "^Conley covariance \\(HC1\\): planar distances, bartlett kernel, cutoff 5 coordinate units, [0-9.]+ neighbours per observation\n +\\(Intercept\\) +z\n\\(Intercept\\)")
  expect_false(any(grepl("attr", capture.output(print(v)))))
  expect_true(is.matrix(v))
  # Arithmetic gives a plain matrix, which no longer claims to be the estimate.
  expect_identical(attributes(v * 2), list(dim = c(2L, 2L), dimnames = dimnames(v)))
  expect_identical(-v, -vcov_plain(fit, ~ x + y, 5, type = "HC1"))
  ct <- lmtest::coeftest(fit, vcov. = v)
  expect_identical(unname(ct[, 2]), unname(sqrt(diag(vcov_plain(fit, ~ x + y, 5, type = "HC1")))))
  skip_if_not_installed("fixest")
  ffit <- fixest::feols(w ~ z, data = d)
  fv <- vcovConley(ffit, ~ x + y, 5)
  expect_equal(unname(summary(ffit, vcov = fv)$se), unname(sqrt(diag(plain_matrix(fv)))),
               ignore_attr = TRUE)
  expect_match(paste(capture.output(fixest::etable(ffit, vcov = list("Conley 5" = fv))),
                     collapse = "\n"), "S.E. type +Conley 5")
})

test_that("HC1 is labelled HC1, and warnings say what the result is", {
  d <- sim(40, 72)
  fit <- lm(w ~ z, data = d)
  prof <- conley_profile(fit, ~ x + y, c(2, 8), type = "HC1")
  expect_null(prof$hc0)
  expect_equal(prof$hc1, sqrt(diag(sandwich::vcovHC(fit, type = "HC1"))), tolerance = 1e-12)
  expect_output(print(prof), "HC1 \\(robust\\): \\(Intercept\\)")
  expect_equal(conley_profile(fit, ~ x + y, 2)$hc0,
               sqrt(diag(sandwich::vcovHC(fit, type = "HC0"))), tolerance = 1e-12)
  expect_warning(vcovConley(fit, ~ x + y, 1e-6, type = "HC1"),
                 "No two observations lie within .* the result is the HC1 covariance\\.")
  # Observations at shared locations are still paired: not the robust covariance.
  twice <- rbind(d, d)
  tfit <- lm(w ~ z, data = twice)
  expect_warning(v <- vcov_plain(tfit, ~ x + y, 1e-6),
                 "No two distinct locations lie within .* only observations at the same location are paired, so the result is the HC0 covariance clustered by location")
  expect_equal(v, sandwich::vcovCL(tfit, cluster = rep(1:40, 2), type = "HC0", cadjust = FALSE),
               tolerance = 1e-12)
  expect_error(conley_profile(fit, ~ x + y, c(5, 0, 100)),
               "`cutoffs` must be a vector of positive finite numbers; element 2 is 0")
  expect_error(conley_profile(fit, ~ x + y, c(5, NA)), "element 2 is NA")
})

test_that("a point far beyond the others is measured exactly, or refused where it cannot be", {
  set.seed(12)
  d <- data.frame(x = c(0, 1, 5, 9, 14, 0), y = c(0, 0, 3, 1, 2, 0), z = rnorm(6))
  d$w <- d$z + rnorm(6)
  fit <- lm(w ~ z, data = d)
  # At 1e130 the far point pairs with nothing, and the pair 1 apart weighs
  # 1 - 1/2 as the dense sum says.
  d$x[6] <- 1e130
  expect_equal(vcov_plain(fit, ~ x + y, 2), dense_conley(fit, as.matrix(dist(d[c("x", "y")])), 2),
               tolerance = 1e-12)
  # At 1e170 every near pair would merge into one location.
  d$x[6] <- 1e170
  msg <- "is too small beside the largest coordinate, 1e\\+170 \\(observation 6 used in the fit\\)"
  expect_error(vcovConley(fit, ~ x + y, 2), paste("`cutoff` = 2", msg))
  expect_error(conley_profile(fit, ~ x + y, c(2, 10)), paste("`cutoffs` = 2", msg))
  expect_error(conley_correlogram(fit, ~ x + y, 10, bins = 5), paste("`max_distance` = 2", msg))
  # Snaps beside such a point would lose their digits too.
  road <- data.frame(x1 = 0, y1 = 0, x2 = 10, y2 = 0, line = 1)
  for (far in list(c(1e170, 0), c(-1.7e308, 1.7e308))) {
    pts <- data.frame(x = c(3, far[1]), y = c(1, far[2]))
    expect_error(snap_to_lines(pts, road), "but their segments are typically about 10 long")
    expect_error(network_distances(network_from_lines(road), pts),
                 "but their segments are typically about 10 long")
  }
})

test_that("a pair at exactly the cutoff is a pair within it for every kernel", {
  d <- data.frame(x = c(0, 2, 10, 30), y = 0, z = c(1, -1, 2, 0.5))
  d$w <- d$z + c(0.3, -0.2, 0.1, 0)
  fit <- lm(w ~ z, data = d)
  net <- network_from_lines(data.frame(x1 = 0, y1 = 0, x2 = 30, y2 = 0, line = 1))
  apart <- transform(d, x = c(0, 2.5, 10, 30))
  for (kernel in c("bartlett", "uniform", "epanechnikov", "parzen", "biweight", "wendland")) {
    for (network in list(NULL, net)) {
      label <- paste(kernel, if (is.null(network)) "planar" else "network")
      v <- expect_silent(vcovConley(fit, ~ x + y, 2, kernel = kernel, network = network))
      # Two of four observations have one neighbour each.
      expect_identical(attr(v, "neighbours"), 0.5, label = label)
      # It weighs 1 under the uniform kernel, 0 under the others.
      far <- suppressWarnings(vcov_plain(fit, apart[c("x", "y")], 2, kernel = kernel,
                                         network = network))
      same <- identical(unclass(v)[1:2, 1:2], unclass(far)[1:2, 1:2])
      expect_identical(same, kernel != "uniform", label = label)
    }
  }
})

test_that("kernels in any case, and observations all at one place, are read as users mean them", {
  d <- sim(30, 21)
  fit <- lm(w ~ z, data = d)
  expect_identical(vcov_plain(fit, d[c("x", "y")], 5, kernel = "Bartlett"),
                   vcov_plain(fit, d[c("x", "y")], 5))
  expect_identical(vcov_plain(fit, d[c("x", "y")], 5, kernel = "EPANECHNIKOV"),
                   vcov_plain(fit, d[c("x", "y")], 5, kernel = "epanechnikov"))
  expect_error(vcovConley(fit, d[c("x", "y")], 5, kernel = "triangular"), "should be one of")
  expect_identical(vcov_plain(fit, d[c("x", "y")], 5, kernel = "Gaussian"),
                   vcov_plain(fit, d[c("x", "y")], 5, kernel = "gaussian"))
  # Every pair weighs 1 at one location: a single cluster, said once.
  one <- data.frame(x = rep(3, 30), y = rep(4, 30))
  expect_warning(v <- vcov_plain(fit, one, 5),
                 "All 30 observations lie at one location, so every pair of them weighs 1")
  s <- sandwich::estfun(fit)
  expect_equal(v, sandwich::bread(fit) %*% tcrossprod(colSums(s)) %*% sandwich::bread(fit) / 30^2,
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the covariance and the profile print as users read them", {
  d <- sim(40, 71)
  fit <- lm(w ~ z, data = d)
  expect_snapshot({
    vcovConley(fit, ~ x + y, 5, type = "HC1")
    conley_profile(fit, ~ x + y, c(2, 5), kernel = "uniform")
  })
})

test_that("Wendland weights keep a cross-section's covariance positive semi-definite", {
  # Residuals along the eigenvector of the most negative eigenvalue of a
  # lattice's Bartlett weights at a cutoff of a few steps: the Bartlett
  # variance of the mean is negative there; Wendland's is not.
  grid <- expand.grid(x = 1:12, y = 1:12)
  D <- as.matrix(dist(grid))
  e <- eigen(pmax(1 - D / 3, 0), symmetric = TRUE)
  grid$w <- e$vectors[, nrow(grid)]
  fit <- lm(w ~ 1, data = grid)
  expect_lt(e$values[nrow(grid)], -0.1)
  expect_warning(vcovConley(fit, ~ x + y, 3), "not positive semi-definite")
  v <- expect_silent(vcovConley(fit, ~ x + y, 3, kernel = "wendland"))
  expect_gt(v[1, 1], 0)
  expect_equal(vcov_plain(fit, ~ x + y, 3, kernel = "wendland"), dense_conley(fit, D, 3, "wendland"),
               tolerance = 1e-12)
  g <- globe(21)
  gfit <- lm(w ~ z, data = g)
  for (h in c(500, 10007, 20015)) {
    v <- vcov_plain(gfit, g[c("lon", "lat")], h, kernel = "wendland")
    expect_equal(v, dense_conley(gfit, haversine(g$lon, g$lat), h, "wendland"), tolerance = 1e-10)
    u <- haversine(g$lon, g$lat) / h
    W <- pmax(1 - u, 0)^4 * (1 + 4 * u)
    expect_gt(min(eigen(W, symmetric = TRUE, only.values = TRUE)$values), -1e-9)
  }
})

test_that("spatial or same cluster weighs a pair by the larger of the two", {
  d <- sim(90, 81)
  d$state <- sample(c("a", "b", "c", "d"), 90, replace = TRUE)
  d$year <- rep(1:3, 30)
  fit <- lm(w ~ z, data = d)
  S <- sandwich::estfun(fit)
  B <- sandwich::bread(fit)
  D <- as.matrix(dist(d[c("x", "y")]))
  dense <- function(W) {
    V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
    (V + t(V)) / 2
  }
  same <- outer(d$state, d$state, "==")
  period <- outer(d$year, d$year, "==")
  for (kernel in c("bartlett", "uniform", "wendland")) {
    for (h in c(5, 20)) {
      K <- dense_conley_weights(D, h, kernel)
      expect_equal(suppressWarnings(vcov_plain(fit, ~ x + y, h, kernel = kernel, cluster = ~ state)),
                   dense(pmax(K, same)), tolerance = 1e-12)
      # Within periods, clusters and distances both.
      expect_equal(suppressWarnings(vcov_plain(fit, ~ x + y, h, kernel = kernel, cluster = d$state,
                                               time = ~ year)),
                   dense(pmax(K, same) * period), tolerance = 1e-12)
    }
  }
  # The same through given distances and in tiles; the profile agrees.
  expect_equal(suppressWarnings(vcov_plain(fit, cutoff = 5, distances = D, cluster = ~ state)),
               suppressWarnings(vcov_plain(fit, ~ x + y, 5, cluster = ~ state)), tolerance = 1e-12)
  future::plan(future::sequential)
  expect_equal(suppressWarnings(vcov_plain(fit, ~ x + y, 5, cluster = ~ state, parallel = TRUE,
                                           tile_size = 20)),
               suppressWarnings(vcov_plain(fit, ~ x + y, 5, cluster = ~ state)), tolerance = 1e-12)
  prof <- suppressWarnings(conley_profile(fit, ~ x + y, c(5, 20), cluster = ~ state))
  expect_equal(prof$se[2, ], sqrt(diag(suppressWarnings(vcov_plain(fit, ~ x + y, 20, cluster = ~ state)))),
               tolerance = 1e-12)
  # No pair within a tiny cutoff: the clustered covariance.
  expect_equal(vcov_plain(fit, ~ x + y, 1e-6, cluster = ~ state),
               sandwich::vcovCL(fit, cluster = ~ state, type = "HC0", cadjust = FALSE),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(vcovConley(fit, ~ x + y, 5, cluster = c("a", NA)), "`cluster`")
})

test_that("a cluster across periods weighs its pairs of any two periods fully", {
  p <- panel(82)
  # Units nested in states, and one unit that moves to another state.
  p$state <- c("a", "b", "c")[(p$id %% 3) + 1]
  p$state[p$id == 4 & p$year >= 2004] <- "b"
  fit <- lm(w ~ z, data = p)
  S <- sandwich::estfun(fit)
  B <- sandwich::bread(fit)
  dense <- function(W) {
    V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
    (V + t(V)) / 2
  }
  D <- as.matrix(dist(p[c("x", "y")]))
  same <- outer(p$state, p$state, "==")
  period <- outer(p$year, p$year, "==")
  gap <- abs(outer(p$year, p$year, "-"))
  for (lag in c(0, 2)) {
    serial <- outer(p$id, p$id, "==") * (gap <= lag) * (1 - gap / (lag + 1)) * !period
    K <- dense_conley_weights(D, 3, "bartlett") * period
    W <- pmax(K + serial, same)
    unit <- if (lag > 0) ~ id
    got <- vcov_plain(fit, ~ x + y, 3, unit = unit, time = ~ year, lag_cutoff = lag,
                      cluster = ~ state, cluster_periods = "across")
    expect_equal(got, dense(W), tolerance = 1e-12)
    prof <- conley_profile(fit, ~ x + y, c(1, 3), unit = unit, time = ~ year, lag_cutoff = lag,
                           cluster = ~ state, cluster_periods = "across")
    expect_equal(prof$se[2, ], sqrt(diag(got)), tolerance = 1e-12)
  }
  # With no spatial pair, the covariance clustered by state over all years.
  expect_equal(vcov_plain(fit, ~ x + y, 1e-6, time = ~ year, cluster = ~ state,
                          cluster_periods = "across"),
               sandwich::vcovCL(fit, cluster = ~ state, type = "HC0", cadjust = FALSE),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(vcovConley(fit, ~ x + y, 3, cluster = ~ state, cluster_periods = "all"),
               "'arg' should be one of")
})
