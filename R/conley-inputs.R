# Inputs of the Conley covariance: the fit's scores and bread, the
# observations' locations and distance unit, the rows the model used, and
# the panel structure (periods and serial pairs).

# Where the observations used in the fit lie (`where`), and the fit's
# scores, bread and counts (`fit`), for new_conley_problem().
# Per-observation inputs may be columns of `data` (or of the data the model
# was fitted on); all of them are aligned with the fit's rows once.
conley_inputs <- function(x, coords, network, unit, time, lag_cutoff, threads, data = NULL,
                          distance = "auto", distances = NULL, cluster = NULL) {
  check_fit(x)
  scores <- fit_scores(x, threads)
  bread <- fit_bread(x)
  if (!is.null(data) && !is.data.frame(data)) abort_arg("data", "a data frame", data)
  fitted <- fitted_data_source(x, data)
  rows <- fit_rows(x, nrow(scores), fitted)
  # Observations with weight zero carry no information: like fixest, and
  # like the bread of lm() and glm(), the covariance leaves them out.
  # Copies of a million rows cost more than the search: only where rows go.
  if (!all(rows$used)) scores <- scores[rows$used, , drop = FALSE]
  source <- column_source(x, fitted, rows, given = !is.null(data))
  where <- if (is.null(distances)) {
    locate_observations(coords, network, unit, time, lag_cutoff, threads, distance, source, rows)
  } else {
    distance_observations(distances, unit, time, lag_cutoff, threads, source, rows)
  }
  cluster <- panel_vector(data_columns(cluster, 1, "cluster", source), "cluster", rows)
  if (!is.null(cluster)) where$cluster <- match(cluster, unique(cluster))
  hc0_meat <- cpp_score_crossprod(scores, where$threads)
  dimnames(hc0_meat) <- list(colnames(scores), colnames(scores))
  list(where = where,
       fit = list(scores = scores, bread = bread, hc0_meat = hc0_meat,
                  n_params = fitted_parameters(x, ncol(scores)),
                  bread_scale = bread_scale(x, rows)))
}

# The number of observations the fit's bread is scaled by. sandwich's
# breads are that number times the inverse Hessian: for most models the
# rows of the scores, observations of weight zero included (rlm, ...);
# lm's and glm's (and this package's own for lm) count the model and
# residual degrees of freedom, which leave those out, as fixest leaves out
# their rows; polr's take its count, the sum of its weights, and betareg's
# its count of positive weights.
bread_scale <- function(x, rows) {
  method <- bread_method(x)
  if (inherits(x, "fixest") || method %in% c("lm", "glm")) return(sum(rows$used))
  count <- if (!is.na(method)) switch(method, polr = x$n, betareg = x$nobs, NULL)
  if (is.numeric(count) && length(count) == 1) return(count)
  length(rows$used)
}

# The class whose bread() method sandwich dispatches to for the fit.
bread_method <- function(x) {
  for (cl in class(x)) {
    if (!is.null(utils::getS3method("bread", cl, optional = TRUE, envir = asNamespace("sandwich")))) {
      return(cl)
    }
  }
  NA_character_
}

# Locations, distance kind and unit, and panel structure of the observations
# `rows` (from fit_rows()) selects; `source(arg)` gives the data the inputs'
# formulas and column names may refer to (column_source()).
locate_observations <- function(coords, network, unit, time, lag_cutoff, threads, distance,
                                source, rows) {
  threads <- check_count(threads)
  coords <- data_columns(coords, 2, "coords", source)
  loc <- read_points(coords$value, "coords")
  keep <- align_rows(length(loc$x), rows, "coords", coords$per_data_row)
  if (!is.null(keep)) {
    loc$x <- loc$x[keep]
    loc$y <- loc$y[keep]
  }
  spans <- finite_spans(loc$x, loc$y)
  if (is.null(spans)) {
    stop("`coords` must hold finite coordinates for every observation used in the fit.",
         call. = FALSE)
  }
  if (!is.null(network) && distance != "auto") {
    stop(sprintf("`distance = \"%s\"` cannot be used with `network`: distances are measured along the network's lines (planar, or great-circle arcs for lines in longitude/latitude).",
                 distance), call. = FALSE)
  }
  longlat <- if (is.null(network)) great_circle(loc, distance, "coords") else loc$kind == "longlat"
  if (longlat && is.null(network)) check_longlat(loc$x, loc$y, spans = spans)
  panel <- read_panel(unit, time, lag_cutoff, source, rows)
  prep <- list(x = loc$x, y = loc$y, spans = spans, longlat = longlat,
               unit_name = if (longlat) "km" else crs_unit(loc$crs), panel = panel,
               threads = threads, network = NULL,
               distance = if (longlat) "great circle" else "planar")
  if (!is.null(network)) {
    check_network(network)
    check_points_on_network(network, loc, "coords")
    prep$longlat <- FALSE
    prep$network <- network
    # Snapped once for every kernel and cutoff asked of these observations.
    prep$attachments <- network_attachments(network, loc$x, loc$y, threads)
    prep$unit_name <- network_unit(network, prep$unit_name)
    prep$distance <- "network"
  }
  prep
}

# The panel structure (periods, serial pairs) from `unit` and `time` as
# given: values, columns of the data or formulas.
read_panel <- function(unit, time, lag_cutoff, source, rows) {
  panel_structure(data_columns(unit, 1, "unit", source), data_columns(time, 1, "time", source),
                  lag_cutoff, rows)
}

# Whether x is an lm() fit itself (not a glm, mlm or other subclass) with
# its QR decomposition, whose scores and bread are computed here.
plain_lm <- function(x) identical(class(x), "lm") && !is.null(x$qr)

# The fit's scores for sandwich, a row for each observation the fit used. A
# plain lm() fit's are its model matrix times its residuals (and weights),
# multiplied in compiled code as sandwich::estfun() multiplies them in R,
# into a matrix on large pages: R's own product of a million rows by ten
# columns spends most of its time mapping the result's fresh pages.
fit_scores <- function(x, threads) {
  if (plain_lm(x)) {
    design <- stats::model.matrix(x)
    aliased <- is.na(x$coefficients)
    if (any(aliased)) design <- design[, !aliased, drop = FALSE]
    weights <- if (is.null(x$weights)) numeric() else x$weights
    scores <- cpp_linear_scores(design, as.vector(x$residuals), weights, check_count(threads))
    dimnames(scores) <- list(NULL, colnames(design))
    return(scores)
  }
  scores <- sandwich::estfun(x)
  # The covariance is named by the fit's coefficients, not by the scores'
  # columns: some estfun() methods name them otherwise or leave names blank
  # (fixest's IV scores), and vcov consumers match coefficients by name.
  estimated <- stats::coef(x)
  estimated <- estimated[!is.na(estimated)]
  # Renaming copies the matrix (the fit holds it too): only where it differs.
  if (length(estimated) == ncol(scores) && !is.null(names(estimated)) &&
      !identical(colnames(scores), names(estimated))) {
    colnames(scores) <- names(estimated)
  }
  # Under na.exclude the scores are padded with NA rows for dropped cases.
  dropped <- fit_na_action(x)
  if (inherits(dropped, "exclude") && nrow(scores) > length(dropped) &&
      all(is.na(scores[dropped, ]))) {
    scores <- scores[-dropped, , drop = FALSE]
  }
  scores
}

# The fit's bread for sandwich. A plain lm() fit's comes from its QR
# decomposition here: the inverse of R'R over its first `rank` columns,
# times rank plus residual degrees of freedom, the matrix and factor that
# sandwich::bread() takes from summary.lm(). summary.lm() also works through
# the residuals and fitted values of every observation, which for millions
# of rows costs more than the rest of the covariance's R side.
fit_bread <- function(x) {
  if (!plain_lm(x) || !isTRUE(x$rank > 0)) return(sandwich::bread(x))
  kept <- seq_len(x$rank)
  unscaled <- chol2inv(x$qr$qr[kept, kept, drop = FALSE])
  labels <- names(x$coefficients)[x$qr$pivot[kept]]
  dimnames(unscaled) <- list(labels, labels)
  unscaled * as.vector(x$rank + x$df.residual)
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
  if (!has_scores(x)) {
    abort_arg("x", "a fitted model with scores and a bread for sandwich: an lm, glm or fixest fit (feols, feglm, fepois), or another model sandwich supports (ivreg, ...)",
              x)
  }
}

# Whether sandwich has estfun() and bread() methods for the fit.
has_scores <- function(x) {
  has <- function(generic) {
    any(vapply(class(x), function(cl) {
      !is.null(utils::getS3method(generic, cl, optional = TRUE, envir = asNamespace("sandwich")))
    }, logical(1)))
  }
  has("estfun") && has("bread")
}

# The number of estimated parameters for the small-sample factor: the
# coefficients, and for fixest fits the levels of the absorbed fixed effects
# (less one per further fixed effect), as fixest counts them.
fitted_parameters <- function(x, k) {
  if (!inherits(x, "fixest") || is.null(x$fixef_sizes)) return(k)
  k + sum(x$fixef_sizes) - (length(x$fixef_sizes) - 1)
}

# Lengths along a network in longitude/latitude are in metres; a network of
# costs measures in the costs' own unit, which no CRS states.
network_unit <- function(network, fallback) {
  if (!is.null(network$cost)) return(cost_unit)
  if (network_is_longlat(network)) return("m")
  if (!is.null(network$crs) && !is.na(network$crs)) crs_unit(network$crs) else fallback
}

cost_unit <- "cost units"

# A cutoff (or several) as plain numbers in the unit of the distances; a
# `units` value is converted to it.
check_conley_cutoff <- function(cutoff, unit_name, arg = "cutoff", single = TRUE) {
  if (inherits(cutoff, "units")) {
    target <- switch(unit_name, km = "km", m = "m", ft = "ft", "us-ft" = "us_survey_foot", NA)
    if (is.na(target)) {
      known <- if (identical(unit_name, cost_unit)) "the network's costs" else "the coordinates"
      stop(sprintf("`%s` has units, but the unit of %s is not known; give it as a plain number in that unit.",
                   arg, known), call. = FALSE)
    }
    cutoff <- as.numeric(units::set_units(cutoff, target, mode = "standard"))
  }
  ok <- is.numeric(cutoff) && !is.object(cutoff) && length(cutoff) >= 1 &&
    (!single || length(cutoff) == 1) && !anyNA(cutoff) && all(is.finite(cutoff)) &&
    all(cutoff > 0)
  if (!ok) {
    must <- if (single) "a single positive finite number" else "a vector of positive finite numbers"
    if (is.numeric(cutoff) && !is.object(cutoff) && length(cutoff) > 1 && !single) {
      bad <- which(is.na(cutoff) | !is.finite(cutoff) | cutoff <= 0)[1]
      stop(sprintf("`%s` must be %s; element %d is %s.", arg, must, bad,
                   if (is.na(cutoff[bad])) "NA" else exact_number(cutoff[bad])), call. = FALSE)
    }
    abort_arg(arg, must, cutoff)
  }
  cutoff
}

# Planar distances are measured with the coordinates scaled by one power of
# two, exactly, so that the largest is near 1; distances below 2^-450 of
# it then lose their digits in squares that underflow. A distance of
# interest (the cutoff, or the narrowest bin) that small beside the largest
# coordinate is refused: a far point (a placeholder such as 1e170, a
# coordinate in other units) would otherwise merge every near pair.
check_distance_scale <- function(prep, distance, arg) {
  if (prep$distance != "planar" || !length(prep$x)) return(invisible())
  largest <- max(abs(range(prep$x)), abs(range(prep$y)))
  if (distance >= largest * 2^-450) return(invisible())
  at <- which(pmax(abs(prep$x), abs(prep$y)) == largest)[1]
  stop(sprintf("`%s` = %s is too small beside the largest coordinate, %s (observation %d used in the fit): distances below 2^-450 of it cannot be measured exactly. Is that coordinate a placeholder or in other units? Remove it, or rescale the coordinates.",
               arg, exact_number(distance), exact_number(largest), at), call. = FALSE)
}

# Periods (spatial pairs count within a period only) and the serial
# structure (pairs of one unit within `lag_cutoff` time units). `rows` are
# the fit's rows, as fit_rows() finds them.
panel_structure <- function(unit, time, lag_cutoff, rows) {
  n <- sum(rows$used)
  ok <- is.numeric(lag_cutoff) && !is.object(lag_cutoff) && length(lag_cutoff) == 1 &&
    !is.na(lag_cutoff) && lag_cutoff >= 0 && lag_cutoff == round(lag_cutoff) &&
    is.finite(lag_cutoff)
  if (!ok) abort_arg("lag_cutoff", "a single non-negative whole number", lag_cutoff)
  unit <- panel_vector(unit, "unit", rows)
  time <- panel_vector(time, "time", rows)
  note_idle_unit(unit, time, lag_cutoff)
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
    # Integer units serve as they are; others are numbered.
    u <- if (is.integer(unit) && !is.object(unit)) unit else match(unit, unique(unit))
    o <- order(u, t)
    u <- u[o]
    t <- t[o]
    same_unit <- u[-1] == u[-n]
    gap <- t[-1] - t[-n]
    dup <- which(same_unit & gap == 0)
    if (length(dup)) {
      stop(sprintf("`unit` and `time` must not repeat a (unit, time) pair when `lag_cutoff` > 0; %s at time %s appears twice.",
                   format(unit[o][dup[1]]), format(time[o][dup[1]])), call. = FALSE)
    }
    warn_no_serial_pairs(gap[same_unit], lag_cutoff, inherits(time, "Date"))
    serial <- list(unit = u, time = t, order = o, lag = lag_cutoff)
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

# `unit` only pairs observations of one unit over time; without `time`, or
# with `lag_cutoff` = 0, it changes nothing, which users rarely mean.
note_idle_unit <- function(unit, time, lag_cutoff) {
  if (is.null(unit) || lag_cutoff > 0) return(invisible())
  message(if (is.null(time)) {
    "`unit` has no effect without `time`: give `time` and `lag_cutoff` >= 1 to add serial correlation within units."
  } else {
    "`unit` has no effect with `lag_cutoff` = 0: `time` keeps spatial pairs within periods, and `lag_cutoff` >= 1 adds serial correlation within units."
  })
}

panel_vector <- function(input, arg, rows) {
  v <- input$value
  if (is.null(v)) return(NULL)
  if (!is.atomic(v) && !inherits(v, "Date")) abort_arg(arg, "a vector", v)
  keep <- align_rows(length(v), rows, arg, input$per_data_row)
  if (!is.null(keep)) v <- v[keep]
  if (anyNA(v)) stop(sprintf("`%s` must not contain missing values.", arg), call. = FALSE)
  v
}
