# Dense O(n^2) sandwich with Bartlett weights from a distance matrix.
dense_conley <- function(model, D, cutoff) {
  S <- sandwich::estfun(model)
  B <- sandwich::bread(model)
  W <- pmax(1 - D / cutoff, 0)
  V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  (V + t(V)) / 2
}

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
      expect_equal(vcovConley(fit, d[c("x", "y")], h), dense_conley(fit, D, h), tolerance = 1e-12)
    }
  }
  fit <- lm(w ~ z, data = d)
  hc1 <- vcovConley(fit, d[c("x", "y")], 20, type = "HC1")
  expect_equal(hc1, dense_conley(fit, D, 20) * 40 / 38, tolerance = 1e-12)
})

test_that("without neighbours it is the HC0 covariance, with one location it vanishes", {
  d <- sim(40, 2)
  fit <- lm(w ~ z, data = d)
  expect_equal(vcovConley(fit, d[c("x", "y")], 1e-9), sandwich::vcovHC(fit, type = "HC0"),
               tolerance = 1e-12)
  # All observations at one place: the meat is the outer product of the
  # score sums, which are zero for least squares with an intercept.
  same <- cbind(rep(3, 40), rep(4, 40))
  expect_equal(unname(vcovConley(fit, same, 1)), matrix(0, 2, 2), tolerance = 1e-12)
})

test_that("one observation gives the outer product of its bread-scaled score", {
  fake <- structure(list(s = matrix(c(2, -1), 1, dimnames = list(NULL, c("a", "b"))),
                         b = matrix(c(1, 0.5, 0.5, 2), 2)), class = "quorlan_fake_model")
  registerS3method("estfun", "quorlan_fake_model", function(x, ...) x$s, envir = asNamespace("sandwich"))
  registerS3method("bread", "quorlan_fake_model", function(x, ...) x$b, envir = asNamespace("sandwich"))
  v <- vcovConley(fake, cbind(1, 1), 5)
  expected <- fake$b %*% crossprod(fake$s) %*% fake$b
  dimnames(expected) <- list(c("a", "b"), c("a", "b"))
  expect_identical(v, expected)
})

test_that("rows dropped by the model are dropped from the coordinates", {
  d <- sim(40, 3)
  d$z[c(4, 17)] <- NA
  xy <- d[c("x", "y")]
  complete <- !is.na(d$z)
  ref <- vcovConley(lm(w ~ z, data = d[complete, ]), xy[complete, ], 10)
  expect_identical(vcovConley(lm(w ~ z, data = d), xy, 10), ref)
  expect_identical(vcovConley(lm(w ~ z, data = d, na.action = na.exclude), xy, 10), ref)
  expect_identical(vcovConley(lm(w ~ z, data = d), xy[complete, ], 10), ref)
  expect_error(vcovConley(lm(w ~ z, data = d), xy[1:30, ], 10),
               "`coords` has 30 rows, but the model uses 38 observations and dropped 2")
  xy$x[1] <- NA
  expect_error(vcovConley(lm(w ~ z, data = d), xy, 10), "`coords` must hold finite coordinates")
  expect_error(vcovConley(lm(w ~ z, data = d), d[c("x", "y")], 0), "`cutoff` must be a single positive")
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
    expect_equal(vcovConley(fit, d[c("x", "y")], h, network = net), dense_conley(fit, D, h),
                 tolerance = 1e-12)
  }
  expect_equal(vcovConley(fit, d[c("x", "y")], 1e-9, network = net),
               sandwich::vcovHC(fit, type = "HC0"), tolerance = 1e-12)
  expect_error(vcovConley(fit, d[c("x", "y")], 5, network = network_from_edges(fixture_edges)),
               "built by `network_from_lines\\(\\)`")
})

test_that("profiles evaluate each cutoff and plot", {
  d <- sim(40, 5)
  fit <- lm(w ~ z, data = d)
  net <- network_from_lines(road)
  prof <- conley_profile(fit, d[c("x", "y")], c(5, 10, 30), network = net)
  for (k in 1:3) {
    expect_equal(prof$se[k, ], sqrt(diag(vcovConley(fit, d[c("x", "y")], prof$cutoffs[k], network = net))),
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
  ct <- lmtest::coeftest(fit, vcov. = vcovConley(fit, d[c("x", "y")], 10))
  expect_identical(ct[, "Std. Error"], sqrt(diag(vcovConley(fit, d[c("x", "y")], 10))))
})
