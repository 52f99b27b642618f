#' Moran's I of residuals, with weights from a kernel at a cutoff
#'
#' `moran_test()` tests for spatial autocorrelation with Moran's I. The
#' weights come from the distances [vcovConley()] measures (planar,
#' great-circle, along a network, or given) through one of its kernels at a
#' cutoff: with the default `kernel = "uniform"`, every other observation
#' within the cutoff is a neighbour of weight 1, the distance band of
#' `spdep::dnearneigh()`. Only pairs within the same period count when
#' `time` is given. The neighbours are found on a grid of cells as wide as
#' the cutoff, never among all \eqn{n^2} pairs, so the test runs in time
#' linear in the number of neighbouring pairs.
#'
#' With \eqn{K} the kernel's weights between distinct observations
#' (\eqn{K_{ii} = 0}), `style = "B"` takes the weights \eqn{w_{ij} =
#' K_{ij}} as they are, `style = "W"` scales each row to sum to 1,
#' \eqn{w_{ij} = K_{ij} / \sum_j K_{ij}}, as spdep's `nb2listw()` styles of
#' the same names do. Then \eqn{I = (n / S_0) \, e'We / e'e} with \eqn{S_0
#' = \sum_{ij} w_{ij}}.
#'
#' **A vector** `x` is centred, \eqn{e = x - \bar x}, and tested as
#' `spdep::moran.test()` tests it: expectation \eqn{-1 / (n - 1)}, variance
#' under randomisation (the default) or under normality (Cliff and Ord 1981).
#'
#' **An `lm` fit**: \eqn{e} are its residuals (weighted residuals for a
#' weighted fit), and expectation and variance are those of Cliff and Ord
#' (1981) for regression residuals, which account for the regressors, as
#' `spdep::lm.morantest()` computes them, with the symmetrised weights
#' \eqn{(W + W') / 2}. Both need the regressors' spatial lags, which come from
#' the same neighbour sums. Other models: pass their residuals as a vector
#' (the test then treats them as data, ignoring the regressors).
#'
#' Observations without neighbours (no other observation of positive
#' weight within the cutoff) have weights 0 and are left out of \eqn{n},
#' as spdep does with `zero.policy = TRUE` (and, for a vector, `adjust.n =
#' TRUE`); their number is returned as `islands`.
#'
#' The sums of each observation run over its neighbours in an order fixed
#' by the data, so the result is identical for every number of threads.
#'
#' @inheritParams vcovConley
#' @param x An `lm` fit, or a numeric vector (then `coords` and `time` give
#'   one value per element, and `data` may hold their columns).
#' @param time For panels: the period of each observation, as for
#'   [vcovConley()] (one value per observation, a column of the data, or a
#'   formula); only pairs within one period are neighbours.
#' @param cutoff The distance beyond which observations are not neighbours,
#'   in the unit of the distances (as in [vcovConley()]; a `units` value is
#'   converted).
#' @param kernel The weight of a pair by its distance, one of the kernels of
#'   [vcovConley()]; `"uniform"` (the default) gives binary weights.
#' @param style `"B"` (binary, or the kernel's weights as they are) or
#'   `"W"` (rows scaled to sum to 1).
#' @param distances The distances between the observations, in place of
#'   `coords`, in any form [vcovConley()] takes them.
#' @param alternative The alternative hypothesis: `"greater"` (positive
#'   autocorrelation, the default, as in spdep), `"less"` or `"two.sided"`.
#' @param randomisation For a vector: the variance under randomisation
#'   (`TRUE`, the default) or under normality.
#' @return An object of class `htest`: `statistic` (the standard deviate
#'   \eqn{z}), `p.value`, `estimate` (Moran's I, its expectation and
#'   variance), `method`, `alternative` and `data.name`, as spdep returns
#'   them; with `n` (observations with neighbours), `islands`, `S0`, the
#'   mean number of `neighbours` (other observations within the cutoff),
#'   `cutoff`, `kernel`, `style`, `unit` and `distance` (the kind of
#'   distance).
#' @references Cliff, A. D. and Ord, J. K. (1981). *Spatial Processes:
#'   Models and Applications*. Pion, London.
#' @family conley
#' @export
#' @examples
#' city <- simulate_city(blocks = 8, n = 600, range = 300, seed = 3)
#' fit <- lm(w ~ z, data = city$obs)
#' moran_test(fit, ~ x + y, cutoff = 300)
#' moran_test(residuals(fit), ~ x + y, cutoff = 300, style = "W", data = city$obs)
moran_test <- function(x, coords = NULL, cutoff, kernel = "uniform", style = c("B", "W"),
                       network = NULL, time = NULL, data = NULL,
                       distance = c("auto", "planar", "great circle"), distances = NULL,
                       alternative = c("greater", "less", "two.sided"), randomisation = TRUE,
                       threads = quorlan_threads()) {
  data_name <- deparse1(substitute(x))
  distance <- match.arg(distance)
  style <- match.arg(style)
  alternative <- match.arg(alternative)
  kernel <- match_kernel(kernel)
  check_flag(randomisation)
  is_vector <- is.numeric(x) && !is.object(x) && is.null(dim(x))
  if (!is_vector && (!inherits(x, "lm") || inherits(x, "glm") || inherits(x, "mlm"))) {
    abort_arg("x", "an lm() fit or a numeric vector (for other models, their residuals)", x)
  }
  located <- located_residuals(x, coords, network, NULL, time, threads, data, distance,
                               distances)
  prep <- located$prep
  cutoff <- check_conley_cutoff(cutoff, prep$unit_name)
  if (is.null(prep$pairs) && is.null(prep$network)) check_distance_scale(prep, cutoff, "cutoff")
  lag <- neighbour_lags(prep, cutoff, match(kernel, conley_kernels))
  test <- if (is_vector) {
    moran_of_vector(located$e, lag, style, randomisation)
  } else {
    moran_of_residuals(x, located$e, located$rows, lag, style)
  }
  z <- (test$I - test$EI) / sqrt(test$VI)
  p <- switch(alternative,
              greater = stats::pnorm(z, lower.tail = FALSE),
              less = stats::pnorm(z),
              two.sided = 2 * stats::pnorm(abs(z), lower.tail = FALSE))
  structure(list(
    statistic = c("Moran I statistic standard deviate" = z), p.value = p,
    estimate = stats::setNames(c(test$I, test$EI, test$VI),
                               c(test$label, "Expectation", "Variance")),
    method = test$method, alternative = alternative,
    data.name = sprintf("%s\nweights: %s kernel at cutoff %s %s (%s distances), style %s",
                        data_name, kernel, format(cutoff), prep$unit_name, prep$distance, style),
    n = test$n, islands = test$islands, S0 = test$S0, neighbours = test$neighbours,
    cutoff = cutoff, kernel = kernel, style = style, unit = prep$unit_name,
    distance = prep$distance),
    class = "htest")
}

# The neighbour sums a style needs, for the weights w_ij = a_i K_ij: the
# row scale `a` (1 for "B"; for "W" each row's reciprocal sum, 0 where a
# row has none), K v and K (a v) for each column of `values`, the weights'
# constants and each observation's count of neighbours. With "B", K (a v)
# is K v itself.
style_lags <- function(lag, style, values) {
  N <- nrow(values)
  k <- ncol(values)
  one <- matrix(1, N, 1)
  if (style == "B") {
    s <- lag(cbind(1, values), one)
    r <- s$sums[, 1]
    a <- rep(1, N)
    kv <- s$sums[, 1 + seq_len(k), drop = FALSE]
    kav <- kv
    ka <- r
    qa <- s$squared_sums[, 1]
  } else {
    r <- lag(one, matrix(0, N, 0))$sums[, 1]
    a <- ifelse(r > 0, 1 / r, 0)
    s <- lag(cbind(values, a, a * values), cbind(1, a))
    kv <- s$sums[, seq_len(k), drop = FALSE]
    ka <- s$sums[, k + 1]
    kav <- s$sums[, k + 1 + seq_len(k), drop = FALSE]
    qa <- s$squared_sums[, 2]
  }
  list(a = a, kv = kv, kav = kav, wc = weight_constants(a, r, s$squared_sums[, 1], qa, ka),
       counts = s$counts)
}

# The constants of the weights w_ij = a_i K_ij: S0, S1 = (1/2) sum (w_ij +
# w_ji)^2 and, from the column sums (K a)_i, S2 = sum (w_i. + w_.i)^2; `r`
# the row sums of K, `q` and `qa` those of K^2 and K^2 a.
weight_constants <- function(a, r, q, qa, ka) {
  if (!any(r > 0)) {
    stop("No two observations are neighbours at this `cutoff` (none within it, or all at weight 0): Moran's I needs some. Raise the cutoff.",
         call. = FALSE)
  }
  list(S0 = sum(a * r), S1 = sum(a^2 * q) + sum(a * qa), S2 = sum((a * r + ka)^2),
       n = sum(r > 0), islands = sum(r <= 0))
}

# Moran's I of a vector with its moments under randomisation or normality
# (Cliff and Ord 1981), as spdep::moran.test() gives them.
moran_of_vector <- function(x, lag, style, randomisation) {
  N <- length(x)
  z <- x - mean(x)
  l <- style_lags(lag, style, cbind(z))
  wc <- l$wc
  n <- wc$n
  I <- (n / wc$S0) * sum(z * l$a * l$kv[, 1]) / sum(z^2)
  EI <- -1 / (n - 1)
  S02 <- wc$S0^2
  VI <- if (randomisation) {
    kurtosis <- N * sum(z^4) / sum(z^2)^2
    (n * (wc$S1 * (n^2 - 3 * n + 3) - n * wc$S2 + 3 * S02) -
       kurtosis * (wc$S1 * (n^2 - n) - 2 * n * wc$S2 + 6 * S02)) /
      ((n - 1) * (n - 2) * (n - 3) * S02) - EI^2
  } else {
    (n^2 * wc$S1 - n * wc$S2 + 3 * S02) / (S02 * (n^2 - 1)) - EI^2
  }
  list(I = I, EI = EI, VI = VI, n = n, islands = wc$islands, S0 = wc$S0,
       neighbours = mean(l$counts), label = "Moran I statistic",
       method = paste("Moran I test under", if (randomisation) "randomisation" else "normality"))
}

# Moran's I of regression residuals with the expectation and variance of
# Cliff and Ord (1981) that account for the regressors, for weights
# symmetrised to U = (W + W') / 2, as spdep::lm.morantest() computes them.
moran_of_residuals <- function(fit, e, rows, lag, style) {
  X <- stats::model.matrix(fit)
  w <- fit_weights(fit, nrow(X))
  if (!all(rows$used)) X <- X[rows$used, , drop = FALSE]
  p <- fit$rank
  pivot <- fit$qr$pivot[seq_len(p)]
  X <- X[, pivot, drop = FALSE]
  if (!is.null(w)) {
    root <- sqrt(w[w != 0])
    e <- root * e
    X <- root * X
  }
  XtXinv <- chol2inv(fit$qr$qr[seq_len(p), seq_len(p), drop = FALSE])
  l <- style_lags(lag, style, cbind(e, X))
  # U X = (a K X + K (a X)) / 2, which with style "B" is K X exactly.
  Z <- (l$a * l$kv[, -1, drop = FALSE] + l$kav[, -1, drop = FALSE]) / 2
  n <- l$wc$n
  S0 <- l$wc$S0
  I <- (n / S0) * sum(e * l$a * l$kv[, 1]) / sum(e^2)
  C1 <- crossprod(X, Z)
  trA <- sum(diag(XtXinv %*% C1))
  EI <- -(n * trA) / ((n - p) * S0)
  C3 <- XtXinv %*% C1
  trA2 <- sum(diag(C3 %*% C3))
  trB <- 4 * sum(diag(XtXinv %*% crossprod(Z)))
  VI <- n^2 / (S0^2 * (n - p) * (n - p + 2)) * (l$wc$S1 + 2 * trA2 - trB - 2 * trA^2 / (n - p))
  list(I = I, EI = EI, VI = VI, n = n, islands = l$wc$islands, S0 = S0,
       neighbours = mean(l$counts), label = "Observed Moran I",
       method = "Global Moran I for regression residuals")
}

# A function giving the sums over each observation's neighbours (the other
# observations of its period within `cutoff`) of w v_j for each column of
# `values` and of w^2 u_j for each column of `squared`, w the weight of
# kernel `code` (its number in conley_kernels) at the pair's distance.
neighbour_lags <- function(prep, cutoff, code) {
  if (is.null(prep$pairs) && is.null(prep$network)) {
    return(function(values, squared) {
      cpp_neighbour_sums(prep$x, prep$y, prep$panel$group, prep$longlat, cutoff, code,
                         values, squared, prep$threads)
    })
  }
  pairs <- if (!is.null(prep$pairs)) prep$pairs else network_pair_table(prep, cutoff)
  n <- length(prep$panel$group)
  weight <- cpp_distance_weights(pairs$d, cutoff, code)
  near <- weight >= 0
  i <- pairs$i[near]
  j <- pairs$j[near]
  weight <- weight[near]
  both_ends <- function(v, w) {
    out <- matrix(0, n, ncol(v))
    if (length(i) && ncol(v)) {
      s <- rowsum(rbind(w * v[j, , drop = FALSE], w * v[i, , drop = FALSE]), c(i, j))
      out[as.integer(rownames(s)), ] <- s
    }
    out
  }
  function(values, squared) {
    list(sums = both_ends(values, weight), squared_sums = both_ends(squared, weight^2),
         counts = tabulate(c(i, j), n))
  }
}

# The unordered pairs of observations within `cutoff` along the network
# (i < j, the shorter way round, same period only), as the pairs of given
# distances are held.
network_pair_table <- function(prep, cutoff) {
  at <- cbind(prep$x, prep$y)
  found <- network_pairs(prep$network, at, at, cutoff = cutoff, progress = FALSE,
                         threads = prep$threads)
  a <- as.integer(found$from)
  b <- as.integer(found$to)
  d <- as.numeric(found$distance)
  i <- pmin(a, b)
  j <- pmax(a, b)
  keep <- i < j & prep$panel$group[i] == prep$panel$group[j]
  i <- i[keep]
  j <- j[keep]
  d <- d[keep]
  o <- order(i, j, d)
  first <- !duplicated((i[o] - 1) * length(prep$panel$group) + j[o])
  o <- o[first]
  list(i = i[o], j = j[o], d = d[o])
}
