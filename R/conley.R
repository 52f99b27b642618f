#' Conley (spatial HAC) covariance for fitted models
#'
#' `vcovConley()` estimates the covariance of a model's coefficients
#' allowing for correlation between observations that lie close to each
#' other, with Bartlett weights `1 - d / cutoff` that fall linearly to zero
#' at the cutoff distance. Distances are planar, great-circle distances for
#' longitude/latitude, or measured along a road network when `network` is
#' given. Panels add serial correlation within each unit over a number of
#' periods. `conley_profile()` evaluates the standard errors over several
#' cutoffs at once.
#'
#' The estimate is the sandwich
#' \deqn{V = \frac{1}{n} B \, M \, B, \qquad M = \frac{1}{n} \sum_j \sum_i w_{ij} \, s_j s_i^\top,}{V = B M B / n, M = sum_j sum_i w_ij s_j s_i' / n,}
#' where \eqn{s_i} are the model's estimating-function contributions
#' ([sandwich::estfun()]), \eqn{B} is [sandwich::bread()] and \eqn{n} the
#' number of observations: the scaling of [sandwich::sandwich()], so that a
#' cutoff at which no two observations are neighbours gives exactly the
#' heteroskedasticity-robust `HC0` covariance of [sandwich::vcovHC()]. For a
#' linear model this is \eqn{(X^\top X)^{-1} \, (\sum_j \sum_i w_{ij}
#' \hat u_j \hat u_i x_j x_i^\top) \, (X^\top X)^{-1}}{(X'X)^-1 (sum w_ij u_j
#' u_i x_j x_i') (X'X)^-1}, the estimator of Conley (1999) without a
#' small-sample factor; `type = "HC1"` multiplies it by \eqn{n / (n - k)}
#' with \eqn{k} the number of estimated coefficients (absorbed fixed effects
#' not counted). Each observation is its own neighbour with weight 1. The
#' result is made exactly symmetric. Bartlett weights in two dimensions do
#' not guarantee a positive semi-definite estimate: a warning says so, and
#' `psd = TRUE` sets negative eigenvalues to zero.
#'
#' **Distances.** `coords` in longitude/latitude (an sf object whose CRS is
#' geographic, or a data frame with columns `lon` and `lat`, or `longitude`
#' and `latitude`) are taken as degrees on a sphere of radius 6371 km:
#' distances are great-circle distances (the haversine formula) and the
#' cutoff is in kilometres. Pairs across the antimeridian or near a pole are
#' found like any others. Other input (an sf object in a projected CRS, a
#' data frame with `x` and `y`, a matrix) is planar, and the cutoff is in the
#' units of the coordinates. A cutoff given as a `units` value (such as
#' `units::set_units(100, km)`) is converted to the unit of the distances
#' when that is known (lon/lat, or sf input with a CRS).
#'
#' Along a network, each observation is snapped onto the nearest line of the
#' network ([snap_to_lines()]): it lies on that edge, at known distances from
#' the edge's two end nodes, and its straight-line distance to the road (the
#' access distance) is added once for each observation of a pair. The
#' distance between two observations is the shortest route from an end of
#' one edge to an end of the other plus both offsets and access distances;
#' two observations on the same edge may also be joined along the edge
#' directly. The network must be undirected and in planar coordinates.
#'
#' **Panels.** With `time`, spatial pairs count only within the same period.
#' With `unit`, `time` and `lag_cutoff` \eqn{L \ge 1}, serial pairs are
#' added: two observations of the same unit whose times differ by
#' \eqn{|t_i - t_j| \le L} get the weight \eqn{1 - |t_i - t_j| / (L + 1)}.
#' Each observation's own term counts once, so the meat is the spatial sum
#' plus the serial sum without its diagonal (the "spatial + serial -
#' heteroskedastic" form). Times count in their own units: numeric years
#' 2001 and 2003 are two apart, `Date` values count days.
#'
#' **Rows.** Observations that the model dropped are dropped from `coords`,
#' `unit` and `time` as well: for `lm`, `glm` and similar fits through the
#' model's `na.action`, for fixest fits (`feols()`, `feglm()`, `fepois()`)
#' through [fixest::obs()], which also covers singletons and fixed-effect
#' groups that fixest removed. `coords` may also hold only the rows used in
#' the fit.
#'
#' @param model A fitted model with [sandwich::estfun()] and
#'   [sandwich::bread()] methods, such as an `lm` or `glm` fit or a fixest
#'   fit (not one made with `lean = TRUE`).
#' @param coords The location of each observation: an sf POINT object, a
#'   two-column matrix, or a data frame with columns `x` and `y` (planar) or
#'   `lon` and `lat` (degrees), with one row per row of the model's data (or
#'   per observation used in the fit).
#' @param cutoff The distance at which the weights reach zero: a positive
#'   number in kilometres for longitude/latitude, otherwise in the units of
#'   the coordinates (or of the network's lengths); or a `units` value.
#' @param network `NULL`, or a network built by [network_from_lines()] for
#'   distances along it.
#' @param unit,time For panels: the unit and the period of each observation,
#'   one value per row of `coords` (or per observation used). `time` alone
#'   restricts spatial pairs to the same period; with `unit` and
#'   `lag_cutoff`, `time` must be numeric, integer or a `Date`.
#' @param lag_cutoff The largest time difference of serial pairs, a
#'   non-negative whole number (0: no serial correlation).
#' @param type `"HC0"` (no small-sample factor) or `"HC1"`.
#' @param psd If `TRUE`, negative eigenvalues of the estimate are set to
#'   zero, so that it is positive semi-definite.
#' @param threads Threads for longitude/latitude and network distances: by
#'   default the option `quorlan.threads`, or 2 when it is unset. The result
#'   is identical for every number of threads.
#' @return `vcovConley()`: the covariance matrix, with the coefficient
#'   names. It plugs into the usual tools, e.g.
#'   `lmtest::coeftest(fit, vcov. = V)`, `summary(fixest_fit, vcov = V)` or
#'   `fixest::etable(fixest_fit, vcov = list(V))`; or take `sqrt(diag(V))`.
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
#' sqrt(diag(vcovConley(fit, d[c("x", "y")], cutoff = 2)))
#'
#' # Longitude/latitude in degrees: the cutoff is in kilometres.
#' d$lon <- 10 + d$x / 10
#' d$lat <- 45 + d$y / 10
#' sqrt(diag(vcovConley(fit, d[c("lon", "lat")], cutoff = 50)))
#'
#' # A panel: five periods, serial correlation over two of them.
#' p <- data.frame(id = rep(1:40, 5), year = rep(2001:2005, each = 40))
#' p$x <- runif(40, 0, 10)[p$id]
#' p$y <- runif(40, 0, 10)[p$id]
#' p$z <- rnorm(200)
#' p$w <- p$z + rnorm(200)
#' pfit <- lm(w ~ z, data = p)
#' vcovConley(pfit, p[c("x", "y")], cutoff = 3, unit = p$id, time = p$year,
#'            lag_cutoff = 2)
#'
#' \donttest{
#' if (requireNamespace("fixest", quietly = TRUE)) {
#'   ffit <- fixest::feols(w ~ z | id, data = p)
#'   V <- vcovConley(ffit, p[c("x", "y")], cutoff = 3, unit = p$id,
#'                   time = p$year, lag_cutoff = 2)
#'   summary(ffit, vcov = V)
#' }
#' }
vcovConley <- function(model, coords, cutoff, network = NULL, unit = NULL, time = NULL,
                       lag_cutoff = 0, type = c("HC0", "HC1"), psd = FALSE,
                       threads = getOption("quorlan.threads", 2L)) {
  type <- match.arg(type)
  check_flag(psd)
  prep <- conley_inputs(model, coords, network, unit, time, lag_cutoff, threads)
  cutoff <- check_conley_cutoff(cutoff, prep$unit_name)
  sandwich_of(prep, conley_meats(prep, cutoff)[[1]], type, psd)
}

#' @rdname vcovConley
#' @param cutoffs A vector of cutoffs (numbers or a `units` vector).
#' @return `conley_profile()`: an object of class `conley_profile`, a list
#'   with `cutoffs`, `se`, a matrix of standard errors with one row per
#'   cutoff and one column per coefficient, `hc0`, the heteroskedasticity-
#'   robust standard errors (the limit of a small cutoff), and `unit`, the
#'   distance unit. Its `plot()` method draws one panel per coefficient: the
#'   standard error against the cutoff, with the HC0 standard error as a
#'   dashed reference line.
#' @export
conley_profile <- function(model, coords, cutoffs, network = NULL, unit = NULL, time = NULL,
                           lag_cutoff = 0, type = c("HC0", "HC1"), psd = FALSE,
                           threads = getOption("quorlan.threads", 2L)) {
  type <- match.arg(type)
  check_flag(psd)
  prep <- conley_inputs(model, coords, network, unit, time, lag_cutoff, threads)
  cutoffs <- check_conley_cutoff(cutoffs, prep$unit_name, arg = "cutoffs", single = FALSE)
  k <- ncol(prep$scores)
  se <- matrix(vapply(conley_meats(prep, cutoffs),
                      function(m) sqrt(diag(sandwich_of(prep, m, type, psd))), numeric(k)),
               ncol = k, byrow = TRUE)
  dimnames(se) <- list(NULL, colnames(prep$scores))
  hc0 <- sqrt(diag(sandwich_of(prep, prep$hc0_meat, type, FALSE)))
  structure(list(cutoffs = cutoffs, se = se, hc0 = stats::setNames(hc0, colnames(se)),
                 unit = prep$unit_name),
            class = "conley_profile")
}

#' @rdname vcovConley
#' @param x A `conley_profile`.
#' @param coef Names or positions of the coefficients to draw (all by
#'   default).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @export
plot.conley_profile <- function(x, coef = NULL, ...) {
  se <- x$se
  if (!is.null(coef)) {
    known <- if (is.character(coef)) coef %in% colnames(se) else
      is.numeric(coef) & coef >= 1 & coef <= ncol(se) & coef == round(coef)
    if (!length(coef) || anyNA(coef) || !all(known)) {
      stop(sprintf("`coef` must name coefficients of the profile (%s) or give their positions; %s is not one.",
                   paste(colnames(se), collapse = ", "),
                   describe(coef[!known | is.na(coef)][1])), call. = FALSE)
    }
    se <- se[, coef, drop = FALSE]
  }
  o <- order(x$cutoffs)
  k <- ncol(se)
  if (k > 1) {
    cols <- ceiling(sqrt(k))
    old <- graphics::par(mfrow = c(ceiling(k / cols), cols))
    on.exit(graphics::par(old))
  }
  for (j in seq_len(k)) {
    ref <- x$hc0[[colnames(se)[j]]]
    graphics::plot(x$cutoffs[o], se[o, j], type = "b", pch = 19,
                   ylim = range(0, se[, j], ref, na.rm = TRUE),
                   xlab = sprintf("cutoff (%s)", x$unit), ylab = "standard error",
                   main = colnames(se)[j], ...)
    graphics::abline(h = ref, lty = 2, col = "grey40")
  }
  invisible(x)
}

#' @export
print.conley_profile <- function(x, ...) {
  cat(sprintf("Conley standard errors by cutoff (%s)\n", x$unit))
  print(cbind(cutoff = x$cutoffs, x$se), ...)
  invisible(x)
}

# Scores, bread, locations and panel structure of the observations used in
# the fit.
conley_inputs <- function(model, coords, network, unit, time, lag_cutoff, threads) {
  if (!requireNamespace("sandwich", quietly = TRUE)) {
    stop("Conley covariances need the sandwich package.", call. = FALSE)
  }
  threads <- check_count(threads)
  if (inherits(model, "fixest") && isTRUE(model$lean)) {
    stop("`model` was fitted with `lean = TRUE`, which drops the scores the covariance needs; refit without it.",
         call. = FALSE)
  }
  scores <- sandwich::estfun(model)
  bread <- sandwich::bread(model)
  if (is.null(colnames(scores)) && length(stats::coef(model)) == ncol(scores)) {
    colnames(scores) <- names(stats::coef(model))
  }
  # Under na.exclude the scores are padded with NA rows for dropped cases.
  dropped <- stats::na.action(model)
  if (inherits(dropped, "exclude") && nrow(scores) > length(dropped) &&
      all(is.na(scores[dropped, ]))) {
    scores <- scores[-dropped, , drop = FALSE]
  }
  n <- nrow(scores)
  loc <- conley_coords(coords)
  m <- length(loc$x)
  keep <- model_rows(model, m, n)
  loc$x <- loc$x[keep]
  loc$y <- loc$y[keep]
  if (anyNA(loc$x) || anyNA(loc$y) || any(!is.finite(c(loc$x, loc$y)))) {
    stop("`coords` must hold finite coordinates for every observation used in the fit.",
         call. = FALSE)
  }
  if (loc$longlat) check_longlat(loc$x, loc$y)
  panel <- panel_structure(unit, time, lag_cutoff, keep, m)
  prep <- list(scores = scores, bread = bread, hc0_meat = crossprod(scores), x = loc$x,
               y = loc$y, longlat = loc$longlat, unit_name = loc$unit_name, panel = panel,
               threads = threads, network = NULL)
  if (!is.null(network)) {
    if (loc$longlat) {
      stop("`coords` are longitude/latitude, but distances along a network need planar coordinates. Project the points and the lines first, e.g. with `sf::st_transform()` to a projected CRS in metres.",
           call. = FALSE)
    }
    check_network(network)
    if (!is.na(loc$crs) && !is.null(network$crs) && !is.na(network$crs) &&
        loc$crs != network$crs) {
      stop(sprintf("`coords` and `network` must be in the same coordinate reference system; `coords` is in %s and the network's lines in %s.",
                   crs_name(loc$crs), crs_name(network$crs)), call. = FALSE)
    }
    prep$network <- network
    prep$unit_name <- network_unit(network, loc$unit_name)
  }
  prep
}

# Locations of the observations: planar x / y, or longitude / latitude in
# degrees (sf in a geographic CRS, or a data frame with lon / lat or
# longitude / latitude columns).
conley_coords <- function(coords) {
  if (is_sf_like(coords)) {
    xy <- point_xy(coords, "coords")
    longlat <- sf_is_longlat(coords)
    crs <- sf::st_crs(coords)
    unit <- if (longlat) "km" else crs_unit(crs)
    return(list(x = xy$x, y = xy$y, longlat = longlat, unit_name = unit,
                crs = if (is.na(crs)) NA else crs))
  }
  if (is.data.frame(coords) && !all(c("x", "y") %in% names(coords))) {
    for (pair in list(c("lon", "lat"), c("longitude", "latitude"))) {
      if (all(pair %in% names(coords))) {
        check_coordinates(coords[[pair[1]]], paste0("coords$", pair[1]))
        check_coordinates(coords[[pair[2]]], paste0("coords$", pair[2]))
        return(list(x = as.numeric(coords[[pair[1]]]), y = as.numeric(coords[[pair[2]]]),
                    longlat = TRUE, unit_name = "km", crs = NA))
      }
    }
    stop("`coords` must have columns `x` and `y` (planar) or `lon` and `lat` (degrees).",
         call. = FALSE)
  }
  xy <- point_xy(coords, "coords")
  list(x = xy$x, y = xy$y, longlat = FALSE, unit_name = "coordinate units", crs = NA)
}

crs_unit <- function(crs) {
  if (is.na(crs)) return("coordinate units")
  u <- crs$units_gdal
  if (is.null(u) || is.na(u)) "coordinate units" else
    switch(u, metre = "m", "US survey foot" = "us-ft", foot = "ft", u)
}

network_unit <- function(network, fallback) {
  if (!is.null(network$crs) && !is.na(network$crs)) crs_unit(network$crs) else fallback
}

check_longlat <- function(lon, lat) {
  bad <- which(lat < -90 | lat > 90)
  if (length(bad)) {
    stop(sprintf("`coords` latitudes must lie in [-90, 90]; observation %d has %s.", bad[1],
                 exact_number(lat[bad[1]])), call. = FALSE)
  }
  bad <- which(lon < -180 | lon > 360)
  if (length(bad)) {
    stop(sprintf("`coords` longitudes must lie in [-180, 360]; observation %d has %s.", bad[1],
                 exact_number(lon[bad[1]])), call. = FALSE)
  }
}

# A cutoff (or several) as plain numbers in the unit of the distances; a
# `units` value is converted to it.
check_conley_cutoff <- function(cutoff, unit_name, arg = "cutoff", single = TRUE) {
  if (inherits(cutoff, "units")) {
    target <- switch(unit_name, km = "km", m = "m", ft = "ft", "us-ft" = "us_survey_foot", NA)
    if (is.na(target)) {
      stop(sprintf("`%s` has units, but the unit of the coordinates is not known; give it as a plain number in the coordinates' units.",
                   arg), call. = FALSE)
    }
    cutoff <- as.numeric(units::set_units(cutoff, target, mode = "standard"))
  }
  ok <- is.numeric(cutoff) && !is.object(cutoff) && length(cutoff) >= 1 &&
    (!single || length(cutoff) == 1) && !anyNA(cutoff) && all(is.finite(cutoff)) &&
    all(cutoff > 0)
  if (!ok) {
    abort_arg(arg, if (single) "a single positive finite number" else
      "a vector of positive finite numbers", cutoff)
  }
  cutoff
}

# Positions, among the rows of `coords`, of the observations used in the fit.
model_rows <- function(model, m, n) {
  if (m == n) return(seq_len(m))
  if (inherits(model, "fixest")) {
    if (!is.null(model$nobs_origin) && m == model$nobs_origin) return(fixest_rows(model))
    stop(sprintf("`coords` has %d rows, but the model uses %d observations of %d.", m, n,
                 model$nobs_origin), call. = FALSE)
  }
  dropped <- stats::na.action(model)
  if (!is.null(dropped) && m == n + length(dropped)) return(seq_len(m)[-dropped])
  stop(sprintf("`coords` has %d rows, but the model uses %d observations%s.", m, n,
               if (length(dropped)) sprintf(" and dropped %d", length(dropped)) else ""),
       call. = FALSE)
}

fixest_rows <- function(model) {
  if (!requireNamespace("fixest", quietly = TRUE)) {
    stop("`model` is a fixest fit; install the fixest package to use it.", call. = FALSE)
  }
  fixest::obs(model)
}

# Periods (spatial pairs count within a period only) and the serial
# structure (pairs of one unit within `lag_cutoff` time units).
panel_structure <- function(unit, time, lag_cutoff, keep, total) {
  n <- length(keep)
  ok <- is.numeric(lag_cutoff) && !is.object(lag_cutoff) && length(lag_cutoff) == 1 &&
    !is.na(lag_cutoff) && lag_cutoff >= 0 && lag_cutoff == round(lag_cutoff) &&
    is.finite(lag_cutoff)
  if (!ok) abort_arg("lag_cutoff", "a single non-negative whole number", lag_cutoff)
  unit <- panel_vector(unit, "unit", keep, total)
  time <- panel_vector(time, "time", keep, total)
  group <- if (is.null(time)) rep(1L, n) else match(time, unique(time))
  serial <- NULL
  if (lag_cutoff > 0) {
    if (is.null(unit) || is.null(time)) {
      stop("`lag_cutoff` > 0 needs both `unit` and `time`.", call. = FALSE)
    }
    if (!(is.numeric(time) || inherits(time, "Date")) || is.factor(time)) {
      stop(sprintf("`time` must be numeric, integer or a Date when `lag_cutoff` > 0, not %s.",
                   describe(time)), call. = FALSE)
    }
    t <- as.numeric(time)
    if (any(!is.finite(t))) stop("`time` must hold finite values.", call. = FALSE)
    u <- match(unit, unique(unit))
    o <- order(u, t)
    dup <- which(u[o][-1] == u[o][-n] & t[o][-1] == t[o][-n])
    if (length(dup)) {
      stop(sprintf("`unit` and `time` must not repeat a (unit, time) pair when `lag_cutoff` > 0; %s at time %s appears twice.",
                   format(unit[o][dup[1]]), format(time[o][dup[1]])), call. = FALSE)
    }
    serial <- list(unit = u[o], time = t[o], order = o, lag = lag_cutoff)
  }
  list(group = group, serial = serial)
}

panel_vector <- function(v, arg, keep, total) {
  if (is.null(v)) return(NULL)
  if (!is.atomic(v) && !inherits(v, "Date")) abort_arg(arg, "a vector", v)
  if (length(v) == total && total != length(keep)) v <- v[keep]
  else if (length(v) != length(keep)) {
    stop(sprintf("`%s` must have one value per row of `coords` (%d) or per observation used (%d), not %d.",
                 arg, total, length(keep), length(v)), call. = FALSE)
  }
  if (anyNA(v)) stop(sprintf("`%s` must not contain missing values.", arg), call. = FALSE)
  v
}

# Where each observation lies on the network: the edge it snaps onto, its
# distances along the edge from both ends and its access distance to the
# road.
network_attachments <- function(network, x, y) {
  if (is.null(network$segments)) {
    stop("`network` must be built by `network_from_lines()`, which keeps the road geometry.",
         call. = FALSE)
  }
  if (network$directed) {
    stop("`network` must be undirected: Conley distances are symmetric. Build it with `directed = FALSE`.",
         call. = FALSE)
  }
  s <- network$segments
  hit <- nearest_segment(x, y, s$x1, s$y1, s$x2, s$y2)
  lost <- which(is.na(hit$seg) | hit$seg == 0L | !is.finite(hit$dist))
  if (length(lost)) {
    stop(sprintf("observation %d of `coords` could not be snapped onto the network: its distance to every road is not a finite number.",
                 lost[1]), call. = FALSE)
  }
  edge <- s$edge[hit$seg]
  along <- s$edge_start[hit$seg] + hit$t * s$length[hit$seg]
  e <- network$edges
  list(edge = edge, edge_from = e$from, edge_to = e$to, pos_from = along,
       pos_to = e$weight[edge] - along, access = hit$dist)
}

# The meat for each cutoff: spatial pairs within each period, plus the
# serial pairs of each unit; each observation's own term counts once.
conley_meats <- function(prep, cutoffs) {
  s <- prep$scores
  group <- prep$panel$group
  serial <- serial_meat(s, prep$panel$serial)
  spatial <- if (!is.null(prep$network)) {
    # One pass serves every cutoff: the searches along the network are the
    # costly part.
    net <- prep$network
    a <- network_attachments(net, prep$x, prep$y)
    hac_network_edges(net$offset, net$head, net$weight, a$edge_from, a$edge_to, a$edge,
                      a$pos_from, a$pos_to, a$access, group, s, cutoffs, prep$threads)
  } else {
    lapply(cutoffs, function(h) spatial_meat(prep, h))
  }
  lapply(spatial, function(m) m + serial)
}

spatial_meat <- function(prep, cutoff) {
  s <- prep$scores
  group <- prep$panel$group
  if (prep$longlat) return(hac_sphere(prep$x, prep$y, group, s, cutoff, prep$threads))
  meat <- 0
  for (rows in split(seq_len(nrow(s)), group)) {
    meat <- meat + hac_euclidean(prep$x[rows], prep$y[rows], s[rows, , drop = FALSE], cutoff)
  }
  meat
}

# Sum over ordered pairs (i, j), i != j, of one unit with |t_i - t_j| <= lag,
# of (1 - |t_i - t_j| / (lag + 1)) s_i s_j'.
serial_meat <- function(s, serial) {
  if (is.null(serial)) return(0)
  s <- s[serial$order, , drop = FALSE]
  u <- serial$unit
  t <- serial$time
  lag <- serial$lag
  span <- max(t) - min(t)
  if (all(t == round(t)) && span < 2^40) {
    # Whole-number times: each unit's observations on a line at their times,
    # the lines laid out on a grid with more than the lag between them, so
    # that the planar Bartlett sum with cutoff lag + 1 pairs exactly the
    # observations of one unit within the lag (the grid's coordinates are
    # whole numbers, so the distances are exact). It includes each
    # observation with itself, which the spatial sum already holds.
    side <- ceiling(sqrt(max(u)))
    x <- (t - min(t)) + ((u - 1) %% side) * (span + lag + 2)
    y <- ((u - 1) %/% side) * (lag + 2)
    return(hac_euclidean(x, y, s, lag + 1) - crossprod(s))
  }
  # Otherwise, within a unit sorted by time, the partners of an observation
  # are the next few rows.
  n <- nrow(s)
  meat <- 0
  for (step in seq_len(max(n - 1, 0))) {
    i <- seq_len(n - step)
    j <- i + step
    gap <- t[j] - t[i]
    near <- u[i] == u[j] & gap <= lag
    if (!any(near)) break
    w <- 1 - gap[near] / (lag + 1)
    half <- crossprod(s[i[near], , drop = FALSE], w * s[j[near], , drop = FALSE])
    meat <- meat + half + t(half)
  }
  meat
}

sandwich_of <- function(prep, meat, type, psd) {
  s <- prep$scores
  n <- nrow(s)
  v <- prep$bread %*% meat %*% prep$bread / n^2
  if (type == "HC1") v <- v * n / (n - ncol(s))
  v <- (v + t(v)) / 2
  dimnames(v) <- list(colnames(s), colnames(s))
  # Eigenvalues this far below the robust covariance's scale are rounding.
  scale <- max(abs(diag(prep$bread %*% prep$hc0_meat %*% prep$bread))) / n^2
  positive_part(v, psd, tol = 1e-10 * scale)
}

# Bartlett weights in two dimensions do not guarantee a positive
# semi-definite estimate: warn, or with `psd` drop the negative eigenvalues.
positive_part <- function(v, psd, tol) {
  if (!length(v) || anyNA(v) || any(!is.finite(v))) return(v)
  e <- eigen(v, symmetric = TRUE)
  if (all(e$values >= -tol)) return(v)
  if (!psd) {
    warning("The Conley covariance is not positive semi-definite (smallest eigenvalue ",
            signif(min(e$values), 3), "); `psd = TRUE` sets its negative eigenvalues to zero.",
            call. = FALSE)
    return(v)
  }
  out <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(v)
  out
}
