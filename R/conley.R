#' Conley (spatial HAC) covariance for fitted models
#'
#' `vcov_conley()` estimates the covariance of a model's coefficients
#' allowing for correlation between observations that lie close to each
#' other, with Bartlett weights `1 - d / cutoff` that fall linearly to zero
#' at the cutoff distance. Distances are planar, or measured along a road
#' network when `network` is given. `conley_profile()` evaluates the standard
#' errors over several cutoffs at once.
#'
#' The estimate is the sandwich
#' \deqn{V = \frac{1}{n} B \, M \, B, \qquad M = \frac{1}{n} \sum_j \sum_i w(d_{ij}) \, s_j s_i^\top,}{V = B M B / n, M = sum_j sum_i w(d_ij) s_j s_i' / n,}
#' where \eqn{s_i} are the model's estimating-function contributions
#' ([sandwich::estfun()]), \eqn{B} is [sandwich::bread()] and \eqn{n} the
#' number of observations: the scaling of [sandwich::sandwich()], so that a
#' cutoff at which no two observations are neighbours gives exactly the
#' heteroskedasticity-robust `HC0` covariance of [sandwich::vcovHC()]. For a
#' linear model this is \eqn{(X^\top X)^{-1} \, (\sum_j \sum_i w_{ij}
#' \hat u_j \hat u_i x_j x_i^\top) \, (X^\top X)^{-1}}{(X'X)^-1 (sum w_ij u_j
#' u_i x_j x_i') (X'X)^-1}, the estimator of Conley (1999) without a
#' small-sample factor; `type = "HC1"` multiplies it by \eqn{n / (n - k)}.
#' Each observation is its own neighbour with weight 1. The result is made
#' exactly symmetric.
#'
#' Along a network, each observation is snapped onto the nearest line of the
#' network ([snap_to_lines()]): it lies on that edge, at known distances from
#' the edge's two end nodes, and its straight-line distance to the road (the
#' access distance) is added once for each observation of a pair. The
#' distance between two observations is the shortest route from an end of
#' one edge to an end of the other plus both offsets and access distances;
#' two observations on the same edge may also be joined along the edge
#' directly.
#'
#' Observations that the model dropped for missing values are dropped from
#' `coords` as well, following the model's `na.action`; `coords` may also
#' hold only the rows used in the fit.
#'
#' @param model A fitted model with [sandwich::estfun()] and
#'   [sandwich::bread()] methods, such as an `lm` or `glm` fit.
#' @param coords The location of each observation: an sf POINT object, a
#'   two-column matrix or a data frame with columns `x` and `y`, with one row
#'   per row of the model's data (or per observation used in the fit).
#' @param cutoff The distance at which the weights reach zero, a positive
#'   number in the units of the coordinates (or of the network's lengths).
#' @param network `NULL` for planar distances, or a network built by
#'   [network_from_lines()] for distances along it.
#' @param type `"HC0"` (no small-sample factor) or `"HC1"`.
#' @return `vcov_conley()`: the covariance matrix, with the coefficient
#'   names; use it with `lmtest::coeftest(model, vcov. = V)` or take
#'   `sqrt(diag(V))`.
#' @references Conley, T. G. (1999). GMM estimation with cross sectional
#'   dependence. Journal of Econometrics, 92(1), 1-45.
#' @family conley
#' @export
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(200, 0, 10), y = runif(200, 0, 10))
#' d$z <- sin(d$x) + rnorm(200)
#' d$w <- d$z + cos(d$y) + rnorm(200)
#' fit <- lm(w ~ z, data = d)
#' sqrt(diag(vcov_conley(fit, d[c("x", "y")], cutoff = 2)))
vcov_conley <- function(model, coords, cutoff, network = NULL, type = c("HC0", "HC1")) {
  type <- match.arg(type)
  check_positive(cutoff)
  prep <- conley_inputs(model, coords, network, cutoff)
  conley_covariance(prep, cutoff, type)
}

#' @rdname vcov_conley
#' @param cutoffs A vector of cutoffs.
#' @return `conley_profile()`: an object of class `conley_profile`, a list
#'   with `cutoffs` and `se`, a matrix of standard errors with one row per
#'   cutoff and one column per coefficient. Its `plot()` method draws the
#'   standard errors against the cutoff.
#' @export
conley_profile <- function(model, coords, cutoffs, network = NULL, type = c("HC0", "HC1")) {
  type <- match.arg(type)
  if (!is.numeric(cutoffs) || !length(cutoffs) || anyNA(cutoffs) || any(!is.finite(cutoffs)) ||
      any(cutoffs <= 0)) {
    abort_arg("cutoffs", "a vector of positive finite numbers", cutoffs)
  }
  prep <- conley_inputs(model, coords, network, max(cutoffs))
  se <- t(vapply(cutoffs, function(h) sqrt(diag(conley_covariance(prep, h, type))),
                 numeric(ncol(prep$scores))))
  dimnames(se) <- list(NULL, colnames(prep$scores))
  structure(list(cutoffs = cutoffs, se = se), class = "conley_profile")
}

#' @rdname vcov_conley
#' @param x A `conley_profile`.
#' @param coef Names or positions of the coefficients to draw (all by
#'   default).
#' @param ... Further graphical parameters for [graphics::matplot()].
#' @export
plot.conley_profile <- function(x, coef = NULL, ...) {
  se <- x$se
  if (!is.null(coef)) se <- se[, coef, drop = FALSE]
  o <- order(x$cutoffs)
  graphics::matplot(x$cutoffs[o], se[o, , drop = FALSE], type = "b", pch = 19, lty = 1,
                    col = seq_len(ncol(se)), xlab = "cutoff", ylab = "standard error", ...)
  graphics::legend("topleft", legend = colnames(se), col = seq_len(ncol(se)), lty = 1,
                   pch = 19, bty = "n")
  invisible(x)
}

#' @export
print.conley_profile <- function(x, ...) {
  cat("Conley standard errors by cutoff\n")
  print(cbind(cutoff = x$cutoffs, x$se), ...)
  invisible(x)
}

# Scores, bread and locations of the observations used in the fit; for a
# network also the snapped attachments and the node distance table up to
# `table_cutoff` (pairs at or beyond the largest cutoff never weigh).
conley_inputs <- function(model, coords, network, table_cutoff = NULL) {
  if (!requireNamespace("sandwich", quietly = TRUE)) {
    stop("Conley covariances need the sandwich package.", call. = FALSE)
  }
  scores <- sandwich::estfun(model)
  bread <- sandwich::bread(model)
  # Under na.exclude the scores are padded with NA rows for dropped cases.
  dropped <- stats::na.action(model)
  if (inherits(dropped, "exclude") && nrow(scores) > length(dropped) &&
      all(is.na(scores[dropped, ]))) {
    scores <- scores[-dropped, , drop = FALSE]
  }
  xy <- point_xy(coords, "coords")
  xy <- model_rows(model, xy, nrow(scores))
  if (anyNA(xy$x) || anyNA(xy$y) || any(!is.finite(c(xy$x, xy$y)))) {
    stop("`coords` must hold finite coordinates for every observation used in the fit.",
         call. = FALSE)
  }
  prep <- list(scores = scores, bread = bread, x = xy$x, y = xy$y, network = NULL)
  if (!is.null(network)) prep$network <- network_attachments(network, xy, table_cutoff)
  prep
}

# Drops the rows that the model left out for missing values.
model_rows <- function(model, xy, n) {
  m <- length(xy$x)
  if (m == n) return(xy)
  dropped <- stats::na.action(model)
  if (!is.null(dropped) && m == n + length(dropped)) {
    return(list(x = xy$x[-dropped], y = xy$y[-dropped]))
  }
  stop(sprintf("`coords` has %d rows, but the model uses %d observations%s.", m, n,
               if (length(dropped)) sprintf(" and dropped %d", length(dropped)) else ""),
       call. = FALSE)
}

network_attachments <- function(network, xy, table_cutoff) {
  check_network(network)
  if (is.null(network$segments)) {
    stop("`network` must be built by `network_from_lines()`, which keeps the road geometry.",
         call. = FALSE)
  }
  s <- network$segments
  hit <- nearest_segment(xy$x, xy$y, s$x1, s$y1, s$x2, s$y2)
  edge <- s$line[hit$seg]
  along <- s$start[hit$seg] + hit$t * s$length[hit$seg]
  e <- network$edges
  # Node-to-node distances below the cutoff, every node its own target.
  nodes <- seq_len(network$n_nodes) - 1L
  table <- dijkstra_pairs(network$offset, network$head, network$weight, network$n_nodes,
                          nodes, nodes, network$n_nodes, table_cutoff)
  list(from = e$from[edge], to = e$to[edge], pos_from = along,
       pos_to = e$weight[edge] - along, access = hit$dist, n_nodes = network$n_nodes,
       table = table)
}

conley_covariance <- function(prep, cutoff, type) {
  s <- prep$scores
  n <- nrow(s)
  a <- prep$network
  meat <- if (is.null(a)) {
    hac_euclidean(prep$x, prep$y, s, cutoff)
  } else {
    hac_network(a$from, a$to, a$pos_from, a$pos_to, a$access, a$table$i, a$table$node,
                a$table$dist, a$n_nodes, s, cutoff)
  }
  v <- prep$bread %*% meat %*% prep$bread / n^2
  if (type == "HC1") v <- v * n / (n - ncol(s))
  v <- (v + t(v)) / 2
  dimnames(v) <- list(colnames(s), colnames(s))
  v
}
