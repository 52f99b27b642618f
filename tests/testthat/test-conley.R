
sim <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n, 0, 100), y = runif(n, -5, 5))
  d$z <- sin(d$x / 10) + rnorm(n)
  d$w <- 1 + 0.5 * d$z + cos(d$x / 15) + rnorm(n)
  d$count <- rpois(n, exp(0.2 + 0.3 * d$z))
  d
}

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

# A straight road along y = 0 from x = 0 to 100, cut into two edges at x = 50.
road <- data.frame(x1 = c(0, 25, 50), y1 = 0, x2 = c(25, 50, 100), y2 = 0, line = c(1, 1, 2))

test_that("network covariance matches a dense computation along the road", {
  d <- sim(40, 4)
  net <- network_from_lines(road)
  # Along the road, two observations are |x_i - x_j| apart plus both access
  # distances |y|; an observation is 0 from itself.
  D <- abs(outer(d$x, d$x, "-")) + outer(abs(d$y), abs(d$y), "+")
  diag(D) <- 0
  fit <- lm(w ~ z, data = d)
  for (h in c(4, 15, 40)) {
    v <- vcov_plain(fit, d[c("x", "y")], h, network = net)
    expect_equal(v, dense_conley(fit, D, h), tolerance = 1e-12)
    expect_identical(vcov_plain(fit, d[c("x", "y")], h, network = net, threads = 2), v)
  }
  expect_equal(suppressWarnings(vcov_plain(fit, d[c("x", "y")], 1e-9, network = net)),
               sandwich::vcovHC(fit, type = "HC0"), tolerance = 1e-12)
  expect_error(vcov_plain(fit, d[c("x", "y")], 5, network = network_from_edges(fixture_edges)),
               "built by `network_from_lines\\(\\)`")
})

test_that("pairs at exactly the cutoff weigh under the uniform kernel along a network", {
  # Observations at the junctions of a grid of 100 m blocks: network
  # distances are whole blocks, and many pairs lie at exactly the cutoff.
  steps <- seq(0, 300, by = 100)
  lines <- do.call(rbind, c(
    lapply(seq_along(steps), function(i) data.frame(x1 = steps[-4], y1 = steps[i], x2 = steps[-1], y2 = steps[i], line = i)),
    lapply(seq_along(steps), function(i) data.frame(x1 = steps[i], y1 = steps[-4], x2 = steps[i], y2 = steps[-1], line = 4 + i))
  ))
  net <- network_from_lines(lines)
  set.seed(75)
  d <- expand.grid(x = steps, y = steps)
  d$z <- rnorm(16)
  d$w <- d$z + rnorm(16)
  fit <- lm(w ~ z, data = d)
  D <- as.matrix(dist(d[c("x", "y")], method = "manhattan"))
  for (h in c(100, 200, 300)) {
    # Uniform weights need not give a positive semi-definite estimate.
    expect_equal(suppressWarnings(vcov_plain(fit, ~ x + y, h, network = net, kernel = "uniform")),
                 dense_conley(fit, D, h, "uniform"), tolerance = 1e-12, label = paste("cutoff", h))
  }
  # Two observations 2 apart along one road, cutoff 2: neighbours, as on the plane.
  two <- data.frame(x = c(1, 3), y = 0, z = c(1, 2), w = c(0, 3))
  road2 <- data.frame(x1 = 0, y1 = 0, x2 = 10, y2 = 0, line = 1)
  tfit <- lm(w ~ 1, data = two)
  expect_identical(attr(suppressWarnings(vcovConley(tfit, ~ x + y, 2, network = network_from_lines(road2),
                                                    kernel = "uniform")), "neighbours"), 1)
})

test_that("network covariance on a branching network matches dense shortest paths", {
  roads <- branching_roads()
  set.seed(22)
  d <- data.frame(x = runif(70, -20, 360), y = runif(70, -40, 260))
  d$z <- rnorm(70)
  d$w <- d$z + sin(d$x / 50) + rnorm(70)
  # Two observations at one place, one on the dead end, and two on either
  # side of a road that snap to one position but stay twice 10 apart.
  d[2, c("x", "y")] <- d[1, c("x", "y")]
  d[3, c("x", "y")] <- c(330, 252)
  d[4, c("x", "y")] <- c(150, 110)
  d[5, c("x", "y")] <- c(150, 90)
  fit <- lm(w ~ z, data = d)
  D <- dense_network_distances(roads, d$x, d$y)
  expect_identical(c(D[1, 2], D[4, 5]), c(0, 20))
  net <- network_from_lines(roads)
  for (h in c(15, 60, 180, 500)) {
    # Within 15 only the observations at one place pair, and the user hears so.
    if (h == 15) {
      expect_warning(v <- vcov_plain(fit, d[c("x", "y")], h, network = net),
                     "No two distinct locations lie within `cutoff` = 15")
    } else {
      v <- vcov_plain(fit, d[c("x", "y")], h, network = net)
    }
    expect_equal(v, dense_conley(fit, D, h), tolerance = 1e-10)
  }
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

# Points on both sides of the antimeridian, near the north pole and spread
# over the globe.
globe <- function(seed) {
  set.seed(seed)
  d <- data.frame(lon = c(runif(60, 178, 180), runif(60, -180, -178), runif(40, -180, 180),
                          runif(40, 0, 360)),
                  lat = c(runif(120, -3, 3), runif(40, 86, 90), runif(40, -60, 60)))
  d$z <- rnorm(200)
  d$w <- d$z + rnorm(200)
  d
}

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

test_that("great-circle sums over many blocks are the same for every thread count", {
  set.seed(21)
  # About ten blocks of cubes, in two periods, with points near the pole and
  # across the antimeridian among them.
  n <- 20000
  lon <- c(runif(n - 2000, -20, 20), runif(1000, 179, 181), runif(1000, -180, 180))
  lat <- c(runif(n - 2000, 30, 60), runif(1000, -5, 5), runif(1000, 88, 90))
  lon[lon > 180] <- lon[lon > 180] - 360
  group <- sample(1:2, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::hac_sphere(lon, lat, group, s, 150, 1L, 1L, integer(), 0L)
  expect_identical(quorlan:::hac_sphere(lon, lat, group, s, 150, 1L, 2L, integer(), 0L), one)
  expect_identical(quorlan:::hac_sphere(lon, lat, group, s, 150, 1L, 3L, integer(), 0L), one)
  # Periods never pair: the sum is that of each period on its own.
  by_period <- lapply(1:2, function(g) {
    i <- group == g
    quorlan:::hac_sphere(lon[i], lat[i], rep(1L, sum(i)), s[i, ], 150, 1L, 2L, integer(), 0L)
  })
  expect_lt(max(abs(one - by_period[[1]] - by_period[[2]])) / max(abs(one)), 1e-12)
})

test_that("points in every quadrant of longitude and near the poles find all their neighbours", {
  set.seed(8)
  # Clusters around each multiple of 45 degrees of longitude over the whole
  # accepted range, some exactly on it, at latitudes from pole to pole.
  n <- 1600
  lon <- sample(seq(-180, 360, by = 45), n, replace = TRUE) +
    ifelse(runif(n) < 0.1, 0, runif(n, -0.6, 0.6))
  lon <- pmin(pmax(lon, -180), 360)
  lat <- sample(c(-89.7, -45, 0, 45, 89.7), n, replace = TRUE) + runif(n, -0.3, 0.3)
  lat[1:20] <- rep(c(-90, 90), 10)
  lon[1:20] <- seq(-180, 360, length.out = 20)
  s <- matrix(rnorm(2 * n), n)
  d <- haversine(lon, lat)
  r <- quorlan:::hac_sphere(lon, lat, rep(1L, n), s, 60, 1L, 2L, integer(), 0L)
  # Points at a pole, whatever their longitude, lie at one place.
  expect_identical(attr(r, "pairs"), as.numeric(sum(d < 60)))
  dense <- crossprod(s, pmax(1 - d / 60, 0) %*% s)
  expect_lt(max(abs(unname(r[, ]) - dense)) / max(abs(dense)), 1e-12)
})

test_that("sites and site groups stay whole across the blocks points are formed in", {
  set.seed(5)
  # Many more points than one block of the preparation, at few locations:
  # blocks begin inside sites and inside their site groups. The pairs at
  # one place (each point with itself included) are the squares of the
  # counts of its periods.
  n <- 60000
  at <- sample(2500, n, replace = TRUE)
  place_lon <- runif(2500, -30, 30)
  place_lat <- runif(2500, -20, 20)
  lon <- place_lon[at]
  lat <- place_lat[at]
  group <- sample(1:2, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  sums <- lapply(1:2, function(threads) {
    r <- quorlan:::hac_sphere(lon, lat, group, s, 300, 1L, threads, integer(), 0L)
    expect_identical(attr(r, "pairs") - attr(r, "distinct_pairs"), sum(table(at, group)^2))
    r
  })
  expect_identical(sums[[2]], sums[[1]])
  # The same sums from the scores summed per place and period and the
  # Bartlett weights of every two places.
  w <- pmax(1 - haversine(place_lon, place_lat) / 300, 0)
  dense <- Reduce(`+`, lapply(1:2, function(g) {
    in_g <- group == g
    per_place <- rowsum(s[in_g, ], at[in_g])
    summed <- matrix(0, 2500, 2)
    summed[as.integer(rownames(per_place)), ] <- per_place
    crossprod(summed, w %*% summed)
  }))
  expect_lt(max(abs(unname(sums[[1]][, ]) - unname(dense))) / max(abs(dense)), 1e-12)
  # Every point at its own place: the pairs at distinct places are those
  # the haversine distances put within the cutoff.
  m <- 1500
  lon <- runif(m, -30, 30)
  lat <- runif(m, -20, 20)
  r <- quorlan:::hac_sphere(lon, lat, rep(1L, m), s[1:m, ], 300, 1L, 2L, integer(), 0L)
  d <- haversine(lon, lat)
  expect_identical(attr(r, "distinct_pairs"), as.numeric(sum(d < 300) - m))
  expect_identical(attr(r, "pairs") - attr(r, "distinct_pairs"), as.numeric(m))
})

test_that("four lanes at a time give the sums of two lanes at a time", {
  # Where the processor has AVX2, candidates are tested and weighed, score
  # products folded and the robust meat's columns multiplied four at a
  # time; QUORLAN_LANES=2 keeps two. Cubes of one to a few sites leave
  # every remainder of four, and cutoffs beyond the weights' series range
  # mix candidates on the series with those off it.
  sums <- quote({
    set.seed(33)
    n <- 6000
    lon <- c(runif(n / 2, -10, 10), runif(n / 2, 170, 190) %% 360 - 180)
    lat <- c(runif(n / 2, 40, 50), runif(n / 2, -89, 89))
    at <- c(seq_len(n - 600), sample(n - 600, 600, replace = TRUE))
    lon <- lon[at]
    lat <- lat[at]
    group <- sample(1:2, n, replace = TRUE)
    s <- matrix(rnorm(3 * n), n)
    wide <- matrix(rnorm(14 * n), n)
    wide[sample(length(wide), length(wide) %/% 4)] <- 0
    q <- asNamespace("quorlan")
    c(lapply(c(15, 90, 400, 2500), function(h) {
      lapply(1:5, function(kernel) q$hac_sphere(lon, lat, group, s, h, kernel, 2L, integer(), 0L))
    }),
    lapply(1:2, function(kernel) q$hac_plane(lon, lat, group, s, 0.7, kernel, 2L, integer(), 0L)),
    list(q$hac_plane(lon, lat, group, wide, 0.7, 1L, 2L, integer(), 0L),
         q$score_crossprod(wide[-1, ], 2L)),
    list(q$residual_bins_sphere(lon, lat, group, s[, 1], c(20, 80, 300), 2L),
         q$residual_bins_plane(lon, lat, group, s[, 1], c(0.1, 0.5, 2), 2L)))
  })
  code <- paste0(".libPaths(", deparse1(.libPaths()), "); saveRDS(",
                 paste(deparse(sums), collapse = "\n"), ", commandArgs(TRUE)[1])")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, out),
                    env = "QUORLAN_LANES=2")
  expect_identical(status, 0L)
  expect_identical(eval(sums), readRDS(out))
})

test_that("every column of a wide score matrix is weighed, on the sphere and in the plane", {
  # Score columns are summed several at a time, and their outer products
  # folded in tiles of rows and columns: one to fourteen columns take each
  # path and each ragged edge of a tile, and zero scores skip their rows.
  # Shared locations with one period make sites of several points; with
  # three periods, sites whose periods agree pair site group to site group
  # and the others by their periods.
  set.seed(27)
  n <- 400
  at <- sample(150, n, replace = TRUE)
  lon <- runif(150, 5, 8)[at]
  lat <- runif(150, 45, 47)[at]
  periods <- list(rep(1L, n), sample(1:3, n, replace = TRUE))
  on_sphere <- pmax(1 - haversine(lon, lat) / 120, 0)
  in_plane <- pmax(1 - as.matrix(dist(cbind(lon, lat))) / 0.8, 0)
  for (k in c(1, 2, 6, 9, 11, 14)) {
    s <- matrix(rnorm(n * k), n)
    s[sample(n * k, n * k %/% 4)] <- 0
    for (group in periods) {
      same <- outer(group, group, "==")
      sphere <- quorlan:::hac_sphere(lon, lat, group, s, 120, 1L, 1L, integer(), 0L)
      ref <- crossprod(s, (on_sphere * same) %*% s)
      expect_lt(max(abs(sphere - ref)) / max(abs(ref)), 1e-12)
      plane <- quorlan:::hac_plane(lon, lat, group, s, 0.8, 1L, 1L, integer(), 0L)
      ref <- crossprod(s, (in_plane * same) %*% s)
      expect_lt(max(abs(plane - ref)) / max(abs(ref)), 1e-12)
    }
  }
})

test_that("large inputs are sorted in slices on several threads into the same grid", {
  # Enough points for the preparation to sort in slices and merge them;
  # shared locations and periods make ties that only the input order breaks.
  set.seed(24)
  n <- 140000
  at <- sample(50000, n, replace = TRUE)
  x <- round(runif(50000, 0, 300), 1)[at]
  y <- round(runif(50000, 0, 300), 1)[at]
  group <- sample(1:3, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::hac_plane(x, y, group, s, 0.5, 1L, 1L, integer(), 0L)
  for (threads in unique(test_threads(2:3))) {
    expect_identical(quorlan:::hac_plane(x, y, group, s, 0.5, 1L, threads, integer(), 0L), one)
  }
})

test_that("two points a degree apart on the equator weigh 1 - 111.19 / cutoff", {
  fake <- structure(list(s = matrix(c(1, 2), 2, dimnames = list(NULL, "a")), b = matrix(1)),
                    class = "quorlan_fake_sphere")
  registerS3method("estfun", "quorlan_fake_sphere", function(x, ...) x$s, envir = asNamespace("sandwich"))
  registerS3method("bread", "quorlan_fake_sphere", function(x, ...) x$b, envir = asNamespace("sandwich"))
  w <- 1 - (6371 * pi / 180) / 200
  # meat = 1 + 4 + 2 * w * 1 * 2, scaled by 1 / n^2.
  # Two points: a cutoff that pairs them reaches every pair.
  v <- suppressWarnings(vcov_plain(fake, data.frame(lon = c(-0.5, 0.5), lat = 0), 200))
  expect_equal(v[1, 1], (5 + 4 * w) / 4, tolerance = 1e-14)
  # Across the antimeridian the pair is just as close.
  expect_equal(suppressWarnings(vcov_plain(fake, data.frame(lon = c(179.5, -179.5), lat = 0), 200)), v,
               tolerance = 1e-12)
})

test_that("great-circle distances are exact at short range and at the cutoff's edge", {
  # The haversine distance in the documented order, from coordinates that
  # subtract exactly; cos(latitude) from the complement beyond 45 degrees.
  rad <- pi / 180
  cos_lat <- function(lat) {
    a <- abs(lat)
    ifelse(a <= 45, cos(a * rad), sin((90 - a) * rad))
  }
  exact_km <- function(lat1, lon1, lat2, lon2) {
    s <- sin((lat2 - lat1) * rad / 2)
    t <- sin((lon2 - lon1) * rad / 2)
    2 * 6371 * asin(pmin(1, sqrt(s * s + (cos_lat(lat1) * cos_lat(lat2)) * (t * t))))
  }
  set.seed(74)
  n <- 200
  lat1 <- runif(n, -70, 70)
  lon1 <- runif(n, -180, 180)
  step <- 10^runif(n, -10, -1)  # 0.01 mm to 10 km
  lat2 <- lat1 + step * runif(n, -1, 1)
  lon2 <- lon1 + step * runif(n, -1, 1)
  d <- exact_km(lat1, lon1, lat2, lon2)
  pair <- function(i, cutoff, kernel, scores = diag(2)) {
    call_routine("hac_sphere", c(lon1[i], lon2[i]), c(lat1[i], lat2[i]), c(1L, 1L), scores,
                 cutoff, kernel, 1L, integer(), 0L)
  }
  # Uniform: a cutoff equal to the distance includes the pair, as planar
  # distances do; one a rounding step below it does not.
  at_edge <- vapply(seq_len(n), function(i) attr(pair(i, d[i], 2L), "distinct_pairs"), 0)
  expect_identical(at_edge, rep(2, n))
  below <- vapply(seq_len(n), function(i) attr(pair(i, d[i] * (1 - 2^-52), 2L), "distinct_pairs"), 0)
  expect_identical(below, rep(0, n))
  # Bartlett weights to a few ulps at every range: scores (1, 0) and (0, 1)
  # put the weight alone off the diagonal.
  w <- vapply(seq_len(n), function(i) pair(i, d[i] / 0.9, 1L)[1, 2], 0)
  expect_lt(max(abs(w - (1 - d / (d / 0.9)))), 4 * .Machine$double.eps)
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

# Dense panel reference: spatial weights within a period, serial weights
# within a unit (lags up to `lag`), each observation's own term once.
dense_panel <- function(model, D, cutoff, unit, time, lag) {
  same_time <- outer(time, time, "==")
  gap <- abs(outer(time, time, "-"))
  serial <- outer(unit, unit, "==") * (gap <= lag) * (1 - gap / (lag + 1))
  diag(serial) <- 0
  S <- sandwich::estfun(model)
  B <- sandwich::bread(model)
  W <- pmax(1 - D / cutoff, 0) * same_time + serial
  V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  (V + t(V)) / 2
}

panel <- function(seed, years = c(2001:2004, 2006)) {
  set.seed(seed)
  p <- expand.grid(id = 1:30, year = years)
  p$x <- runif(30, 0, 10)[p$id]
  p$y <- runif(30, 0, 10)[p$id]
  p$lon <- 20 + p$x / 5
  p$lat <- 50 + p$y / 5
  p$z <- rnorm(nrow(p)) + p$x / 5
  p$w <- p$z + rnorm(nrow(p)) + sin(p$y)
  p
}

test_that("panels add serial pairs within units and keep spatial pairs within periods", {
  p <- panel(10)  # 2005 is missing: 2004 and 2006 are two years apart
  fit <- lm(w ~ z, data = p)
  D <- as.matrix(dist(p[c("x", "y")]))
  Dll <- haversine(p$lon, p$lat)
  for (lag in c(0, 1, 3)) {
    v <- vcov_plain(fit, p[c("x", "y")], 4, unit = if (lag) p$id, time = p$year, lag_cutoff = lag)
    ref <- dense_panel(fit, D, 4, p$id, p$year, lag)
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
    v <- vcov_plain(fit, p[c("lon", "lat")], 120, unit = if (lag) p$id, time = p$year, lag_cutoff = lag)
    ref <- dense_panel(fit, Dll, 120, p$id, p$year, lag)
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
  }
  # Times that are not whole numbers: a quarter-year apart.
  quarter <- p$year + (p$id %% 4) / 4
  expect_equal(vcov_plain(fit, p[c("x", "y")], 4, unit = p$id, time = quarter, lag_cutoff = 2),
               dense_panel(fit, D, 4, p$id, quarter, 2), tolerance = 1e-10)
  # Dates count days.
  day <- as.Date("2020-01-01") + (p$year - 2001) * 7
  expect_equal(vcov_plain(fit, p[c("x", "y")], 4, unit = p$id, time = day, lag_cutoff = 14),
               dense_panel(fit, D, 4, p$id, as.numeric(day), 14), tolerance = 1e-10)
  # Along a network too: the planar road of the tests above.
  p$y <- p$y / 100
  p$x <- p$x * 10
  fitr <- lm(w ~ z, data = p)
  Dr <- abs(outer(p$x, p$x, "-")) + outer(abs(p$y), abs(p$y), "+")
  diag(Dr) <- 0
  Dr[outer(p$id, p$id, "==")] <- 0
  expect_equal(vcov_plain(fitr, p[c("x", "y")], 15, network = network_from_lines(road),
                          unit = p$id, time = p$year, lag_cutoff = 2),
               dense_panel(fitr, Dr, 15, p$id, p$year, 2), tolerance = 1e-10)
})

test_that("panel arguments are checked", {
  p <- panel(11)
  fit <- lm(w ~ z, data = p)
  xy <- p[c("x", "y")]
  cases <- list(
    list(list(unit = p$id[-1], time = p$year, lag_cutoff = 1), "`unit` has 149 values, but the model uses 150 observations: give one per observation used \\(150\\)"),
    list(list(unit = p$id, time = replace(p$year, 3, NA), lag_cutoff = 1), "`time` must not contain missing values"),
    list(list(unit = p$id, time = p$year, lag_cutoff = -1), "`lag_cutoff` must be a single non-negative whole number, not the number -1"),
    list(list(unit = p$id, time = p$year, lag_cutoff = 1.5), "`lag_cutoff` must be a single non-negative whole number"),
    list(list(unit = p$id, time = as.character(p$year), lag_cutoff = 1), "`time` must be numeric, integer or a Date"),
    list(list(unit = p$id %% 10, time = p$year, lag_cutoff = 1), "must not repeat a \\(unit, time\\) pair"),
    list(list(time = p$year, lag_cutoff = 1), "`lag_cutoff` > 0 needs both `unit` and `time`")
  )
  for (case in cases) {
    expect_error(do.call(vcovConley, c(list(fit, xy, 4), case[[1]])), case[[2]])
  }
  # Periods alone may be labels of any kind.
  expect_identical(vcov_plain(fit, xy, 4, time = as.character(p$year)),
                   vcov_plain(fit, xy, 4, time = p$year))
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

test_that("parallel roads are different roads: cutting one at a vertex changes nothing", {
  A <- data.frame(x1 = c(0, 0, 5), y1 = c(0, 0, 10), x2 = c(10, 5, 10), y2 = c(0, 10, 0),
                  line = c(1, 2, 2))
  B <- transform(A, line = c(1, 2, 3))
  set.seed(13)
  d <- data.frame(x = c(1, 4, 9, 2, 3, 7, 8, 5), y = c(0.2, -0.1, 0.1, 4.2, 6, 6.1, 3.9, 9.8))
  d$z <- rnorm(8)
  d$w <- d$z + rnorm(8)
  fit <- lm(w ~ z, data = d)
  expect_equal(vcov_plain(fit, d[c("x", "y")], 12, network = network_from_lines(A)),
               vcov_plain(fit, d[c("x", "y")], 12, network = network_from_lines(B)),
               tolerance = 1e-12)
})

test_that("a road drawn twice is two parallel edges, and observations on it behave as on one", {
  # A slanted road: a point cut into a copy of it would not lie on it exactly.
  a <- c(0.1, 0.3)
  b <- c(9.7, 7.3)
  once <- data.frame(x1 = a[1], y1 = a[2], x2 = b[1], y2 = b[2], line = 1)
  twice <- rbind(once, transform(once, line = 2))
  net <- network_from_lines(twice)
  len <- sqrt(sum((b - a)^2))
  expect_identical(net$edges[c("from", "to", "line")],
                   data.frame(from = c(1L, 1L), to = c(2L, 2L), line = c(1, 2)))
  expect_identical(net$edges$weight[1], net$edges$weight[2])
  set.seed(76)
  t <- runif(300)
  off <- runif(300, -0.5, 0.5)
  normal <- c(-(b - a)[2], (b - a)[1]) / len
  d <- data.frame(x = a[1] + t * (b - a)[1] + off * normal[1],
                  y = a[2] + t * (b - a)[2] + off * normal[2], z = rnorm(300))
  d$w <- d$z + sin(3 * t) + rnorm(300)
  fit <- lm(w ~ z, data = d)
  expect_identical(unique(snap_to_lines(d[c("x", "y")], twice)$line), 1)
  # Along one road the distance is the gap along it plus both access distances.
  D <- abs(outer(t, t, "-")) * len + outer(abs(off), abs(off), "+")
  diag(D) <- 0
  for (kernel in c("bartlett", "uniform")) {
    ref <- dense_conley(fit, D, 0.8, kernel)
    for (lines in list(once, twice)) {
      v <- suppressWarnings(vcov_plain(fit, ~ x + y, 0.8, network = network_from_lines(lines),
                                       kernel = kernel))
      expect_equal(v, ref, tolerance = 1e-12, label = paste(kernel, nrow(lines)))
    }
  }
})

test_that("a vertex repeated at a line's end adds no loop edge", {
  for (junctions in c("vertices", "ends")) {
    net <- network_from_lines(data.frame(x1 = c(0, 1), y1 = 0, x2 = c(1, 1), y2 = 0, line = 1),
                              junctions = junctions)
    expect_identical(net$edges[c("from", "to", "weight")],
                     data.frame(from = 1L, to = 2L, weight = 1), label = junctions)
  }
  # A closed ring drawn with its last vertex twice still warns that it leads nowhere.
  ring <- data.frame(x1 = c(0, 1, 1, 0), y1 = c(0, 0, 1, 0), x2 = c(1, 1, 0, 0), y2 = c(0, 1, 0, 0),
                     line = 1)
  expect_warning(network_from_lines(ring), "1 closed line .* sharing no vertex")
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

test_that("serial pairs weigh the later rows of a unit within the lag, each pair once", {
  # Unit 1 at times 1, 2 and 4, unit 2 at time 1, lag 2: weights 1 - gap / 3
  # for (1, 2) and (2, 4); (1, 4) lies beyond the lag, unit 2 has no pair.
  s <- matrix(c(1, 2, 4, 8, 0.5, -1, 3, 2), 4)
  q <- outer(s[1, ], (1 - 1 / 3) * s[2, ]) + outer(s[2, ], (1 - 2 / 3) * s[3, ])
  expect_identical(quorlan:::hac_serial(c(1L, 1L, 1L, 2L), c(1, 2, 4, 1), s, 2), q + t(q))
  cases <- list(
    list(c(2L, 1L), c(1, 1), "`unit` and `time` must be sorted by unit and then by strictly increasing time within a unit; row 2 is not"),
    list(c(1L, 1L), c(2, 2), "row 2 is not"),
    list(c(1L, NA), c(1, 2), "`unit` must hold ids in .*element 2 is NA"),
    list(c(1L, 1L), c(1, NaN), "`time` must hold finite numbers only; element 2")
  )
  for (case in cases) {
    expect_error(quorlan:::hac_serial(case[[1]], case[[2]], s[1:2, ], 1), case[[3]])
  }
  expect_error(quorlan:::hac_serial(1:2, c(1, 2), s, 1),
               "`scores` must have a row for each of the 2 observations, not 4")
  expect_error(quorlan:::hac_serial(1:2, c(1, 2), s[1:2, ], NA),
               "`lag` must be a single non-negative finite number, not NA")
})

test_that("the robust meat sums each row's outer product, the same for every thread count", {
  # Small integers sum exactly in any order.
  s <- matrix(c(1, 2, -3, 4, 0, 5, 6, -7, 8), 3)
  expect_identical(quorlan:::score_crossprod(s, 1L), crossprod(s))
  # Rows beyond whole blocks and beyond the four lanes, wide and narrow.
  set.seed(91)
  for (shape in list(c(5003, 3), c(4099, 1), c(7, 11))) {
    s <- matrix(rnorm(prod(shape)), shape[1])
    one <- quorlan:::score_crossprod(s, 1L)
    expect_identical(quorlan:::score_crossprod(s, test_threads(3L)), one)
    expect_true(isSymmetric(one, tol = 0))
    expect_lt(max(abs(one - crossprod(s))) / max(abs(one)), 1e-13)
  }
  expect_identical(quorlan:::score_crossprod(matrix(0, 0, 2), 2L), matrix(0, 2, 2))
  expect_identical(quorlan:::score_crossprod(matrix(0, 4, 0), 2L), matrix(0, 0, 0))
  expect_error(quorlan:::score_crossprod(s, 0L), "`threads` must be a positive count, not 0")
})

test_that("serial pairs that never happen warn; huge lags are whole panels", {
  p <- panel(43)
  fit <- lm(w ~ z, data = p)
  dates <- as.Date(paste0(p$year, "-07-01"))
  expect_warning(vcovConley(fit, p[c("x", "y")], 5, unit = p$id, time = dates, lag_cutoff = 2),
                 "pairs no two observations of one unit.*a Date, which counts days")
  expect_no_warning(vcovConley(fit, p[c("x", "y")], 5, unit = p$id, time = p$year, lag_cutoff = 2))
  # A lag beyond every time span weighs each pair of a unit by nearly 1.
  huge <- vcov_plain(fit, p[c("x", "y")], 5, unit = p$id, time = p$year, lag_cutoff = 1e308)
  D <- as.matrix(dist(p[c("x", "y")]))
  same <- outer(p$year, p$year, "==")
  W <- pmax(1 - D / 5, 0) * same + outer(p$id, p$id, "==") * !same
  S <- sandwich::estfun(fit)
  B <- sandwich::bread(fit)
  ref <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  expect_equal(huge, (ref + t(ref)) / 2, tolerance = 1e-12)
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
  kernels <- c("uniform", "epanechnikov", "parzen", "biweight")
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

test_that("observations at shared sites sum their scores once, with the same answer", {
  set.seed(55)
  # 600 observations at 12 sites, over three periods; planar and lon/lat.
  site <- sample(12, 600, replace = TRUE)
  sx <- runif(12, 0, 20)
  sy <- runif(12, 0, 20)
  d <- data.frame(x = sx[site], y = sy[site], lon = 5 + sx[site] / 10, lat = 45 + sy[site] / 10,
                  period = sample(2001:2003, 600, replace = TRUE), z = rnorm(600))
  d$w <- d$z + site / 10 + rnorm(600)
  fit <- lm(w ~ z, data = d)
  same <- outer(d$period, d$period, "==")
  for (case in list(list(d[c("x", "y")], as.matrix(dist(d[c("x", "y")])), 8),
                    list(d[c("lon", "lat")], haversine(d$lon, d$lat), 150))) {
    ref <- dense_conley(fit, ifelse(same, case[[2]], Inf), case[[3]])
    v <- vcovConley(fit, case[[1]], case[[3]], time = d$period)
    expect_equal(vcov_plain(fit, case[[1]], case[[3]], time = d$period), ref, tolerance = 1e-12)
    # Neighbours: the others within the cutoff in the same period.
    expect_equal(attr(v, "neighbours"), (sum(same & case[[2]] < case[[3]]) - 600) / 600)
  }
  # Along a network, too, two observations of one site are 0 apart, however
  # far the site lies from the road: even at a cutoff below twice its access
  # distance, its own pairs weigh fully.
  roads <- branching_roads()
  rx <- sx * 15
  ry <- sy * 12
  D <- dense_network_distances(roads, rx, ry)[site, site]
  access <- snap_to_lines(cbind(rx, ry), roads)$distance
  expect_true(all(D[outer(site, site, "==")] == 0))
  net <- network_from_lines(roads)
  p <- data.frame(x = rx[site], y = ry[site])
  for (h in c(40, 250)) {
    v <- vcovConley(fit, p, h, network = net, time = d$period)
    expect_equal(vcov_plain(fit, p, h, network = net, time = d$period),
                 dense_conley(fit, ifelse(same, D, Inf), h), tolerance = 1e-12)
    expect_equal(attr(v, "neighbours"), (sum(same & D < h) - 600) / 600)
  }
  expect_true(any(2 * access > 40))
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

test_that("planar sums are scale-free and the same for every thread count", {
  set.seed(58)
  n <- 20000
  x <- c(runif(n - 50, 0, 100), rep(3, 50))
  y <- c(runif(n - 50, 0, 100), rep(4, 50))
  group <- sample(1:3, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::hac_plane(x, y, group, s, 1.5, 1L, 1L, integer(), 0L)
  expect_identical(quorlan:::hac_plane(x, y, group, s, 1.5, 1L, 2L, integer(), 0L), one)
  expect_identical(quorlan:::hac_plane(x, y, group, s, 1.5, 1L, 3L, integer(), 0L), one)
  # Powers of two scale every distance and the cutoff exactly, even where
  # squares would overflow or underflow.
  for (scale in c(2^-600, 2^530)) {
    expect_identical(quorlan:::hac_plane(x * scale, y * scale, group, s, 1.5 * scale, 1L, 2L, integer(), 0L), one)
  }
  # The planar kernel agrees with the exact planar routine per period.
  exact <- Reduce(`+`, lapply(1:3, function(g) {
    i <- group == g
    call_routine("hac_euclidean", x[i], y[i], s[i, ], 1.5)
  }))
  expect_lt(max(abs(one - exact)) / max(abs(exact)), 1e-12)
})

test_that("a far outlier leaves the grid of the others as fine as their cutoff", {
  # An extent a million times wider than the grid's cubes can number, and
  # the rest crowded into one widened cube: the occupied cubes are numbered
  # alone, so the pairs and sums are exactly those of the cluster, the
  # outlier pairing with nothing.
  set.seed(72)
  n <- 1500
  x <- c(round(runif(n - 1, 0, 30)), 1e9)
  y <- c(round(runif(n - 1, 0, 30)), 5)
  s <- matrix(rnorm(2 * n), n)
  D <- as.matrix(dist(cbind(x, y)))
  W <- pmax(1 - D / 2, 0)
  one <- quorlan:::hac_plane(x, y, rep(1L, n), s, 2, 1L, 1L, integer(), 0L)
  expect_lt(max(abs(one - crossprod(s, W %*% s))) / max(abs(one)), 1e-12)
  expect_identical(attr(one, "pairs"), as.numeric(sum(D <= 2)))
  expect_identical(quorlan:::hac_plane(x, y, rep(1L, n), s, 2, 1L, 2L, integer(), 0L), one)
  # On the sphere: a 10 cm cutoff in a 1 m patch, one point across the globe.
  lon <- c(10 + runif(n - 1, 0, 1e-5), -170)
  lat <- c(50 + runif(n - 1, 0, 1e-5), -50)
  W <- pmax(1 - haversine(lon, lat) / 1e-4, 0)
  one <- quorlan:::hac_sphere(lon, lat, rep(1L, n), s, 1e-4, 1L, 1L, integer(), 0L)
  expect_lt(max(abs(one - crossprod(s, W %*% s))) / max(abs(one)), 1e-9)
  expect_identical(attr(one, "pairs"), as.numeric(sum(W > 0)))
  expect_identical(quorlan:::hac_sphere(lon, lat, rep(1L, n), s, 1e-4, 1L, 2L, integer(), 0L), one)
})

test_that("a dense cluster with a tiny cutoff and a huge thread count give exact answers", {
  set.seed(63)
  n <- 2500
  # 2,500 points in a 5 m box, cutoff 2 m: the grid follows the cluster, and
  # the sites fill two blocks of work, merged in block order.
  g <- data.frame(lon = 10 + runif(n, 0, 5e-5), lat = 50 + runif(n, 0, 5e-5), z = rnorm(n))
  g$w <- g$z + rnorm(n)
  fit <- lm(w ~ z, data = g)
  ref <- dense_conley(fit, haversine(g$lon, g$lat), 2e-3)
  v <- vcov_plain(fit, g[c("lon", "lat")], 2e-3)
  expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
  withr_threads <- options(quorlan.threads = test_threads(1000))
  on.exit(options(withr_threads))
  expect_identical(vcov_plain(fit, g[c("lon", "lat")], 2e-3), v)
})

test_that("clusters over a sparse or a compact extent find every pair within reach", {
  # The same clusters of points, once spread so widely that the grid has far
  # more cubes than points, once packed close, in the plane and on the
  # sphere; points sit at cube corners too (multiples of the cutoff).
  dense_meat <- function(D, s, cutoff) {
    W <- D
    W[] <- pmax(0, 1 - D / cutoff)
    structure(crossprod(s, W %*% s), pairs = sum(D <= cutoff))
  }
  check <- function(meat, D, s, cutoff) {
    ref <- dense_meat(D, s, cutoff)
    expect_lt(max(abs(meat - ref)) / max(abs(ref)), 1e-12)
    expect_identical(attr(meat, "pairs"), as.numeric(attr(ref, "pairs")))
  }
  set.seed(71)
  n <- 600
  cluster <- rep(1:30, each = 20)
  dx <- round(runif(n, -3, 3)); dy <- round(runif(n, -3, 3))
  s <- matrix(rnorm(2 * n), n)
  for (spread in c(1e5, 40)) {
    x <- round(runif(30, 0, spread))[cluster] * 2 + dx
    y <- round(runif(30, 0, spread))[cluster] * 2 + dy
    for (threads in 1:2) {
      meat <- quorlan:::hac_plane(x, y, rep(1L, n), s, 2, 1L, threads, integer(), 0L)
      check(meat, as.matrix(dist(cbind(x, y))), s, 2)
    }
  }
  for (spread in c(170, 0.5)) {
    lon <- runif(30, -spread, spread)[cluster] + dx * 0.01
    lat <- runif(30, -spread / 2, spread / 2)[cluster] + dy * 0.01
    meat <- quorlan:::hac_sphere(lon, lat, rep(1L, n), s, 5, 1L, 2L, integer(), 0L)
    check(meat, haversine(lon, lat), s, 5)
  }
})

test_that("tiles of locations in futures add up to the one-process covariance", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  g <- globe(81)  # the antimeridian, the pole, the whole globe
  gfit <- lm(w ~ z, data = g)
  p <- panel(82)
  pfit <- lm(w ~ z, data = p)
  cases <- list(
    list(gfit, g[c("lon", "lat")], list(), c(100, 800)),
    list(pfit, p[c("x", "y")], list(unit = p$id, time = p$year, lag_cutoff = 2), c(1.5, 4)),
    list(pfit, p[c("lon", "lat")], list(time = p$year), c(50, 150))
  )
  for (case in cases) {
    call_with <- function(...) {
      do.call(conley_profile, c(list(case[[1]], case[[2]], case[[4]]), case[[3]], list(...)))
    }
    one <- call_with()
    tiled <- call_with(parallel = TRUE, tile_size = 25)
    expect_lt(max(abs(tiled$se - one$se) / one$se), 1e-12)
    expect_identical(tiled$neighbours, one$neighbours)
    v_one <- do.call(vcovConley, c(list(case[[1]], case[[2]], case[[4]][2]), case[[3]]))
    v_tiled <- do.call(vcovConley, c(list(case[[1]], case[[2]], case[[4]][2]), case[[3]],
                                     list(parallel = TRUE, tile_size = 25)))
    expect_lt(max(abs(v_tiled - v_one)) / max(abs(v_one)), 1e-12)
  }
  # Large tiles: most observations lie deep inside theirs, and the halos
  # must still hold every one within the cutoff of a border.
  set.seed(83)
  b <- data.frame(x = runif(3000, 0, 100), y = runif(3000, 0, 100), z = rnorm(3000))
  b$w <- b$z + sin(b$x / 7) + rnorm(3000)
  bfit <- lm(w ~ z, data = b)
  for (h in c(0.5, 4)) {
    one <- vcov_plain(bfit, b[c("x", "y")], h)
    expect_lt(max(abs(vcov_plain(bfit, b[c("x", "y")], h, parallel = TRUE, tile_size = 700) - one)) /
                max(abs(one)), 1e-12)
  }
  # Observations along a line: one axis has no extent to cut.
  b$y <- 5
  one <- vcov_plain(bfit, b[c("x", "y")], 0.2)
  expect_lt(max(abs(vcov_plain(bfit, b[c("x", "y")], 0.2, parallel = TRUE, tile_size = 700) - one)) /
              max(abs(one)), 1e-12)
  # The same tiles give the same sums under any plan.
  ref <- vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 25)
  skip_on_cran()
  future::plan(future::multisession, workers = 2)
  expect_identical(vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 25), ref)
  expect_error(vcovConley(pfit, p[c("x", "y")], 2, network = network_from_lines(road),
                          parallel = TRUE), "along a network the covariance runs in one process")
  expect_error(vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 0),
               "`tile_size` must be a single number of observations")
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

test_that("a unit that changes nothing says so", {
  p <- panel(73)
  fit <- lm(w ~ z, data = p)
  expect_message(a <- vcov_plain(fit, ~ x + y, 4, unit = ~ id), "`unit` has no effect without `time`")
  expect_identical(a, vcov_plain(fit, ~ x + y, 4))
  expect_message(vcovConley(fit, ~ x + y, 4, unit = ~ id, time = ~ year),
                 "`unit` has no effect with `lag_cutoff` = 0")
  expect_silent(vcovConley(fit, ~ x + y, 4, unit = ~ id, time = ~ year, lag_cutoff = 1))
  expect_silent(vcovConley(fit, ~ x + y, 4, time = ~ year))
})

test_that("tiles follow tile_size when the data lie along an axis", {
  set.seed(77)
  n <- 4000
  d <- data.frame(x = runif(n, 0, 1000), y = 5, z = rnorm(n))
  d$w <- d$z + sin(d$x / 50) + rnorm(n)
  fit <- lm(w ~ z, data = d)
  prep <- quorlan:::conley_inputs(fit, ~ x + y, NULL, NULL, NULL, 0, 1L)
  count <- function(tile_size) {
    length(quorlan:::tile_tasks(quorlan:::tile_space(prep, 0.1), prep, tile_size))
  }
  # One tile per cutoff width would make 10,000 here.
  expect_identical(count(1e6), 1L)
  expect_identical(count(1000), 4L)
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  one <- vcov_plain(fit, ~ x + y, 2)
  expect_lt(max(abs(vcov_plain(fit, ~ x + y, 2, parallel = TRUE, tile_size = 1000) - one)) /
              max(abs(one)), 1e-12)
})

test_that("network covariance along lines in longitude/latitude weighs great-circle route lengths", {
  skip_if_not_installed("sf")
  # The branching layer shrunk to about 250 m near Münster, in degrees.
  b <- branching_roads()
  deg <- function(v, at) at + v * 1e-5
  lines <- sf::st_sf(line = unique(b$line), geometry = sf::st_sfc(lapply(split(b, b$line), function(s) {
    sf::st_linestring(cbind(deg(c(s$x1, s$x2[nrow(s)]), 7.6), deg(c(s$y1, s$y2[nrow(s)]), 51.9)))
  }), crs = 4326))
  net <- network_from_lines(lines)
  set.seed(23)
  d <- data.frame(lon = deg(runif(60, -20, 360), 7.6), lat = deg(runif(60, -40, 260), 51.9))
  d[2, ] <- d[1, ]
  d$z <- rnorm(60)
  d$w <- d$z + rnorm(60)
  fit <- lm(w ~ z, data = d)
  D <- unname(network_distances(net, d[c("lon", "lat")], d[c("lon", "lat")]))
  expect_identical(D[1, 2], 0)
  for (h in c(10, 30)) {
    expect_equal(vcov_plain(fit, d[c("lon", "lat")], h, network = net), dense_conley(fit, D, h),
                 tolerance = 1e-10)
  }
  expect_identical(vcov_plain(fit, ~ lon + lat, units::set_units(0.03, "km"), network = net),
                   vcov_plain(fit, ~ lon + lat, 30, network = net))
  expect_error(vcovConley(fit, data.frame(x = d$lon, y = d$lat), 30, network = net),
               "`coords` are in planar coordinates, but the network is in longitude/latitude")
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
  for (kernel in c("bartlett", "uniform", "epanechnikov", "parzen", "biweight")) {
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

test_that("great-circle weights keep their precision across the antimeridian and at the poles", {
  # One pair of scores 1 and 1: the meat's off-diagonal is the pair's weight.
  weight <- function(lon, lat, cutoff) {
    meat <- quorlan:::hac_sphere(lon, lat, c(1L, 1L), matrix(1, 2), cutoff, 1L, 1L, integer(), 0L)
    meat[1, 1] / 2 - 1
  }
  # The exact distances, from differences of degrees that subtract exactly.
  km <- function(degrees) 6371 * degrees * pi / 180
  cases <- list(
    antimeridian_22m = list(lon = c(179.9999, -179.9999), lat = c(0, 0), d = km(2 * (180 - 179.9999))),
    antimeridian_22mm = list(lon = c(179.9999999, -179.9999999), lat = c(0, 0),
                             d = km(2 * (180 - 179.9999999))),
    east_of_180 = list(lon = c(359.9999, 0.0001), lat = c(0, 0), d = km((360 - 359.9999) + 1e-4)),
    over_the_pole = list(lon = c(0, 180), lat = c(89.9999999, 89.9999999), d = km(2 * (90 - 89.9999999))),
    the_pole = list(lon = c(0, 90), lat = c(90, 90), d = 0)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    cutoff <- if (case$d > 0) 2 * case$d else 1
    w <- weight(case$lon, case$lat, cutoff)
    expect_lt(abs(w - (1 - case$d / cutoff)), 1e-14, label = name)
  }
})

test_that("kernels in any case, and observations all at one place, are read as users mean them", {
  d <- sim(30, 21)
  fit <- lm(w ~ z, data = d)
  expect_identical(vcov_plain(fit, d[c("x", "y")], 5, kernel = "Bartlett"),
                   vcov_plain(fit, d[c("x", "y")], 5))
  expect_identical(vcov_plain(fit, d[c("x", "y")], 5, kernel = "EPANECHNIKOV"),
                   vcov_plain(fit, d[c("x", "y")], 5, kernel = "epanechnikov"))
  expect_error(vcovConley(fit, d[c("x", "y")], 5, kernel = "gauss"), "should be one of")
  # Every pair weighs 1 at one location: a single cluster, said once.
  one <- data.frame(x = rep(3, 30), y = rep(4, 30))
  expect_warning(v <- vcov_plain(fit, one, 5),
                 "All 30 observations lie at one location, so every pair of them weighs 1")
  s <- sandwich::estfun(fit)
  expect_equal(v, sandwich::bread(fit) %*% tcrossprod(colSums(s)) %*% sandwich::bread(fit) / 30^2,
               tolerance = 1e-12, ignore_attr = TRUE)
})
