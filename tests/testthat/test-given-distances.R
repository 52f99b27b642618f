# Conley covariances from distances the user gives: every form of them
# against the dense sandwich of the same matrix.

given_fixture <- function(seed, n = 70) {
  d <- sim(n, seed)
  d$x <- d$x / 10
  list(d = d, fit = lm(w ~ z, data = d), D = as.matrix(dist(d[c("x", "y")])))
}

test_that("a distance matrix gives the dense sandwich for every kernel and cutoff", {
  f <- given_fixture(31)
  for (kernel in c("bartlett", "uniform", "parzen", "wendland", "gaussian")) {
    for (h in c(0.8, 2.5)) {
      v <- suppressWarnings(vcov_plain(f$fit, cutoff = h, distances = f$D, kernel = kernel))
      expect_equal(v, dense_conley(f$fit, f$D, h, kernel), tolerance = 1e-12)
    }
  }
  # The same pairs as the coordinates give, and the profile's cutoffs.
  expect_equal(vcov_plain(f$fit, cutoff = 2.5, distances = f$D), vcov_plain(f$fit, ~ x + y, 2.5),
               tolerance = 1e-12)
  prof <- conley_profile(f$fit, cutoffs = c(0.8, 2.5), distances = f$D)
  expect_identical(prof$se[2, ], sqrt(diag(vcov_plain(f$fit, cutoff = 2.5, distances = f$D))))
  expect_identical(prof$distance, "given")
  v <- vcovConley(f$fit, cutoff = 2.5, distances = f$D)
  expect_equal(attr(v, "neighbours"), (sum(f$D <= 2.5) - 70) / 70)
})

test_that("a dist, a sparse matrix and a table of pairs in any order give the same", {
  f <- given_fixture(32)
  one <- vcov_plain(f$fit, cutoff = 2, distances = f$D)
  expect_identical(vcov_plain(f$fit, cutoff = 2, distances = dist(f$d[c("x", "y")])), one)
  near <- which(f$D <= 3 & upper.tri(f$D), arr.ind = TRUE)
  pairs <- data.frame(i = near[, 1], j = near[, 2], distance = f$D[near])
  expect_identical(vcov_plain(f$fit, cutoff = 2, distances = pairs), one)
  # Both orders, a pair listed twice, the rows shuffled, self pairs listed.
  both <- rbind(pairs, data.frame(i = pairs$j, j = pairs$i, distance = pairs$distance),
                pairs[1:5, ], data.frame(i = 1:3, j = 1:3, distance = 0))
  both <- both[sample(nrow(both)), ]
  expect_identical(vcov_plain(f$fit, cutoff = 2, distances = both), one)
  skip_if_not_installed("Matrix")
  sparse <- Matrix::sparseMatrix(i = pairs$i, j = pairs$j, x = pairs$distance, dims = c(70, 70))
  expect_identical(vcov_plain(f$fit, cutoff = 2, distances = sparse), one)
  expect_identical(vcov_plain(f$fit, cutoff = 2, distances = Matrix::forceSymmetric(sparse)), one)
})

test_that("given distances follow the fit's rows and periods", {
  f <- given_fixture(33, 80)
  d <- f$d
  d$w[c(4, 30)] <- NA
  fit <- lm(w ~ z, data = d)
  used <- setdiff(seq_len(80), c(4, 30))
  ref <- dense_conley(fit, f$D[used, used], 2)
  # One row per row of the data, or per observation of the fit.
  expect_equal(vcov_plain(fit, cutoff = 2, distances = f$D), ref, tolerance = 1e-12)
  expect_equal(vcov_plain(fit, cutoff = 2, distances = f$D[used, used]), ref, tolerance = 1e-12)
  near <- which(f$D <= 2 & upper.tri(f$D), arr.ind = TRUE)
  pairs <- data.frame(i = near[, 1], j = near[, 2], distance = f$D[near])
  expect_equal(vcov_plain(fit, cutoff = 2, distances = pairs), ref, tolerance = 1e-12)
  expect_error(vcovConley(fit, cutoff = 2, distances = f$D[1:50, 1:50]), "`distances` has 50")
  # Periods: only pairs within one period weigh.
  period <- rep(1:2, 40)
  p <- f$d
  p$year <- period
  pfit <- lm(w ~ z, data = p)
  within <- ifelse(outer(period, period, "=="), f$D, Inf)
  expect_equal(vcov_plain(pfit, cutoff = 2, distances = f$D, time = ~ year),
               dense_conley(pfit, within, 2), tolerance = 1e-12)
})

test_that("distances that cannot be read are refused with the problem named", {
  f <- given_fixture(34, 20)
  D <- f$D
  asym <- D
  asym[2, 5] <- asym[2, 5] + 1
  diag_bad <- D
  diag_bad[3, 3] <- 1
  neg <- D
  neg[1, 2] <- neg[2, 1] <- -1
  cases <- list(
    list(asym, "must be symmetric; \\[5, 2\\] is 8.96"),
    list(diag_bad, "0 on its diagonal .*; observation 3 has 1"),
    list(neg, "non-negative distances"),
    list(replace(D, 7, NA), "non-negative distances"),
    list(D[1:20, 1:19], "must be square"),
    list(data.frame(i = 1, j = 21, distance = 1), "whole numbers from 1 to 20"),
    list(data.frame(i = c(1, 2), j = c(2, 1), distance = c(1, 2)), "two distances, 1 and 2"),
    list(data.frame(i = 3, j = 3, distance = 2), "distance of 2 from itself"),
    list("far", "`distances` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(vcovConley(f$fit, cutoff = 1, distances = case[[1]]), case[[2]])
  }
  expect_error(vcovConley(f$fit, ~ x + y, 1, distances = D), "`coords` cannot be given beside it")
  expect_error(vcovConley(f$fit, cutoff = 1, distances = D, parallel = TRUE), "`parallel` cannot")
})

test_that("the correlogram of given distances bins the same pairs", {
  f <- given_fixture(35, 90)
  one <- conley_correlogram(f$fit, ~ x + y, 4, bins = 8)
  given <- conley_correlogram(f$fit, distances = f$D, max_distance = 4, bins = 8)
  expect_identical(given$bins$pairs, one$bins$pairs)
  expect_equal(given$bins[c("distance", "covariance", "correlation")],
               one$bins[c("distance", "covariance", "correlation")], tolerance = 1e-12)
  expect_equal(given$range, one$range, tolerance = 1e-12)
  expect_identical(given$distance, "given")
})
