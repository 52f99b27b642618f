# Spatial correlation principal components (SCPC) inference, after Müller
# and Watson (2022, 2023): t-statistics whose denominators come from the
# leading principal components of a worst-case spatial correlation, with
# critical values that control size over a range of correlation strengths.

#' SCPC inference for fitted models
#'
#' `scpc()` tests each coefficient of a fitted model with the spatial
#' correlation principal components (SCPC) method of Müller and Watson
#' (2022): a t-statistic whose standard error averages the squared
#' projections of the coefficient's pseudo-observations on the \eqn{q}
#' leading principal components of a benchmark spatial correlation, with a
#' critical value that keeps the test's size at most `1 - level` for every
#' correlation of that family up to the benchmark's strength. Unlike Conley
#' standard errors it needs no cutoff, and it stays valid under strong
#' spatial correlation, where kernel estimators reject too often.
#'
#' **The method.** Each observation \eqn{l} gives the pseudo-observation
#' \eqn{y_l = \hat\beta_j + n \psi_{lj}}, where \eqn{\psi_l} is its
#' influence on the estimate (bread times score, as [vcovConley()] builds
#' the sandwich), so that \eqn{\bar y = \hat\beta_j}. The benchmark
#' correlation between locations \eqn{l} and \eqn{k} is
#' \eqn{\exp(-c\, d_{lk})}, with \eqn{d} the planar distance or the
#' great-circle angle divided by \eqn{\pi}; \eqn{c_0} makes the average
#' correlation over pairs of locations equal to `avc`. With \eqn{W = [1 /
#' \sqrt n, v_1, \dots, v_q]}, the \eqn{v} the leading eigenvectors of the
#' demeaned benchmark \eqn{M \Sigma(c_0) M}, the statistic is \eqn{\tau =
#' \sqrt q\, W_1^\top y / \| W_{2..q+1}^\top y \|} and the standard error
#' \eqn{\| W_{2..q+1}^\top y \| / \sqrt{q n}}. The critical value is the
#' smallest whose Gaussian rejection probability is at most `1 - level`
#' for every \eqn{c} on the grid \eqn{c_0 1.2^i} up to an average
#' correlation of \eqn{10^{-5}}, each probability computed exactly (Imhof's
#' integral of a quadratic form in normal variables). \eqn{q} is the one of
#' \eqn{1, \dots, 20} that gives the shortest expected interval under
#' independence. The p-value is the largest rejection probability over the
#' grid at the observed statistic.
#'
#' **Conditional critical values.** The correlation of a regression's
#' scores is that of its errors times the regressor: `conditional = TRUE`
#' (Müller and Watson 2023) also computes, for each coefficient, the
#' critical value under the benchmark correlation of the errors scaled by
#' the coefficient's partialled-out regressor, and reports the larger of
#' the two (and the larger p-value). It applies to linear fits (`lm()`
#' without aliased coefficients, and fixest's `feols()` fitted with
#' `demeaned = TRUE`); for other fits the result says that it did not.
#'
#' **Clusters and panels.** With `cluster`, the pseudo-observations of one
#' cluster are summed, and the cluster is one location: its observations
#' must share their coordinates (a panel's unit observed over years at one
#' place, say). SCPC then treats clusters as the independent units, with
#' correlation between clusters by their distance.
#'
#' **Size of the problem.** The exact computation holds the matrix of
#' pairwise correlations of the locations (or clusters): it serves up to
#' 4,500 of them (about 160 MB per matrix). Beyond that `method = "auto"`
#' stops with a message; an approximation linear in the number of locations
#' is planned.
#'
#' @inheritParams vcovConley
#' @param x A fitted model, as for [vcovConley()].
#' @param coords The locations of the observations, as for [vcovConley()].
#' @param cluster Clusters (panel units, villages) whose pseudo-observations
#'   are summed, each at one location: one value per observation, a column
#'   of the data or a formula.
#' @param avc The average pairwise correlation of the benchmark, in (0, 1):
#'   Müller and Watson's default 0.03. Larger values protect against
#'   stronger correlation and give longer intervals.
#' @param level The confidence level of the intervals; tests have size
#'   `1 - level`.
#' @param conditional Whether to compute the conditional critical values
#'   of linear fits too, and report the larger (see **Conditional critical
#'   values**).
#' @param method `"exact"` or `"approximate"`; `"auto"` takes the exact
#'   computation where it serves. Only the exact one exists in this version.
#' @param threads Threads for the sums over pairs of locations: by default
#'   [quorlan_threads()]. The result is identical for every number of
#'   threads.
#' @return An object of class `scpc`: a list with `coefficients`, a data
#'   frame with columns `term`, `estimate`, `std_error`, `statistic`,
#'   `p_value`, `cv` (each coefficient's critical value), `conf_low` and
#'   `conf_high`; `q`, `cv` (the unconditional critical value), `c0`,
#'   `avc`, `level`, `n` (locations or clusters), `nobs`, `conditional`
#'   (whether conditional values were computed), `distance` and `method`.
#'   `coef()` and `confint()` read it; `tidy()` and `glance()` (generics)
#'   give its tables.
#' @references Müller, U. K. and Watson, M. W. (2022). Spatial correlation
#'   robust inference. Econometrica, 90(6), 2901-2935.
#'
#'   Müller, U. K. and Watson, M. W. (2023). Spatial correlation robust
#'   inference in linear regression and panel models. Journal of Business
#'   & Economic Statistics, 41(4), 1050-1064.
#'
#'   Imhof, J. P. (1961). Computing the distribution of quadratic forms in
#'   normal variables. Biometrika, 48(3/4), 419-426.
#' @family conley
#' @export
#' @examples
#' set.seed(1)
#' d <- data.frame(lon = runif(300, 10, 14), lat = runif(300, 45, 48))
#' d$z <- sin(2 * d$lon) + rnorm(300)
#' d$w <- 0.3 * d$z + cos(3 * d$lat) + rnorm(300)
#' fit <- lm(w ~ z, data = d)
#' s <- scpc(fit, ~ lon + lat)
#' s
#' confint(s)
scpc <- function(x, coords = NULL, data = NULL, cluster = NULL,
                 distance = c("auto", "planar", "great circle"), avc = 0.03, level = 0.95,
                 conditional = TRUE, method = c("auto", "exact", "approximate"),
                 threads = quorlan_threads()) {
  distance <- match.arg(distance)
  method <- match.arg(method)
  check_fraction(avc, "avc")
  check_fraction(level, "level")
  check_flag(conditional)
  prep <- conley_setup(x, coords, NULL, NULL, NULL, 0, threads, data, distance, FALSE, 1e6,
                       cluster = cluster, lattice = FALSE)
  influence <- prep$scores %*% prep$bread / prep$bread_scale
  colnames(influence) <- colnames(prep$scores)
  regressor <- if (conditional) scpc_regressor_weights(x, prep) else NULL
  units <- scpc_units(prep, influence, regressor)
  n <- nrow(units$influence)
  if (n < 3) stop("SCPC needs at least 3 locations (or clusters).", call. = FALSE)
  if (method == "approximate" || n > scpc_exact_limit) {
    stop(sprintf("SCPC for %s locations (or clusters) needs the approximate method, which this version does not have: the exact computation serves up to %s. Clusters of nearby observations (`cluster`) reduce the locations.",
                 format(n, big.mark = ","), format(scpc_exact_limit, big.mark = ",")),
         call. = FALSE)
  }
  threads <- prep$threads
  d <- cpp_scpc_distances(units$x, units$y, prep$longlat, threads)
  shared <- scpc_shared(d)
  c0 <- scpc_c0(d, avc, shared, threads)
  grid <- scpc_grid(d, c0, shared, threads)
  q_max <- min(scpc_q_max, n - 2)
  w <- cbind(1 / sqrt(n), scpc_components(d, c0, q_max))
  omegas <- scpc_omegas(d, grid, w, threads)
  alpha <- 1 - level
  choice <- scpc_choose_q(omegas, q_max, alpha)
  q <- choice$q
  wq <- w[, seq_len(q + 1), drop = FALSE]
  blocks <- scpc_blocks(omegas, seq_len(q + 1))
  estimate <- unname(stats::coef(x)[colnames(influence)])
  # The conditional values' sums for every coefficient in one pass.
  scaled <- if (!is.null(units$regressor)) {
    k <- ncol(influence)
    all <- scpc_omegas(d, grid, do.call(cbind, lapply(seq_len(k), function(j) units$regressor[, j] * wq)),
                       threads)
    lapply(seq_len(k), function(j) {
      scpc_blocks(all, (j - 1) * (q + 1) + seq_len(q + 1))
    })
  }
  rows <- lapply(seq_len(ncol(influence)), function(j) {
    y <- estimate[j] + n * units$influence[, j]
    z <- drop(crossprod(wq, y))
    spread <- sqrt(sum(z[-1]^2))
    tau <- sqrt(q) * z[1] / spread
    cv <- choice$cv
    p <- scpc_p_value(blocks, q, abs(tau))
    if (!is.null(scaled)) {
      cv <- max(cv, scpc_cv(scaled[[j]], q, alpha))
      p <- max(p, scpc_p_value(scaled[[j]], q, abs(tau)))
    }
    se <- spread / (sqrt(q) * sqrt(n))
    data.frame(term = colnames(influence)[j], estimate = estimate[j], std_error = se,
               statistic = tau, p_value = p, cv = cv, conf_low = estimate[j] - cv * se,
               conf_high = estimate[j] + cv * se)
  })
  structure(list(coefficients = do.call(rbind, rows), q = q, cv = choice$cv, c0 = c0,
                 avc = avc, level = level, n = n, nobs = nrow(prep$scores),
                 conditional = !is.null(units$regressor), distance = prep$distance,
                 method = "exact"),
            class = "scpc")
}

# The exact computation's largest problem, and the most principal
# components tried.
scpc_exact_limit <- 4500
scpc_q_max <- 20

check_fraction <- function(v, arg) {
  ok <- is.numeric(v) && !is.object(v) && length(v) == 1 && !is.na(v) && v > 0 && v < 1
  if (!ok) abort_arg(arg, "a single number strictly between 0 and 1", v)
}

# Locations, influence and regressor weights per unit of SCPC: each
# observation, or each cluster (its rows summed, at its one location).
scpc_units <- function(prep, influence, regressor) {
  if (is.null(prep$cluster)) {
    return(list(x = prep$x, y = prep$y, influence = influence, regressor = regressor))
  }
  id <- prep$cluster
  first <- !duplicated(id)
  at <- match(id, id)
  moved <- which(prep$x != prep$x[at] | prep$y != prep$y[at])
  if (length(moved)) {
    stop(sprintf("`cluster` must group observations at one location: observation %d lies elsewhere than the first of its cluster.",
                 moved[1]), call. = FALSE)
  }
  list(x = prep$x[first], y = prep$y[first],
       influence = rowsum(influence, id, reorder = FALSE),
       regressor = if (!is.null(regressor)) rowsum(regressor, id, reorder = FALSE))
}

# For linear fits, each observation's influence divided by its residual:
# the coefficient's partialled-out regressor, by which the errors'
# correlation reaches the scores. NULL for other fits.
scpc_regressor_weights <- function(x, prep) {
  design <- if (plain_lm(x) && !anyNA(x$coefficients)) {
    m <- stats::model.matrix(x)
    if (!is.null(x$weights)) m <- m * x$weights
    m[x$weights %||% rep(1, nrow(m)) > 0, , drop = FALSE]
  } else if (inherits(x, "fixest") && identical(x$method, "feols") &&
             !is.null(x$X_demeaned)) {
    m <- x$X_demeaned
    if (!is.null(x$weights)) m <- m * x$weights
    m
  }
  if (is.null(design) || nrow(design) != nrow(prep$scores) ||
      ncol(design) != ncol(prep$scores)) {
    return(NULL)
  }
  design %*% prep$bread / prep$bread_scale
}

# The share of pairs of locations at distance 0, whose correlation is 1 at
# every strength.
scpc_shared <- function(d) {
  n <- nrow(d)
  (sum(d == 0) - n) / (n * (n - 1))
}

# The mean correlation over pairs of locations, and its slope in c, at
# each of the strengths `cs`.
scpc_means <- function(d, cs, threads) cpp_scpc_sums(d, matrix(0, nrow(d), 0), cs, threads)

# c0: the benchmark whose average correlation is `avc`, by Newton steps on
# log c for log(mean) (nearly linear in log c), kept within a bracket.
scpc_c0 <- function(d, avc, shared, threads) {
  if (shared >= avc) {
    stop(sprintf("%s of the pairs of locations are at distance 0, at least `avc` = %s: no benchmark has that average correlation. Raise `avc` or sum co-located observations with `cluster`.",
                 format(shared, digits = 3), format(avc)), call. = FALSE)
  }
  at <- function(lc) {
    s <- scpc_means(d, exp(lc), threads)
    list(g = log(s$mean) - log(avc), dg = exp(lc) * s$slope / s$mean)
  }
  # exp(-c d) = avc at the mean distance: near c0 where distances spread
  # little.
  lc <- log(-log(avc) * (nrow(d) - 1) / (nrow(d) * mean(d)))
  lo <- -Inf
  hi <- Inf
  for (step in 1:100) {
    v <- at(lc)
    if (v$g > 0) lo <- lc else hi <- lc
    if (abs(v$g) < 1e-13) break
    next_lc <- lc - v$g / v$dg
    if (!is.finite(next_lc) || next_lc <= lo || next_lc >= hi) {
      next_lc <- if (is.finite(lo) && is.finite(hi)) (lo + hi) / 2 else lc + if (v$g > 0) 2 else -2
    }
    if (abs(next_lc - lc) < 1e-14 * max(1, abs(lc))) break
    lc <- next_lc
  }
  exp(lc)
}

# The grid of correlation strengths c0 * 1.2^i, up to the first whose
# average correlation is at most 1e-5 (or the floor that locations at
# distance 0 hold it at), by bisection over i: the mean falls with c.
scpc_grid <- function(d, c0, shared, threads) {
  bound <- max(1e-5, shared * (1 + 1e-6))
  above <- function(i) scpc_means(d, c0 * 1.2^i, threads)$mean > bound
  lo <- 0
  hi <- 16
  while (hi < 200 && above(hi)) {
    lo <- hi
    hi <- min(2 * hi, 200)
  }
  while (hi - lo > 1) {
    mid <- (lo + hi) %/% 2
    if (above(mid)) lo <- mid else hi <- mid
  }
  c0 * 1.2^(0:hi)
}

# The q leading eigenvectors of the demeaned benchmark M Sigma(c0) M, by
# Lanczos iterations (RSpectra) where it is installed and the problem is
# large, otherwise a full decomposition.
scpc_components <- function(d, c0, q) {
  s <- exp(-c0 * d)
  if (nrow(s) > 3 * q + 10 && requireNamespace("RSpectra", quietly = TRUE)) {
    centred <- function(v, args) {
      u <- s %*% (v - mean(v))
      u - mean(u)
    }
    e <- RSpectra::eigs_sym(centred, k = q, n = nrow(s), which = "LA",
                            opts = list(tol = 1e-13, maxitr = 5000))
    return(e$vectors[, order(e$values, decreasing = TRUE), drop = FALSE])
  }
  r <- rowMeans(s)
  s <- s - outer(r, r, "+") + mean(r)
  eigen(s, symmetric = TRUE)$vectors[, seq_len(q), drop = FALSE]
}

# The rows and columns `at` of each of the matrices `omegas`.
scpc_blocks <- function(omegas, at) lapply(omegas, function(o) o[at, at, drop = FALSE])

# W' Sigma(c) W for each c of the grid, in one pass over the pairs.
scpc_omegas <- function(d, grid, w, threads) {
  lapply(cpp_scpc_sums(d, w, grid, threads)$omega, function(o) (o + t(o)) / 2)
}

# The probability that q Z_0^2 > cv^2 (Z_1^2 + ... + Z_q^2) for Z ~ N(0,
# Omega), for each Omega of `blocks`: the quadratic form Z' A Z, A =
# diag(q, -cv^2, ...), is a weighted sum of chi-squares with the
# eigenvalues of R A R' (Omega = R'R, Z = R' xi) as weights, and Imhof's integral
# gives P(Z' A Z > 0). In s = log(u) the integrand is analytic in a strip
# of half-width pi / 2 and decays at both ends, so the trapezoidal rule
# with step 0.2 is exact to about 1e-13 (its error falls like
# exp(-pi^2 / 0.2)); the range covers every weight's scale with margins
# where the integrand is below 1e-14.
scpc_rejection <- function(blocks, q, cv) {
  a <- c(q, rep(-cv^2, q))
  lambda <- t(vapply(blocks, function(o) {
    r <- chol(o)
    eigen(r %*% (a * t(r)), symmetric = TRUE, only.values = TRUE)$values
  }, numeric(q + 1)))
  if (length(blocks) == 1) lambda <- matrix(lambda, 1)
  size <- abs(lambda)
  s <- seq(-log(max(size)) - 33, -log(min(size)) + 33, by = 0.2)
  u <- exp(s)
  theta <- 0
  log_rho <- 0
  for (i in seq_len(q + 1)) {
    lu <- outer(lambda[, i], u)
    theta <- theta + atan(lu) / 2
    log_rho <- log_rho + log1p(lu^2) / 4
  }
  0.5 + 0.2 * rowSums(sin(theta) * exp(-log_rho)) / pi
}

# The smallest critical value whose rejection probability is at most alpha
# for every block.
scpc_cv <- function(blocks, q, alpha) {
  excess <- function(cv) max(scpc_rejection(blocks, q, cv)) - alpha
  lo <- stats::qt(1 - alpha / 2, q)
  while (excess(lo) < 0) lo <- lo / 2
  hi <- lo * 2
  while (excess(hi) > 0) hi <- hi * 2
  stats::uniroot(excess, c(lo, hi), tol = 1e-10)$root
}

scpc_p_value <- function(blocks, q, tau) {
  min(1, max(scpc_rejection(blocks, q, tau)))
}

# The q whose critical value gives the shortest expected interval under
# independence: cv(q) times E[sqrt(chi^2_q / q)].
scpc_choose_q <- function(omegas, q_max, alpha) {
  cvs <- vapply(seq_len(q_max), function(q) {
    scpc_cv(scpc_blocks(omegas, seq_len(q + 1)), q, alpha)
  }, 0)
  q <- seq_len(q_max)
  length <- cvs * exp(0.5 * log(2 / q) + lgamma((q + 1) / 2) - lgamma(q / 2))
  best <- which.min(length)
  list(q = best, cv = cvs[best])
}

#' @export
print.scpc <- function(x, ...) {
  cat(sprintf("SCPC inference (%s distances, %s locations%s): q = %d, cv = %s, avc = %s, level %s%s\n",
              x$distance, format(x$n, big.mark = ","),
              if (x$n != x$nobs) sprintf(" of %s observations", format(x$nobs, big.mark = ",")) else "",
              x$q, format(x$cv, digits = 4), format(x$avc), format(x$level),
              if (x$conditional) ", conditional critical values" else ""))
  table <- x$coefficients
  rownames(table) <- table$term
  print(table[-1], digits = 4, ...)
  invisible(x)
}

#' @export
coef.scpc <- function(object, ...) {
  stats::setNames(object$coefficients$estimate, object$coefficients$term)
}

#' @export
confint.scpc <- function(object, parm, level = NULL, ...) {
  if (!is.null(level) && !isTRUE(all.equal(level, object$level))) {
    stop(sprintf("The intervals are at the level `scpc()` was given (%s): call `scpc(level = %s)` for others.",
                 format(object$level), format(level)), call. = FALSE)
  }
  t <- object$coefficients
  out <- cbind(t$conf_low, t$conf_high)
  pct <- paste(format(100 * c(1 - object$level, 1 + object$level) / 2, trim = TRUE), "%")
  dimnames(out) <- list(t$term, pct)
  if (!missing(parm)) out <- out[parm, , drop = FALSE]
  out
}

#' Tidy SCPC results
#'
#' `tidy()` gives the coefficient table of [scpc()], `glance()` one row of
#' its settings (q, critical value, c0, avc, level, locations,
#' observations), as the generics package defines them.
#' @param x An `scpc` object.
#' @param conf.int,conf.level As in the broom convention: the intervals
#'   are those of the level `scpc()` was given.
#' @param ... Unused.
#' @name scpc_tidiers
#' @exportS3Method generics::tidy
tidy.scpc <- function(x, conf.int = TRUE, conf.level = x$level, ...) {
  if (!isTRUE(all.equal(conf.level, x$level))) {
    stop(sprintf("The intervals are at the level `scpc()` was given (%s).", format(x$level)),
         call. = FALSE)
  }
  t <- x$coefficients
  out <- data.frame(term = t$term, estimate = t$estimate, std.error = t$std_error,
                    statistic = t$statistic, p.value = t$p_value)
  if (conf.int) {
    out$conf.low <- t$conf_low
    out$conf.high <- t$conf_high
  }
  out
}

#' @rdname scpc_tidiers
#' @exportS3Method generics::glance
glance.scpc <- function(x, ...) {
  data.frame(q = x$q, cv = x$cv, c0 = x$c0, avc = x$avc, level = x$level, n = x$n,
             nobs = x$nobs, conditional = x$conditional, distance = x$distance,
             method = x$method)
}
