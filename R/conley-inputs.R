# Inputs of the Conley covariance: the fit's scores and bread, the
# observations' locations and distance unit, the rows the model used, and
# the panel structure (periods and serial pairs).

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

