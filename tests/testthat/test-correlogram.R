# Correlograms of residuals: bins of pairs by distance, and the range where
# the correlation first reaches zero.

# The correlogram from all pairs of a distance matrix, by its definition.
dense_correlogram <- function(e, D, max_distance, bins) {
  w <- max_distance / bins
  upper <- upper.tri(D)
  d <- D[upper]
  prod <- outer(e, e)[upper]
  bin <- ifelse(d == 0, 1, ceiling(d / w))
  rows <- lapply(seq_len(bins), function(b) {
    k <- which(bin == b)
    c(pairs = length(k), distance = mean(d[k]), covariance = mean(prod[k]))
  })
  out <- as.data.frame(do.call(rbind, rows))
  out$correlation <- out$covariance / mean(e^2)
  out
}

test_that("bins hold the pairs, mean distances and residual products of their definition", {
  set.seed(71)
  d <- data.frame(x = runif(150, 0, 20), y = runif(150, 0, 20), z = rnorm(150))
  d$w <- d$z + sin(d$x / 3) + rnorm(150, sd = 0.5)
  # Co-located observations fall in the first bin; some lie exactly on a
  # bin edge (3-4-5 triangles at distance 5, edges every 2.5).
  d[2, c("x", "y")] <- d[1, c("x", "y")]
  d[3, c("x", "y")] <- d[1, c("x", "y")] + c(3, 4)
  fit <- lm(w ~ z, data = d)
  e <- unname(residuals(fit))
  D <- as.matrix(dist(d[c("x", "y")]))
  cg <- conley_correlogram(fit, ~ x + y, 15, bins = 6)
  ref <- dense_correlogram(e, D, 15, 6)
  expect_identical(cg$bins$pairs, ref$pairs)
  expect_equal(cg$bins[c("distance", "covariance", "correlation")],
               ref[c("distance", "covariance", "correlation")], tolerance = 1e-10)
  expect_identical(cg$bins$from, seq(0, 12.5, by = 2.5))
  expect_identical(cg$bins$to, seq(2.5, 15, by = 2.5))
  # A plain residual vector with its coordinates gives the same, as do one
  # and two threads.
  expect_identical(conley_correlogram(e, d[c("x", "y")], 15, bins = 6)$bins, cg$bins)
  expect_identical(conley_correlogram(fit, ~ x + y, 15, bins = 6, threads = 1L), cg)
  expect_output(print(cg), "Correlogram of residuals: planar distances")
})

test_that("great-circle, network and panel correlograms follow their distances", {
  set.seed(72)
  g <- data.frame(lon = runif(120, 10, 11), lat = runif(120, 45, 46), z = rnorm(120))
  g$w <- g$z + rnorm(120)
  gfit <- lm(w ~ z, data = g)
  cg <- conley_correlogram(gfit, ~ lon + lat, 60, bins = 4)
  expect_identical(cg$distance, "great circle")
  ref <- dense_correlogram(unname(residuals(gfit)), haversine(g$lon, g$lat), 60, 4)
  expect_identical(cg$bins$pairs, ref$pairs)
  expect_equal(cg$bins$covariance, ref$covariance, tolerance = 1e-10)

  roads <- branching_roads()
  r <- data.frame(x = runif(80, -20, 360), y = runif(80, -40, 260), z = rnorm(80))
  r$w <- r$z + rnorm(80)
  rfit <- lm(w ~ z, data = r)
  net <- network_from_lines(roads)
  cg <- conley_correlogram(rfit, ~ x + y, 400, bins = 5, network = net)
  ref <- dense_correlogram(unname(residuals(rfit)), dense_network_distances(roads, r$x, r$y), 400, 5)
  expect_identical(cg$bins$pairs, ref$pairs)
  expect_equal(cg$bins$covariance, ref$covariance, tolerance = 1e-10)
  expect_equal(cg$bins$distance, ref$distance, tolerance = 1e-10)

  # Within periods: pairs across periods do not count.
  r$year <- rep(1:2, 40)
  cg <- conley_correlogram(rfit, ~ x + y, 400, bins = 5, time = ~ year)
  D <- as.matrix(dist(r[c("x", "y")]))
  D[outer(r$year, r$year, "!=")] <- Inf
  ref <- dense_correlogram(unname(residuals(rfit)), D, 400, 5)
  expect_identical(cg$bins$pairs, ref$pairs)
  expect_equal(cg$bins$covariance, ref$covariance, tolerance = 1e-10)
  # The same places in every period: each site holds several periods.
  places <- r[1:30, c("x", "y")]
  panel <- data.frame(places[rep(1:30, 3), ], year = rep(1:3, each = 30), e = rnorm(90))
  cg <- conley_correlogram(panel$e, panel[c("x", "y")], 400, bins = 5, time = panel$year)
  D <- as.matrix(dist(panel[c("x", "y")]))
  D[outer(panel$year, panel$year, "!=")] <- Inf
  ref <- dense_correlogram(panel$e, D, 400, 5)
  expect_identical(cg$bins$pairs, ref$pairs)
  expect_equal(cg$bins$covariance, ref$covariance, tolerance = 1e-10)
})

test_that("sums split over blocks of sites are the same for every thread count", {
  set.seed(74)
  n <- 6000
  d <- data.frame(x = runif(n), y = runif(n), e = rnorm(n))
  d[1:500, c("x", "y")] <- d[501:1000, c("x", "y")]
  one <- conley_correlogram(d$e, d[c("x", "y")], 0.05, bins = 8, threads = 1L)
  for (threads in test_threads(c(2L, 7L))) {
    expect_identical(conley_correlogram(d$e, d[c("x", "y")], 0.05, bins = 8, threads = threads), one)
  }
  lonlat <- data.frame(lon = d$x * 10, lat = d$y * 10 + 40)
  one <- conley_correlogram(d$e, lonlat, 50, bins = 8, threads = 1L)
  expect_identical(conley_correlogram(d$e, lonlat, 50, bins = 8, threads = test_threads(3L)), one)
})

test_that("the range is the first zero crossing, with the bracket of its bins", {
  zc <- quorlan:::zero_crossing
  expect_identical(zc(c(10, 20, 30), c(0.5, 0.1, -0.3)), list(range = 22.5, range_low = 20, range_high = 30))
  expect_identical(zc(c(10, 20), c(-1, 0.5)), list(range = 5, range_low = 0, range_high = 10))
  # A bin without pairs is passed over; no crossing gives NA.
  expect_identical(zc(c(10, NA, 30), c(0.5, NA, -0.5))$range, 20)
  expect_identical(zc(c(10, 20), c(0.5, 0.1))$range, NA_real_)
  # The midpoint rule takes the middle of the bracket's mean distances.
  expect_identical(zc(c(10, 20, 30), c(0.5, 0.1, -0.3), "midpoint"),
                   list(range = 25, range_low = 20, range_high = 30))
  expect_identical(zc(c(10, 20), c(-1, 0.5), "midpoint")$range, 5)
  expect_identical(zc(c(10, NA, 30), c(0.5, NA, -0.5), "midpoint")$range, 20)
  # A field of known range: cos(2 pi x / 40) on a fine line of points has
  # lag correlation cos(2 pi d / 40) (less the ends' share), zero at d = 10.
  x <- seq(0, 400, by = 0.25)
  wave <- cos(2 * pi * x / 40)
  cg <- conley_correlogram(wave, cbind(x = x, y = 0), 20, bins = 40)
  expect_equal(cg$range, 10, tolerance = 0.02)
  expect_true(cg$range_low < 10 && cg$range_high > 10)
  mid <- conley_correlogram(wave, cbind(x = x, y = 0), 20, bins = 40, rule = "midpoint")
  expect_identical(mid$bins, cg$bins)
  expect_identical(mid$range, (cg$range_low + cg$range_high) / 2)
  expect_identical(mid$rule, "midpoint")
  expect_error(conley_correlogram(wave, cbind(x = x, y = 0), 20, rule = "linear"),
               "'arg' should be one of")
  # Residuals with a long range cross late; noise crosses at once.
  set.seed(73)
  d <- data.frame(x = runif(300, 0, 100), y = runif(300, 0, 100))
  d$w <- sin(d$x / 15) + rnorm(300, sd = 0.1)
  cg <- conley_correlogram(lm(w ~ 1, data = d), ~ x + y, 60, bins = 12)
  expect_gt(cg$range, 10)
  expect_true(cg$range_low <= cg$range && cg$range <= cg$range_high)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cg), cg)
  # The y axis spans the correlations and zero, or what the caller asks.
  expect_equal(graphics::par("usr")[3:4],
               grDevices::extendrange(range(c(0, cg$bins$correlation)), f = 0.04))
  expect_identical(plot(cg, ylim = c(-1, 1)), cg)
  expect_equal(graphics::par("usr")[3:4], c(-1.08, 1.08))
  prof <- conley_profile(lm(w ~ 1, data = d), ~ x + y, c(5, 20))
  expect_identical(plot(prof, range = cg), prof)
  expect_identical(plot(prof, range = 12), prof)
  expect_error(plot(prof, range = "far"), "`range` must be a correlogram")
})

test_that("bad correlogram arguments are refused with the argument named", {
  d <- data.frame(x = 1:5, y = 0, w = c(1, 3, 2, 5, 4))
  fit <- lm(w ~ 1, data = d)
  expect_error(conley_correlogram(fit, ~ x + y, 3, bins = 0), "`bins` must be a single positive whole number")
  expect_error(conley_correlogram(fit, ~ x + y, 3, bins = 1e9), "`bins` must be at most 1000000, not 1,000,000,000")
  expect_error(conley_correlogram(fit, ~ x + y, -1), "`max_distance`")
  expect_error(conley_correlogram(c(1, NA, 3, 4, 5), d[c("x", "y")], 3), "`x` must be a fitted model or a vector of finite residuals")
  expect_error(conley_correlogram(1:3 + 0, d[c("x", "y")], 3), "`coords` has 5 rows")
})

test_that("the correlogram prints its bins and range", {
  d <- sim(60, 13)
  fit <- lm(w ~ z, data = d)
  expect_snapshot(conley_correlogram(fit, ~ x + y, 15, bins = 5))
})
