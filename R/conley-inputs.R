# Inputs of the Conley covariance: the fit's scores and bread, the
# observations' locations and distance unit, the rows the model used, and
# the panel structure (periods and serial pairs).

# Scores, bread, locations and panel structure of the observations used in
# the fit.
conley_inputs <- function(x, coords, network, unit, time, lag_cutoff, threads) {
  if (!requireNamespace("sandwich", quietly = TRUE)) {
    stop("Conley covariances need the sandwich package.", call. = FALSE)
  }
  threads <- check_count(threads)
  check_fit(x)
  scores <- sandwich::estfun(x)
  bread <- sandwich::bread(x)
  if (is.null(colnames(scores)) && length(stats::coef(x)) == ncol(scores)) {
    colnames(scores) <- names(stats::coef(x))
  }
  # Under na.exclude the scores are padded with NA rows for dropped cases.
  dropped <- stats::na.action(x)
  if (inherits(dropped, "exclude") && nrow(scores) > length(dropped) &&
      all(is.na(scores[dropped, ]))) {
    scores <- scores[-dropped, , drop = FALSE]
  }
  n <- nrow(scores)
  loc <- conley_coords(coords)
  m <- length(loc$x)
  # Observations with weight zero carry no information: like fixest, and
  # like the bread of lm() and glm(), the covariance leaves them out.
  used <- positive_weight(x, n)
  rows <- list(total = m, fit = n, coords = model_rows(x, m, n)[used], model = which(used))
  # Copies of a million rows cost more than the search: only where rows go.
  if (!all(used)) scores <- scores[used, , drop = FALSE]
  if (length(rows$coords) != m || is.unsorted(rows$coords, strictly = TRUE)) {
    loc$x <- loc$x[rows$coords]
    loc$y <- loc$y[rows$coords]
  }
  if (!all(is.finite(loc$x)) || !all(is.finite(loc$y))) {
    stop("`coords` must hold finite coordinates for every observation used in the fit.",
         call. = FALSE)
  }
  if (loc$longlat) check_longlat(loc$x, loc$y)
  panel <- panel_structure(unit, time, lag_cutoff, rows)
  prep <- list(scores = scores, bread = bread, hc0_meat = crossprod(scores), x = loc$x,
               y = loc$y, longlat = loc$longlat, unit_name = loc$unit_name, panel = panel,
               threads = threads, network = NULL, n_params = fitted_parameters(x, ncol(scores)),
               distance = if (loc$longlat) "great circle" else "planar")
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
    prep$distance <- "network"
  }
  prep
}

# Fits whose scores and bread sandwich cannot take, refused with what to do
# instead.
check_fit <- function(x) {
  if (inherits(x, "fixest_multi")) {
    stop("`x` is a fixest_multi object (several fixest estimations); pass one estimation at a time, e.g. `summary(fits, vcov = function(x) vcovConley(x, coords, cutoff))` or `lapply(fits, vcovConley, coords, cutoff)`.",
         call. = FALSE)
  }
  if (inherits(x, "felm")) {
    stop("`x` is an lfe::felm() fit, which provides no scores (estfun) or bread; fit the same model with fixest::feols() (`y ~ x | fe`, or `y ~ 1 | fe | endo ~ inst` for IV) and pass that.",
         call. = FALSE)
  }
  if (inherits(x, "fixest") && isTRUE(x$lean)) {
    stop("`x` was fitted with `lean = TRUE`, which drops the scores the covariance needs; refit without it.",
         call. = FALSE)
  }
}

# Which of the fit's n observations have a positive weight (all, without
# weights).
positive_weight <- function(x, n) {
  w <- if (inherits(x, "fixest")) NULL else stats::weights(x)
  if (is.null(w) || length(w) != n) return(rep(TRUE, n))
  w != 0
}

# The number of estimated parameters for the small-sample factor: the
# coefficients, and for fixest fits the levels of the absorbed fixed effects
# (less one per further fixed effect), as fixest counts them.
fitted_parameters <- function(x, k) {
  if (!inherits(x, "fixest") || is.null(x$fixef_sizes)) return(k)
  k + sum(x$fixef_sizes) - (length(x$fixef_sizes) - 1)
}

# Locations of the observations: planar x / y, or longitude / latitude in
# degrees (sf in a geographic CRS, or a data frame or matrix with columns
# named for longitude and latitude).
conley_coords <- function(coords) {
  if (is_sf_like(coords)) {
    xy <- point_xy(coords, "coords")
    longlat <- sf_is_longlat(coords)
    crs <- sf::st_crs(coords)
    unit <- if (longlat) "km" else crs_unit(crs)
    return(list(x = xy$x, y = xy$y, longlat = longlat, unit_name = unit,
                crs = if (is.na(crs)) NA else crs))
  }
  named <- if (is.data.frame(coords) || is.matrix(coords)) colnames(coords)
  ll <- lonlat_columns(named)
  planar <- all(c("x", "y") %in% named)
  if (!is.null(ll) && planar) {
    stop(sprintf("`coords` has both planar columns `x`, `y` and longitude/latitude columns `%s`, `%s`; pass only the pair to use.",
                 ll[1], ll[2]), call. = FALSE)
  }
  if (!is.null(ll)) {
    column <- function(name) if (is.data.frame(coords)) coords[[name]] else coords[, name]
    lon <- column(ll[1])
    lat <- column(ll[2])
    check_coordinates(lon, paste0("coords$", ll[1]))
    check_coordinates(lat, paste0("coords$", ll[2]))
    return(list(x = as.numeric(lon), y = as.numeric(lat), longlat = TRUE, unit_name = "km",
                crs = NA))
  }
  if (is.data.frame(coords) && !planar) {
    stop("`coords` must have columns `x` and `y` (planar) or longitude and latitude in degrees (`lon`/`long`/`lng`/`longitude` with `lat`/`latitude`, in any case).",
         call. = FALSE)
  }
  xy <- point_xy(coords, "coords")
  list(x = xy$x, y = xy$y, longlat = FALSE, unit_name = "coordinate units", crs = NA)
}

# The names of the longitude and latitude columns among `names` (any case),
# or NULL.
lonlat_columns <- function(names) {
  if (is.null(names)) return(NULL)
  low <- tolower(names)
  lat <- match(c("lat", "latitude"), low)
  lon <- match(c("lon", "long", "lng", "longitude"), low)
  if (all(is.na(lat)) || all(is.na(lon))) return(NULL)
  c(names[lon[!is.na(lon)][1]], names[lat[!is.na(lat)][1]])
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
  # Ranges first: the positions are looked up only for bad input.
  if (min(lat) >= -90 && max(lat) <= 90 && min(lon) >= -180 && max(lon) <= 360) return(invisible())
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
model_rows <- function(x, m, n) {
  if (m == n) return(seq_len(m))
  if (inherits(x, "fixest")) {
    if (!is.null(x$nobs_origin) && m == x$nobs_origin) return(fixest_rows(x))
    stop(sprintf("`coords` has %d rows, but the model uses %d observations of %d.", m, n,
                 x$nobs_origin), call. = FALSE)
  }
  dropped <- stats::na.action(x)
  if (!is.null(dropped) && m == n + length(dropped)) return(seq_len(m)[-dropped])
  subset <- if (is.call(x$call)) x$call$subset
  hint <- if (!is.null(subset)) {
    sprintf(" The model was fitted with `subset = %s`: give `coords` (and `unit`, `time`) for the rows of that subset only, e.g. `coords[%s, ]`.",
            deparse1(subset), deparse1(subset))
  } else {
    " Give one row per observation of the model's data, or per observation used."
  }
  stop(sprintf("`coords` has %d rows, but the model uses %d observations%s.%s", m, n,
               if (length(dropped)) sprintf(" and dropped %d", length(dropped)) else "", hint),
       call. = FALSE)
}

fixest_rows <- function(x) {
  if (!requireNamespace("fixest", quietly = TRUE)) {
    stop("`x` is a fixest fit; install the fixest package to use it.", call. = FALSE)
  }
  fixest::obs(x)
}

# Periods (spatial pairs count within a period only) and the serial
# structure (pairs of one unit within `lag_cutoff` time units). `rows` says
# which rows of vectors as long as `coords`, or as the fit's observations,
# are used.
panel_structure <- function(unit, time, lag_cutoff, rows) {
  n <- length(rows$coords)
  ok <- is.numeric(lag_cutoff) && !is.object(lag_cutoff) && length(lag_cutoff) == 1 &&
    !is.na(lag_cutoff) && lag_cutoff >= 0 && lag_cutoff == round(lag_cutoff) &&
    is.finite(lag_cutoff)
  if (!ok) abort_arg("lag_cutoff", "a single non-negative whole number", lag_cutoff)
  unit <- panel_vector(unit, "unit", rows)
  time <- panel_vector(time, "time", rows)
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
    same_unit <- u[o][-1] == u[o][-n]
    gap <- t[o][-1] - t[o][-n]
    dup <- which(same_unit & gap == 0)
    if (length(dup)) {
      stop(sprintf("`unit` and `time` must not repeat a (unit, time) pair when `lag_cutoff` > 0; %s at time %s appears twice.",
                   format(unit[o][dup[1]]), format(time[o][dup[1]])), call. = FALSE)
    }
    warn_no_serial_pairs(gap[same_unit], lag_cutoff, inherits(time, "Date"))
    serial <- list(unit = u[o], time = t[o], order = o, lag = lag_cutoff)
  }
  list(group = group, serial = serial)
}

# Times count in their own units: yearly Dates are 365 days apart, so a lag
# of 2 pairs nothing, and the result silently equals lag 0.
warn_no_serial_pairs <- function(gaps, lag, dates) {
  if (any(gaps <= lag)) return(invisible())
  hint <- if (dates) {
    " `time` is a Date, which counts days: for yearly data pass the year, e.g. `as.integer(format(time, \"%Y\"))`."
  } else if (length(gaps)) {
    sprintf(" Consecutive periods of a unit are at least %s apart in `time`'s units.", format(min(gaps)))
  } else {
    " No unit has two periods."
  }
  warning(sprintf("`lag_cutoff` = %s pairs no two observations of one unit, so the serial part is empty.%s",
                  format(lag), hint), call. = FALSE)
}

panel_vector <- function(v, arg, rows) {
  if (is.null(v)) return(NULL)
  if (!is.atomic(v) && !inherits(v, "Date")) abort_arg(arg, "a vector", v)
  if (length(v) == rows$total) {
    v <- v[rows$coords]
  } else if (length(v) == rows$fit) {
    v <- v[rows$model]
  } else {
    stop(sprintf("`%s` must have one value per row of `coords` (%d) or per observation used (%d), not %d.",
                 arg, rows$total, rows$fit, length(v)), call. = FALSE)
  }
  if (anyNA(v)) stop(sprintf("`%s` must not contain missing values.", arg), call. = FALSE)
  v
}
