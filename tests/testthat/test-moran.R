# Moran's I with weights from a kernel at a cutoff: against spdep on the
# same neighbours, and against a dense computation of Cliff and Ord's
# moments for every way of measuring distance.

# Moran's I and its moments from a dense weight matrix W (zero diagonal), n
# the observations with neighbours: for a vector (centred) under
# randomisation or normality, or for regression residuals e with model
# matrix X, whose moments take M = I - X (X'X)^-1 X'.
dense_moran <- function(e, W, X = NULL, randomisation = TRUE) {
  N <- length(e)
  n <- sum(rowSums(W) > 0)
  S0 <- sum(W)
  if (is.null(X)) {
    z <- e - mean(e)
    I <- n / S0 * sum(z * (W %*% z)) / sum(z^2)
    S1 <- sum((W + t(W))^2) / 2
    S2 <- sum((rowSums(W) + colSums(W))^2)
    EI <- -1 / (n - 1)
    VI <- if (randomisation) {
      b2 <- N * sum(z^4) / sum(z^2)^2
      (n * ((n^2 - 3 * n + 3) * S1 - n * S2 + 3 * S0^2) -
         b2 * ((n^2 - n) * S1 - 2 * n * S2 + 6 * S0^2)) /
        ((n - 1) * (n - 2) * (n - 3) * S0^2) - EI^2
    } else {
      (n^2 * S1 - n * S2 + 3 * S0^2) / ((n^2 - 1) * S0^2) - EI^2
    }
  } else {
    k <- ncol(X)
    M <- diag(N) - X %*% solve(crossprod(X), t(X))
    MW <- M %*% W
    I <- n / S0 * sum(e * (W %*% e)) / sum(e^2)
    EI <- n / S0 * sum(diag(MW)) / (n - k)
    VI <- (n / S0)^2 * (sum(diag(MW %*% M %*% t(W))) + sum(diag(MW %*% MW)) + sum(diag(MW))^2) /
      ((n - k) * (n - k + 2)) - EI^2
  }
  c(I, EI, VI)
}

# Kernel weights of distances D at a cutoff within periods, by style.
dense_weights <- function(D, cutoff, kernel, style, group = rep(1, nrow(D))) {
  K <- dense_conley_weights(D, cutoff, kernel) * outer(group, group, "==")
  diag(K) <- 0
  if (style == "W") K <- K / ifelse(rowSums(K) > 0, rowSums(K), 1)
  K
}

moments <- function(test) unname(test$estimate)

moran_points <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n, 0, 10), y = runif(n, 0, 10))
  d$z <- rnorm(n) + sin(d$x)
  d$w <- d$z + cos(d$y) + rnorm(n)
  # Two observations at one place, and one far from every other.
  d[2, c("x", "y")] <- d[1, c("x", "y")]
  d[n, c("x", "y")] <- c(40, 40)
  d
}

test_that("Moran's I equals spdep's on the same distance band, both styles", {
  skip_if_not_installed("spdep")
  d <- moran_points(250, 1)
  d$w[7] <- NA
  d$wt <- runif(nrow(d), 0.5, 2)
  kept <- !is.na(d$w)
  # spdep drops the fit's missing rows from weights built on all rows.
  nb_all <- spdep::dnearneigh(as.matrix(d[c("x", "y")]), 0, 1.3)
  nb <- spdep::dnearneigh(as.matrix(d[kept, c("x", "y")]), 0, 1.3)
  cases <- expand.grid(style = c("B", "W"), weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    style <- cases$style[k]
    lw <- spdep::nb2listw(nb, style = style, zero.policy = TRUE)
    fit <- if (cases$weighted[k]) lm(w ~ z, d, weights = wt) else lm(w ~ z, d)
    theirs <- spdep::lm.morantest(fit, spdep::nb2listw(nb_all, style = style, zero.policy = TRUE),
                                  zero.policy = TRUE, alternative = "two.sided")
    # spdep cannot take an na.exclude fit; the rows are aligned the same either way.
    ours <- moran_test(update(fit, na.action = na.exclude), ~ x + y, cutoff = 1.3, style = style,
                       alternative = "two.sided")
    expect_equal(moments(ours), unname(theirs$estimate), tolerance = 1e-10)
    expect_equal(unname(ours$statistic), unname(drop(theirs$statistic)), tolerance = 1e-10)
    expect_equal(ours$p.value, c(theirs$p.value), tolerance = 1e-10)
    expect_identical(ours$islands, 1L)
    if (cases$weighted[k]) next
    for (randomisation in c(TRUE, FALSE)) {
      theirs <- spdep::moran.test(d$w[kept], lw, zero.policy = TRUE, randomisation = randomisation)
      ours <- moran_test(d$w[kept], as.matrix(d[kept, c("x", "y")]), cutoff = 1.3, style = style,
                         randomisation = randomisation)
      expect_equal(moments(ours), unname(theirs$estimate), tolerance = 1e-10)
      expect_equal(ours$p.value, theirs$p.value, tolerance = 1e-10)
      expect_identical(ours$method, theirs$method)
    }
  }
})

test_that("Moran's I equals the dense moments for smooth kernels, the sphere and periods", {
  d <- moran_points(160, 2)
  fit <- lm(w ~ z + I(z^2), d)
  X <- model.matrix(fit)
  D <- as.matrix(dist(d[c("x", "y")]))
  g <- globe(3)
  gfit <- lm(w ~ z, g)
  G <- haversine(g$lon, g$lat)
  period <- rep(1:3, length.out = nrow(d))
  for (style in c("B", "W")) {
    for (kernel in c("bartlett", "wendland", "gaussian")) {
      W <- dense_weights(D, 2, kernel, style)
      expect_equal(moments(moran_test(fit, ~ x + y, 2, kernel = kernel, style = style)),
                   dense_moran(residuals(fit), W, X), tolerance = 1e-10)
      expect_equal(moments(moran_test(d$w, d[c("x", "y")], 2, kernel = kernel, style = style)),
                   dense_moran(d$w, W), tolerance = 1e-10)
    }
    W <- dense_weights(G, 800, "uniform", style)
    expect_equal(moments(moran_test(gfit, ~ lon + lat, 800, style = style)),
                 dense_moran(residuals(gfit), W, model.matrix(gfit)), tolerance = 1e-10)
    W <- dense_weights(D, 2.5, "epanechnikov", style, period)
    expect_equal(moments(moran_test(d$w, d[c("x", "y")], 2.5, kernel = "epanechnikov",
                                    style = style, time = period, randomisation = FALSE)),
                 dense_moran(d$w, W, randomisation = FALSE), tolerance = 1e-10)
  }
  # Across the antimeridian and near the pole, neighbours are found on the sphere.
  expect_gt(moran_test(gfit, ~ lon + lat, 800)$neighbours, 5)
})

test_that("given distances and distances along a network give the dense moments", {
  d <- moran_points(120, 4)
  d <- d[-nrow(d), ]
  fit <- lm(w ~ z, d)
  D <- as.matrix(dist(d[c("x", "y")]))
  tab <- which(D <= 3 & upper.tri(D), arr.ind = TRUE)
  pairs <- data.frame(i = tab[, 1], j = tab[, 2], distance = D[tab])
  W <- dense_weights(D, 3, "bartlett", "W")
  want <- dense_moran(residuals(fit), W, model.matrix(fit))
  expect_equal(moments(moran_test(fit, distances = D, cutoff = 3, kernel = "bartlett", style = "W")),
               want, tolerance = 1e-10)
  expect_equal(moments(moran_test(fit, distances = pairs, cutoff = 3, kernel = "bartlett",
                                  style = "W")), want, tolerance = 1e-10)
  # Streets along y = 2, 5 and 8 joined by one along x = 5.
  streets <- data.frame(x1 = c(0, 5, 0, 5, 0, 5, 5, 5), y1 = c(2, 2, 5, 5, 8, 8, 2, 5),
                        x2 = c(5, 10, 5, 10, 5, 10, 5, 5), y2 = c(2, 2, 5, 5, 8, 8, 5, 8),
                        line = c(1, 1, 2, 2, 3, 3, 4, 4))
  net <- network_from_lines(streets)
  ND <- unname(network_distances(net, d[c("x", "y")], d[c("x", "y")]))
  ND <- pmin(ND, t(ND))
  diag(ND) <- 0
  for (style in c("B", "W")) {
    W <- dense_weights(ND, 4, "uniform", style)
    expect_equal(moments(moran_test(fit, ~ x + y, 4, network = net, style = style)),
                 dense_moran(residuals(fit), W, model.matrix(fit)), tolerance = 1e-10)
  }
})

test_that("Moran's I is identical for every thread count", {
  d <- moran_points(3000, 5)
  fit <- lm(w ~ z, d)
  for (style in c("B", "W")) {
    one <- moran_test(fit, ~ x + y, 0.4, kernel = "parzen", style = style, threads = 1)
    for (threads in test_threads(c(2L, 5L))) {
      expect_identical(moran_test(fit, ~ x + y, 0.4, kernel = "parzen", style = style,
                                  threads = threads), one)
    }
  }
})

test_that("moran_test() refuses what it cannot test, naming the argument", {
  d <- moran_points(50, 6)
  expect_error(moran_test(glm(w > 0 ~ z, binomial, d), ~ x + y, 1),
               "`x` must be an lm\\(\\) fit or a numeric vector")
  expect_error(moran_test(d$w, ~ x + y, 1, data = d, style = "C"), "'arg' should be one of")
  expect_error(moran_test(d$w, ~ x + y, -1, data = d), "`cutoff` must be")
  expect_error(moran_test(d$w, d[1:10, c("x", "y")], 1), "`coords`")
  expect_error(moran_test(c(d$w[-1], NA), d[c("x", "y")], 1), "`x` must be a fitted model or a vector of finite residuals")
  expect_error(moran_test(d$w[-2], d[-2, c("x", "y")], 1e-6), "No two observations are neighbours")
  expect_output(print(moran_test(d$w, d[c("x", "y")], 2)), "Moran I test under randomisation")
})
