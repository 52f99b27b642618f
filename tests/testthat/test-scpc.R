# SCPC inference against a dense reference written from the papers'
# formulas: full eigen decompositions, Imhof's integral by adaptive
# quadrature, the grid of correlation strengths by brute force.

# Imhof (1961): P(sum lambda_i chi^2_1 > 0), which no positive scale of
# the weights changes.
ref_imhof <- function(lambda) {
  lambda <- lambda / max(abs(lambda))
  f <- function(u) {
    vapply(u, function(v) {
      sin(sum(atan(lambda * v)) / 2) / (v * prod((1 + lambda^2 * v^2)^(1 / 4)))
    }, 0)
  }
  # In pieces at the weights' scales, where the integrand changes shape.
  cuts <- c(0, 1 / max(abs(lambda)), 1 / min(abs(lambda)), Inf)
  pieces <- vapply(1:3, function(i) {
    stats::integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-11, abs.tol = 1e-14,
                     subdivisions = 2000L)$value
  }, 0)
  0.5 + sum(pieces) / pi
}

# P(|tau| > cv) for Z ~ N(0, Omega), tau = sqrt(q) Z_0 / ||Z_1..q||.
ref_rejection <- function(omega, q, cv) {
  l <- t(chol(omega))
  ref_imhof(eigen(t(l) %*% diag(c(q, rep(-cv^2, q))) %*% l, symmetric = TRUE)$values)
}

ref_cv <- function(omegas, q, alpha, tol = 1e-9) {
  f <- function(cv) max(vapply(omegas, ref_rejection, 0, q = q, cv = cv)) - alpha
  stats::uniroot(f, c(qt(1 - alpha / 2, q) * 0.9, 40), tol = tol)$root
}

# The whole method for locations (x, y) and influence rows psi (n x k), with
# regressor weights a (n x k) for the conditional values, or NULL.
ref_scpc <- function(x, y, longlat, beta, psi, a = NULL, avc = 0.03, level = 0.95,
                     q_max = 20, all_q = TRUE) {
  n <- length(x)
  d <- if (longlat) {
    p <- y * pi / 180
    h <- sin(outer(y, y, "-") * pi / 360)^2 +
      outer(cos(p), cos(p)) * sin(outer(x, x, "-") * pi / 360)^2
    2 * asin(sqrt(pmin(h, 1))) / pi
  } else {
    sqrt(outer(x, x, "-")^2 + outer(y, y, "-")^2)
  }
  off <- row(d) != col(d)
  avg <- function(c) mean(exp(-c * d[off]))
  c0 <- exp(uniroot(function(lc) avg(exp(lc)) - avc, c(-30, 30), tol = 1e-13)$root)
  grid <- c0
  while (avg(grid[length(grid)]) > 1e-5) grid <- c(grid, c0 * 1.2^length(grid))
  m <- diag(n) - 1 / n
  v <- eigen(m %*% exp(-c0 * d) %*% m, symmetric = TRUE)$vectors[, 1:q_max]
  w <- cbind(1 / sqrt(n), v)
  omegas <- function(w) lapply(grid, function(c) t(w) %*% exp(-c * d) %*% w)
  om <- omegas(w)
  alpha <- 1 - level
  block <- function(o, q) o[1:(q + 1), 1:(q + 1)]
  kappa <- function(q) sqrt(2 / q) * exp(lgamma((q + 1) / 2) - lgamma(q / 2))
  qs <- if (all_q) 1:q_max else NULL
  cvs <- vapply(qs, function(q) ref_cv(lapply(om, block, q = q), q, alpha, tol = 1e-7), 0)
  q <- if (all_q) which.min(cvs * kappa(qs)) else NA
  list(c0 = c0, grid = grid, w = w, omegas = om, q = q, d = d,
       result = function(q) {
         cv <- ref_cv(lapply(om, block, q = q), q, alpha)
         wq <- w[, 1:(q + 1)]
         lapply(seq_len(ncol(psi)), function(j) {
           z <- drop(t(wq) %*% (beta[j] + n * psi[, j]))
           se <- sqrt(sum(z[-1]^2)) / sqrt(q * n)
           tau <- sqrt(q) * z[1] / sqrt(sum(z[-1]^2))
           cvj <- cv
           p <- max(vapply(om, function(o) ref_rejection(block(o, q), q, abs(tau)), 0))
           if (!is.null(a)) {
             oa <- omegas(a[, j] * wq)
             cvj <- max(cv, ref_cv(oa, q, alpha))
             p <- max(p, vapply(oa, ref_rejection, 0, q = q, cv = abs(tau)))
           }
           c(se = se, tau = tau, cv = cvj, p = p, cv0 = cv)
         })
       })
}

scpc_data <- function(n, seed, longlat) {
  set.seed(seed)
  d <- if (longlat) data.frame(lon = runif(n, -120, -70), lat = runif(n, 25, 49)) else
    data.frame(x = runif(n, 0, 50), y = runif(n, 0, 30))
  u <- d[[1]] / 7
  d$z <- sin(u) + rnorm(n)
  d$w <- 0.3 * d$z + cos(d[[2]] / 3) + rnorm(n)
  d
}

expect_scpc_equal <- function(s, ref, q) {
  r <- do.call(rbind, ref$result(q))
  t <- s$coefficients
  expect_equal(t$std_error, unname(r[, "se"]), tolerance = 1e-8)
  expect_equal(t$statistic, unname(r[, "tau"]), tolerance = 1e-8)
  expect_equal(t$cv, unname(r[, "cv"]), tolerance = 1e-7)
  expect_equal(t$p_value, unname(r[, "p"]), tolerance = 1e-7)
  expect_equal(t$conf_low, t$estimate - unname(r[, "cv"] * r[, "se"]), tolerance = 1e-7)
  expect_equal(s$cv, unname(r[1, "cv0"]), tolerance = 1e-7)
}

test_that("planar SCPC equals the dense reference: c0, q, cv, standard errors, p-values", {
  d <- scpc_data(150, 1, FALSE)
  fit <- lm(w ~ z, d)
  s <- scpc(fit, ~ x + y, conditional = FALSE)
  psi <- sandwich::estfun(fit) %*% sandwich::bread(fit) / nobs(fit)
  ref <- ref_scpc(d$x, d$y, FALSE, coef(fit), psi)
  expect_equal(s$c0, ref$c0, tolerance = 1e-9)
  expect_identical(s$q, ref$q)
  expect_scpc_equal(s, ref, s$q)
  expect_false(s$conditional)
  expect_identical(s$coefficients$term, c("(Intercept)", "z"))
})

test_that("great-circle and conditional SCPC equal the dense reference", {
  d <- scpc_data(140, 2, TRUE)
  fit <- lm(w ~ z, d)
  s <- scpc(fit, ~ lon + lat)
  expect_true(s$conditional)
  b <- sandwich::bread(fit) / nobs(fit)
  psi <- sandwich::estfun(fit) %*% b
  a <- model.matrix(fit) %*% b
  ref <- ref_scpc(d$lon, d$lat, TRUE, coef(fit), psi, a, all_q = FALSE)
  expect_equal(s$c0, ref$c0, tolerance = 1e-9)
  expect_scpc_equal(s, ref, s$q)
  # The conditional values are never below the unconditional one.
  expect_true(all(s$coefficients$cv >= s$cv))
})

test_that("clusters sum the pseudo-observations at one location per cluster", {
  set.seed(3)
  sites <- data.frame(lon = runif(60, 5, 15), lat = runif(60, 44, 50))
  d <- sites[rep(1:60, each = 3), ]
  d$id <- rep(1:60, each = 3)
  d$z <- rnorm(180) + sin(d$lon)
  d$w <- 0.2 * d$z + rnorm(180) + cos(d$lat)
  fit <- lm(w ~ z, d)
  s <- scpc(fit, ~ lon + lat, cluster = ~ id, conditional = FALSE)
  expect_identical(c(s$n, s$nobs), c(60L, 180L))
  psi <- rowsum(sandwich::estfun(fit) %*% sandwich::bread(fit) / 180, d$id)
  ref <- ref_scpc(sites$lon, sites$lat, TRUE, coef(fit), psi, all_q = FALSE)
  expect_scpc_equal(s, ref, s$q)
  moved <- d
  moved$lon[2] <- moved$lon[2] + 0.1
  expect_error(scpc(lm(w ~ z, moved), ~ lon + lat, cluster = ~ id),
               "`cluster` must group observations at one location: observation 2")
})

test_that("SCPC does not depend on where the plane or the sphere is turned", {
  d <- scpc_data(100, 4, FALSE)
  fit <- lm(w ~ z, d)
  base <- scpc(fit, ~ x + y)$coefficients
  turn <- pi / 5
  moved <- cbind(x = 1000 + cos(turn) * d$x - sin(turn) * d$y,
                 y = -50 + sin(turn) * d$x + cos(turn) * d$y)
  expect_equal(scpc(fit, moved)$coefficients, base, tolerance = 1e-7)
  g <- scpc_data(100, 5, TRUE)
  gfit <- lm(w ~ z, g)
  east <- cbind(lon = g$lon + 137, lat = g$lat)
  expect_equal(scpc(gfit, east)$coefficients, scpc(gfit, ~ lon + lat)$coefficients,
               tolerance = 1e-7)
})

test_that("the rejection probabilities are exact Gaussian probabilities", {
  # Independent components: tau is Student's t with q degrees of freedom.
  for (q in c(1, 4, 12)) {
    expect_equal(quorlan:::scpc_rejection(list(diag(q + 1)), q, 2.1), 2 * pt(-2.1, q),
                 tolerance = 1e-12)
  }
  set.seed(6)
  a <- matrix(rnorm(36), 6)
  omega <- crossprod(a) + diag(6) * 0.1
  expect_equal(quorlan:::scpc_rejection(list(omega), 5, 1.7), ref_rejection(omega, 5, 1.7),
               tolerance = 1e-9)
})

test_that("scpc() checks its arguments and reads as R users expect", {
  d <- scpc_data(60, 7, FALSE)
  fit <- lm(w ~ z, d)
  expect_error(scpc(fit, ~ x + y, avc = 1), "`avc`")
  expect_error(scpc(fit, ~ x + y, level = 95), "`level`")
  expect_error(scpc(fit, ~ x + y, conditional = NA), "`conditional`")
  expect_error(scpc(fit, ~ x + y, method = "approximate"), "approximate method")
  expect_error(scpc(fit, cbind(x = rep(1, 60), y = 1)), "distance 0")
  s <- scpc(fit, ~ x + y)
  expect_identical(names(coef(s)), c("(Intercept)", "z"))
  expect_identical(dim(confint(s)), c(2L, 2L))
  expect_identical(colnames(confint(s)), c("2.5 %", "97.5 %"))
  expect_error(confint(s, level = 0.9), "level `scpc\\(\\)` was given")
  expect_identical(names(generics::tidy(s)),
                   c("term", "estimate", "std.error", "statistic", "p.value", "conf.low",
                     "conf.high"))
  expect_identical(nrow(generics::glance(s)), 1L)
  expect_output(print(s), "SCPC inference \\(planar distances, 60 locations\\): q = ")
})

test_that("fixest fits give the lm fit's SCPC, conditional where the demeaned design is kept", {
  skip_if_not_installed("fixest")
  d <- scpc_data(120, 8, TRUE)
  base <- scpc(lm(w ~ z, d), ~ lon + lat)
  kept <- scpc(fixest::feols(w ~ z, d, demeaned = TRUE, notes = FALSE), ~ lon + lat)
  expect_true(kept$conditional)
  expect_equal(kept$coefficients, base$coefficients, tolerance = 1e-8)
  plain <- scpc(fixest::feols(w ~ z, d, notes = FALSE), ~ lon + lat)
  expect_false(plain$conditional)
  expect_equal(plain$coefficients$std_error, base$coefficients$std_error, tolerance = 1e-8)
  # Poisson fits have no regressor by which the errors reach the scores.
  d$count <- rpois(120, exp(0.2 * d$z))
  expect_false(scpc(fixest::fepois(count ~ z, d, notes = FALSE), ~ lon + lat)$conditional)
})
