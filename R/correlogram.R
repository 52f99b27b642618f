#' Correlogram of residuals and the range of their spatial correlation
#'
#' `conley_correlogram()` bins the pairs of observations by their distance
#' (planar, great-circle or along a network, as [vcovConley()] measures it)
#' and gives, for each bin, the mean product of the residuals of the pair
#' and its correlation; the distance where that correlation first falls to
#' zero estimates the range of the spatial correlation, a data-driven guide
#' to the cutoff of a Conley covariance.
#'
#' **Bins.** With \eqn{w} = `max_distance / bins`, bin \eqn{b} holds the
#' unordered pairs of distinct observations at distance \eqn{d} in
#' \eqn{((b - 1) w, b w]}, the first bin \eqn{[0, w]} (so observations at
#' one location fall in the first bin). With `time`, only pairs within the
#' same period count. For each bin: `pairs`, their number; `distance`, their
#' mean distance; `covariance`, the mean of \eqn{e_i e_j} over them, \eqn{e}
#' the fit's response residuals on the rows it used (for `lm` and
#' `fixest`, `residuals(x)`; for `glm`, `residuals(x, type = "response")`);
#' `correlation`, the covariance divided by the mean of \eqn{e_i^2} over all
#' those rows. The residuals are not centred: for fits with an intercept
#' their mean is 0.
#'
#' **Range.** The range is where the correlogram first crosses zero,
#' between the first bin whose correlation is at most 0 and the point before
#' it (the previous bin, or distance 0 with correlation 1 for the first
#' bin); Lehner (2026, arXiv 2603.03997) proposes the first zero crossing as
#' the cutoff. `rule = "interpolate"` (the default) joins the two
#' points by a straight line and takes where it meets zero;
#' `rule = "midpoint"` takes the midpoint of their mean distances, as
#' Lehner's own software computes it (on the same bins the two can differ
#' by a few percent). Its uncertainty is reported as the bracket
#' `range_low`, `range_high`: the distances of the two points. The crossing can lie
#' anywhere between them at this bin width, so the bracket says how finely
#' the bins resolve it; it is not a confidence interval, and with few pairs
#' per bin the correlogram itself is noisy (look at `pairs`). When no bin
#' up to `max_distance` crosses zero the range is `NA`.
#'
#' The pairs are found as the Conley covariance finds them (the same grid
#' of sites for planar and great-circle distances, summing observations at
#' one location once; the same searches along a network), in one pass over
#' the pairs within `max_distance`, never all \eqn{n^2}; along a network,
#' the sums come from the covariance's uniform and Bartlett kernels at the
#' bin edges (two passes of searches). The sums are identical for every
#' number of threads.
#'
#' @inheritParams vcovConley
#' @param x A fitted model that [vcovConley()] accepts, or a numeric vector
#'   of residuals (then `coords`, `unit` and `time` give one value per
#'   residual, and `data` may hold their columns).
#' @param max_distance The largest distance of interest, in the unit of the
#'   distances (as `cutoff` in [vcovConley()]; a `units` value is
#'   converted).
#' @param bins The number of equal-width bins.
#' @param distances The distances between the observations, in place of
#'   `coords`, in any form [vcovConley()] takes them.
#' @param lattice Whether the coordinates lie on a regular grid (a
#'   raster's cells), as for [vcovConley()]: `NULL` (the default) detects
#'   it, `TRUE` requires it, `FALSE` takes the general path. On a grid the
#'   bins come from the box sums of the grid's rows, far faster for rasters;
#'   pair counts are the same and the sums equal to rounding.
#' @param rule How the range is read between the last bin above zero
#'   and the first at or below it: `"interpolate"`, linearly, or
#'   `"midpoint"`, the midpoint of their mean distances.
#' @param ylim For `plot()`: the range of the y axis; by default that of
#'   the correlations and 0.
#' @param ... For `plot()`, passed on to [graphics::plot()]; otherwise ignored.
#' @return A list of class `conley_correlogram`: `bins`, a data frame with
#'   columns `from`, `to`, `distance`, `pairs`, `covariance` and
#'   `correlation`; `range`, `range_low` and `range_high`; `rule`;
#'   `variance`, the
#'   mean of \eqn{e_i^2}; `n`; `unit`, `distance` (the kind of distance).
#'   `print()` shows the table and the range; `plot()` draws the
#'   correlation against distance with the range and its bracket marked.
#' @family conley
#' @export
#' @examples
#' city <- simulate_city(blocks = 8, n = 600, range = 300, seed = 3)
#' fit <- lm(w ~ z, data = city$obs)
#' cg <- conley_correlogram(fit, ~ x + y, max_distance = 900, bins = 12)
#' cg
#' plot(cg)
#' # The profile of standard errors with the range marked:
#' prof <- conley_profile(fit, ~ x + y, cutoffs = c(100, 300, 600, 900))
#' plot(prof, range = cg)
#' # Along the streets:
#' net <- network_from_lines(city$streets)
#' conley_correlogram(fit, ~ x + y, max_distance = 900, bins = 12, network = net)$range
conley_correlogram <- function(x, coords = NULL, max_distance, bins = 20, network = NULL,
                               unit = NULL, time = NULL, threads = quorlan_threads(),
                               data = NULL, distance = c("auto", "planar", "great circle"),
                               rule = c("interpolate", "midpoint"), distances = NULL,
                               lattice = NULL, ...) {
  distance <- match.arg(distance)
  rule <- match.arg(rule)
  check_lattice(lattice, FALSE)
  bins <- check_count(bins)
  # Each thread's block of pairs keeps three sums per bin.
  if (bins > 1e6) {
    stop(sprintf("`bins` must be at most 1000000, not %s: a correlogram of more bins has too few pairs in each to say anything, and their sums would take %s of memory on every thread.",
                 format(bins, big.mark = ","), format(structure(24 * bins, class = "object_size"), units = "auto")),
         call. = FALSE)
  }
  located <- located_residuals(x, coords, network, unit, time, threads, data, distance,
                               distances)
  e <- located$e
  prep <- located$prep
  max_distance <- check_conley_cutoff(max_distance, prep$unit_name, "max_distance")
  edges <- max_distance * seq_len(bins) / bins
  if (is.null(prep$pairs)) check_distance_scale(prep, edges[1], "max_distance")
  grid <- if (!isFALSE(lattice)) lattice_grid(prep, required = isTRUE(lattice))
  sums <- if (!is.null(prep$pairs)) {
    given_bins(prep$pairs, e, edges)
  } else if (!is.null(prep$network)) {
    network_bins(prep, e, edges)
  } else if (!is.null(grid)) {
    lattice_bins(prep, grid, e, edges)
  } else {
    routine <- if (prep$longlat) cpp_residual_bins_sphere else cpp_residual_bins_plane
    routine(prep$x, prep$y, prep$panel$group, e, edges, prep$threads)
  }
  variance <- mean(e^2)
  covariance <- sums$products / sums$pairs
  out <- data.frame(from = c(0, edges[-bins]), to = edges, distance = sums$distances / sums$pairs,
                    pairs = sums$pairs, covariance = covariance,
                    correlation = covariance / variance)
  out[sums$pairs == 0, c("distance", "covariance", "correlation")] <- NA_real_
  n <- length(e)
  crossing <- zero_crossing(out$distance, out$correlation, rule)
  structure(c(list(bins = out), crossing,
              list(rule = rule, variance = variance, n = n, unit = prep$unit_name,
                   distance = prep$distance)),
            class = "conley_correlogram")
}

# The residuals of a fit (on the rows it used) or a vector of them, and
# where their observations lie (locate_observations(), or the pairs of
# `distances`), aligned once; `fit` is NULL for a vector, `rows` the rows
# as fit_rows() finds them.
located_residuals <- function(x, coords, network, unit, time, threads, data, distance,
                              distances) {
  if (is.numeric(x) && !is.object(x) && is.null(dim(x))) {
    e <- as.numeric(x)
    if (anyNA(e) || any(!is.finite(e))) {
      abort_arg("x", "a fitted model or a vector of finite residuals", x)
    }
    rows <- list(data = length(e), rows = seq_len(length(e)), used = rep(TRUE, length(e)))
    fit <- NULL
  } else {
    check_fit(x)
    e <- fit_residuals(x)
    rows <- NULL
    fit <- x
  }
  if (!is.null(data) && !is.data.frame(data)) abort_arg("data", "a data frame", data)
  fitted <- fitted_data_source(fit, data)
  if (is.null(rows)) {
    rows <- fit_rows(x, length(e), fitted)
    e <- e[rows$used]
  }
  source <- column_source(fit, fitted, rows, given = !is.null(data))
  prep <- if (is.null(distances)) {
    locate_observations(coords, network, unit, time, 0, threads, distance, source, rows)
  } else {
    check_given_distances(coords, network, distance, FALSE)
    distance_observations(distances, unit, time, 0, threads, source, rows)
  }
  list(e = e, prep = prep, fit = fit, rows = rows)
}

# The bins along a network, from the covariance's sums at each bin edge
# (one pass of searches serves every edge): the uniform kernel's sums of
# e_i e_j and of pairs, and the Bartlett kernel's of 1 - d / edge, which
# give the sum of distances.
network_bins <- function(where, e, edges) {
  uniform <- network_meats(where, cbind(e, 1), edges, "uniform")
  bartlett <- network_meats(where, cbind(e, 1), edges, "bartlett")
  bins_of_meats(uniform, bartlett, e, edges)
}

# The bins on a raster's grid, from its uniform and Bartlett sums at the bin
# edges as along a network: box sums of the uniform kernel, and no pair
# search.
lattice_bins <- function(where, grid, e, edges) {
  meats <- function(kernel) {
    lattice_meats(where, grid, where$panel$group, cbind(e, 1), edges,
                  match(kernel, conley_kernels))
  }
  bins_of_meats(meats("uniform"), meats("bartlett"), e, edges)
}

# Bins from the sums of (e, 1) at each bin edge with the uniform and
# Bartlett kernels, which run over ordered pairs, each observation with
# itself included: products and counts by difference, and the distances
# from edge (count - Bartlett's count) at each edge.
bins_of_meats <- function(uniform, bartlett, e, edges) {
  products <- c(sum(e^2), vapply(uniform, function(m) m[1, 1], 0))
  counts <- c(length(e), vapply(uniform, function(m) m[2, 2], 0))
  dist_sums <- c(0, edges * (counts[-1] - vapply(bartlett, function(m) m[2, 2], 0)))
  list(pairs = diff(counts) / 2, products = diff(products) / 2, distances = diff(dist_sums) / 2)
}

# The fit's response residuals, one per observation of the fit (na.exclude's
# padding removed).
fit_residuals <- function(x) {
  e <- if (inherits(x, "glm")) stats::residuals(x, type = "response") else stats::residuals(x)
  e <- as.numeric(e)
  dropped <- fit_na_action(x)
  if (inherits(dropped, "exclude") && all(is.na(e[dropped]))) e <- e[-dropped]
  e
}

# The bins of given pairs (distance_observations()): bin b holds the pairs
# in (edges[b - 1], edges[b]], the first those in [0, edges[1]].
given_bins <- function(pairs, e, edges) {
  near <- pairs$d <= edges[length(edges)]
  d <- pairs$d[near]
  bin <- factor(findInterval(d, edges, left.open = TRUE) + 1L, levels = seq_along(edges))
  total <- function(v) {
    s <- tapply(v, bin, sum)
    as.vector(ifelse(is.na(s), 0, s))
  }
  list(pairs = as.numeric(tabulate(bin, length(edges))),
       products = total(e[pairs$i[near]] * e[pairs$j[near]]), distances = total(d))
}

# Where the correlogram first reaches zero, between that bin and the point
# before (distance 0, correlation 1, for the first bin): interpolated
# linearly, or the midpoint of the two distances; bins without pairs are
# passed over.
zero_crossing <- function(distance, correlation, rule = "interpolate") {
  keep <- !is.na(correlation)
  d <- c(0, distance[keep])
  r <- c(1, correlation[keep])
  at <- which(r <= 0)[1]
  if (is.na(at)) return(list(range = NA_real_, range_low = NA_real_, range_high = NA_real_))
  d0 <- d[at - 1]
  r0 <- r[at - 1]
  range <- if (rule == "midpoint") (d0 + d[at]) / 2 else d0 + (d[at] - d0) * r0 / (r0 - r[at])
  list(range = range, range_low = d0, range_high = d[at])
}

#' @export
print.conley_correlogram <- function(x, ...) {
  cat(sprintf("Correlogram of residuals: %s distances in %s, %d observations\n", x$distance,
              x$unit, x$n))
  shown <- x$bins
  shown$covariance <- signif(shown$covariance, 4)
  shown$correlation <- round(shown$correlation, 3)
  shown$distance <- signif(shown$distance, 4)
  print(shown, row.names = FALSE)
  if (is.na(x$range)) {
    cat("The correlation does not reach zero within the bins.\n")
  } else {
    how <- if (identical(x$rule, "midpoint")) "midpoint" else "interpolated"
    cat(sprintf("Range (first zero crossing, %s): %s %s, between %s and %s\n", how,
                format(signif(x$range, 4)), x$unit, format(signif(x$range_low, 4)),
                format(signif(x$range_high, 4))))
  }
  invisible(x)
}

#' @rdname conley_correlogram
#' @export
plot.conley_correlogram <- function(x, ylim = NULL, ...) {
  b <- x$bins
  ok <- !is.na(b$correlation)
  # The correlations' own range with zero, where the range is read: a fixed
  # [0, 1] would flatten the small correlations of most residuals.
  if (is.null(ylim)) ylim <- range(c(0, b$correlation[ok]))
  graphics::plot(b$distance[ok], b$correlation[ok], type = "b", pch = 20,
                 xlim = c(0, max(b$to)), ylim = ylim,
                 xlab = sprintf("distance (%s)", x$unit), ylab = "correlation of residuals", ...)
  graphics::abline(h = 0, col = "grey50")
  mark_range(x)
  invisible(x)
}

# The range of a correlogram as a vertical line over its shaded bracket.
mark_range <- function(x) {
  if (is.null(x) || is.na(x$range)) return(invisible())
  usr <- graphics::par("usr")
  graphics::rect(x$range_low, usr[3], x$range_high, usr[4], border = NA,
                 col = grDevices::adjustcolor("steelblue", 0.15))
  graphics::abline(v = x$range, col = "steelblue", lty = 2)
}
