# The rows of a fit: which rows of the data a model was fitted on it used,
# found once for every kind of fit, and the columns of that data. Every
# per-observation input of the Conley covariances (coordinates, units,
# times) goes through align_rows(), so that it lines up with the fit's
# scores whatever dropped rows: missing values (na.omit, na.exclude),
# `subset`, zero weights, or fixest's removals.

# For a fit with `n` rows of scores (after removing na.exclude's padding):
# `data`, the number of rows of the data it was fitted on (NA when that is
# not known); `rows`, the positions in that data of the scores' rows (NULL
# when not known); `used`, which scores' rows carry weight. `fitted` gives
# the data the fit was fitted on (see fitted_data_source()).
fit_rows <- function(x, n, fitted) {
  if (inherits(x, "fixest")) {
    # fixest's scores hold only the observations it kept, and obs() says
    # where they are in the original data, after NA, singleton, fixed-effect
    # and zero-weight removals and `subset`.
    return(list(data = x$nobs_origin, rows = fixest_rows(x), used = rep(TRUE, n)))
  }
  dropped <- fit_na_action(x)
  rows <- data_rows(x, n, dropped, fitted)
  list(data = if (is.null(rows)) NA_integer_ else attr(rows, "data"), rows = c(rows),
       used = positive_weight(x, n, dropped))
}

# Positions of the fit's rows in its data. Without `subset`, the only rows
# dropped are those in the na.action; with it, the model frame's row names
# find the rows in the data frame the model was fitted on (or, for
# variables outside a data frame, are the positions themselves).
data_rows <- function(x, n, dropped, fitted) {
  subset <- if (is.call(x$call)) x$call$subset
  if (is.null(subset)) {
    total <- n + length(dropped)
    rows <- if (length(dropped)) seq_len(total)[-dropped] else seq_len(total)
    return(structure(rows, data = total))
  }
  frame <- stored_frame(x)
  if (is.null(frame) || nrow(frame) != n) return(NULL)
  data <- fitted()
  if (is.data.frame(data)) {
    rows <- frame_positions(rownames(frame), rownames(data))
    total <- nrow(data)
  } else if (is.null(data)) {
    rows <- frame_positions(rownames(frame), NULL)
    total <- NA_integer_
  } else {
    return(NULL)
  }
  if (is.null(rows)) return(NULL)
  structure(rows, data = total)
}

# The rows the fit's na.action dropped: where na.action() finds them, or
# where the model frame keeps them (betareg).
fit_na_action <- function(x) {
  dropped <- stats::na.action(x)
  if (is.null(dropped)) dropped <- attr(stored_frame(x), "na.action")
  dropped
}

# The model frame the fit keeps (lm, glm and most models that sandwich
# supports keep one as `model`); NULL where it keeps none. model.frame()
# would evaluate the call's data and subset again, which for a random draw
# gives other rows.
stored_frame <- function(x) {
  frame <- if (is.list(x)) x[["model"]]
  if (is.data.frame(frame)) frame
}

# Positions in the data (row names `data_names`, or positions where NULL)
# of the model frame's rows, or NULL where some row is not found.
# model.frame() keeps the data's row names, made unique by ".1", ".2", ...
# where a subset takes a row more than once.
frame_positions <- function(frame_names, data_names) {
  find <- function(names) {
    if (is.null(data_names)) suppressWarnings(as.integer(names)) else match(names, data_names)
  }
  rows <- find(frame_names)
  again <- which(is.na(rows))
  if (length(again)) rows[again] <- find(sub("\\.[0-9]+$", "", frame_names[again]))
  if (anyNA(rows)) NULL else rows
}

# Which of the fit's n observations have a positive weight (all, without
# weights). weights() of an na.exclude fit is padded with NA for the
# dropped rows, as its scores are.
positive_weight <- function(x, n, dropped) {
  w <- fit_weights(x, n, dropped)
  if (is.null(w)) return(rep(TRUE, n))
  w != 0
}

# The fit's weights on its n observations, or NULL for a fit without them.
fit_weights <- function(x, n, dropped = fit_na_action(x)) {
  w <- stats::weights(x)
  # Some fits (polr) keep their weights in the model frame only.
  if (is.null(w)) w <- stats::model.weights(stored_frame(x))
  if (!is.null(w) && inherits(dropped, "exclude") && length(w) == n + length(dropped)) {
    w <- w[-dropped]
  }
  if (is.null(w) || length(w) != n) NULL else w
}

fixest_rows <- function(x) {
  if (!requireNamespace("fixest", quietly = TRUE)) {
    stop("`x` is a fixest fit; install the fixest package to use it.", call. = FALSE)
  }
  fixest::obs(x)
}

# The data frame a model was fitted on, or NULL when it cannot be found (a
# fit without `data`, or data no longer in reach).
fitted_data <- function(x) {
  if (inherits(x, "fixest")) {
    return(tryCatch(fixest::fixest_data(x, sample = "original"), error = function(e) NULL))
  }
  data <- call_data(x)
  if (is.null(data)) return(NULL)
  env <- tryCatch(environment(stats::formula(x)), error = function(e) NULL)
  if (is.null(env)) return(NULL)
  tryCatch(eval(data, env), error = function(e) NULL)
}

call_data <- function(x) if (is.call(x$call)) x$call$data

# The data the fit's rows are found in and its inputs' columns read from:
# `data` where the caller gives it, else fitted_data(), evaluated at most
# once, when first asked for (evaluating the call's data again can be
# costly: a file read, a large subset).
fitted_data_source <- function(x, data = NULL) {
  if (!is.null(data)) return(function() data)
  found <- FALSE
  function() {
    if (!found) {
      data <<- fitted_data(x)
      found <<- TRUE
    }
    data
  }
}

# The data frame that inputs naming columns read from (see
# fitted_data_source()), checked when first asked for: its rows at the
# fit's positions must hold the fit's response. The call's data evaluated
# again can differ from what was fitted (a random draw, data changed
# since), and the columns would then belong to other observations.
column_source <- function(x, fitted, rows, given) {
  checked <- NULL
  function(arg) {
    if (is.null(checked)) {
      data <- fitted()
      if (is.null(data)) {
        stop(sprintf("`%s` names columns, but the data `x` was fitted on cannot be found; pass it as `data`.",
                     arg), call. = FALSE)
      }
      if (!is.data.frame(data)) abort_arg("data", "a data frame", data)
      if (inherits(data, "sf")) data <- sf::st_drop_geometry(data)
      if (!is.null(x)) check_fitted_rows(x, data, rows, given)
      checked <<- data
    }
    checked
  }
}

# Refuses data whose rows at the fit's positions do not hold the fit's
# response. Where the fit keeps no response, or its left-hand side cannot
# be evaluated in the data, there is nothing to compare.
check_fitted_rows <- function(x, data, rows, given) {
  if (is.null(rows$rows) || (!is.na(rows$data) && nrow(data) != rows$data)) return(invisible())
  fit_y <- fit_response(x)
  lhs <- fit_lhs(x)
  if (is.null(fit_y) || is.null(lhs) || length(fit_y) != length(rows$rows)) return(invisible())
  data_y <- tryCatch(eval(lhs$expr, data, lhs$env), error = function(e) NULL)
  if (!is.atomic(data_y) && !is.factor(data_y) || !is.null(dim(data_y)) ||
      length(data_y) != nrow(data)) {
    return(invisible())
  }
  data_y <- data_y[rows$rows]
  bad <- first_difference(fit_y, data_y)
  if (is.na(bad)) return(invisible())
  differs <- function(place) {
    sprintf("the response `%s` of the fit's observation %d is %s in the fit but %s in row %d of %s",
            deparse1(lhs$expr), bad, format(fit_y[bad], digits = 15),
            format(data_y[bad], digits = 15), rows$rows[bad], place)
  }
  if (given) {
    stop(sprintf("`data` is not the data `x` was fitted on: %s. Pass the data frame the model was fitted on, with its rows in the same order.",
                 differs("`data`")), call. = FALSE)
  }
  stop(sprintf("The data `x` was fitted on, `%s` evaluated again, is not what was fitted: %s. It draws at random or has changed since the fit; pass the data the model was fitted on as `data`.",
               deparse1(call_data(x)), differs("the data now")), call. = FALSE)
}

# The response of the fit's observations as the fit holds it: its model
# frame's, or for fixest fits the fitted values plus the residuals (for IV
# fits `iv_residuals`: their `residuals` are taken at the first stage's
# fitted regressors, and do not add up to the response).
fit_response <- function(x) {
  y <- if (inherits(x, "fixest")) {
    e <- if (is.null(x$iv_residuals)) x$residuals else x$iv_residuals
    if (is.numeric(x$fitted.values) && length(x$fitted.values) == length(e)) {
      x$fitted.values + e
    }
  } else {
    frame <- stored_frame(x)
    if (!is.null(frame)) stats::model.response(frame)
  }
  if (is.null(y) || !is.null(dim(y))) return(NULL)
  unname(y)
}

# The left-hand side of the fit's formula and where to evaluate it.
fit_lhs <- function(x) {
  f <- if (inherits(x, "fixest")) x$fml else tryCatch(stats::formula(x), error = function(e) NULL)
  if (!inherits(f, "formula") || length(f) != 3) return(NULL)
  list(expr = f[[2]], env = environment(f))
}

# The first position where two responses differ (factors and text by
# their labels, numbers up to the rounding of a fitted value plus its
# residual), or NA.
first_difference <- function(a, b) {
  if (is.factor(a) || is.factor(b) || is.character(a) || is.character(b)) {
    differ <- as.character(a) != as.character(b)
  } else {
    a <- as.numeric(a)
    b <- as.numeric(b)
    gap <- abs(a - b)
    # min() and max() skip missing values in place; range() copies them out.
    tol <- 1e-9 * max(abs(c(min(a, na.rm = TRUE), max(a, na.rm = TRUE))))
    # Complete responses that agree, the common case, cost one pass.
    if (!anyNA(gap)) return(if (max(gap, 0) <= tol) NA_integer_ else which(gap > tol)[1])
    differ <- gap > tol
  }
  differ <- differ | (is.na(a) != is.na(b))
  which(differ %in% TRUE)[1]
}

# Selects the fit's observations of a per-observation input with `len`
# rows, given one row per row of the fitted data, per observation of the
# fit, or per observation used (weight above zero). Returns the positions
# to keep, or NULL when the input already holds exactly the rows used.
# Where the fit takes the data's rows in another order (a subset that
# reorders or repeats them), an input with one row per observation could
# be in either order: it is refused unless only one reading fits its length.
# With `per_data_row`, the input holds one row per row of the data (columns
# of it).
align_rows <- function(len, rows, arg, per_data_row = FALSE) {
  n_used <- sum(rows$used)
  if (per_data_row) return(data_positions(len, rows, arg))
  per_obs <- len == n_used || len == length(rows$used)
  per_data <- !is.na(rows$data) && len == rows$data && !is.null(rows$rows)
  in_order <- is.null(rows$rows) || !is.unsorted(rows$rows, strictly = TRUE)
  if (per_obs && (in_order || !per_data)) {
    if (!in_order) {
      stop(sprintf("`%s` has %d %s, one per observation used, but the fit takes the rows of its data in another order (its `subset` reorders or repeats them), so their order is ambiguous: name columns of the data with a formula such as `~ lon + lat`, or give one per row of the fit's data (%d).",
                   arg, len, if (arg == "coords") "rows" else "values", rows$data),
           call. = FALSE)
    }
    return(if (len == n_used) NULL else which(rows$used))
  }
  if (per_data && !per_obs) return(rows$rows[rows$used])
  if (per_data) {
    stop(sprintf("`%s` has %d %s, as many as the fit's data has rows and the fit uses observations, but the fit takes those rows in another order (its `subset` reorders or repeats them): name columns of the data with a formula such as `~ lon + lat` so that each observation finds its own row.",
                 arg, len, if (arg == "coords") "rows" else "values"), call. = FALSE)
  }
  whole <- !is.na(rows$data) && rows$data > n_used
  data <- if (whole) sprintf("was fitted on %d rows of data and ", rows$data) else ""
  forms <- if (whole) {
    sprintf("one per row of the fit's data (%d) or per observation used (%d)", rows$data, n_used)
  } else {
    sprintf("one per observation used (%d)", n_used)
  }
  stop(sprintf("`%s` has %d %s, but the model %suses %d observations: give %s, or name columns of the data with `data` and a formula such as `~ lon + lat`.",
               arg, len, if (arg == "coords") "rows" else "values", data, n_used, forms),
       call. = FALSE)
}

# The positions of the observations used in an input read from the data's
# columns, or NULL where they are all of its rows in order.
data_positions <- function(len, rows, arg) {
  if (is.null(rows$rows)) {
    stop(sprintf("`%s` names columns of the data, but which rows of it the fit used cannot be told (its model frame's row names are not the data's): pass the data the model was fitted on as `data`, or give `%s` with one value per observation used.",
                 arg, arg), call. = FALSE)
  }
  if (!is.na(rows$data) && len != rows$data) {
    stop(sprintf("`%s` names columns of a data frame with %d rows, but the model was fitted on %d: pass the data the model was fitted on as `data`.",
                 arg, len, rows$data), call. = FALSE)
  }
  keep <- rows$rows[rows$used]
  if (length(keep) == len && !is.unsorted(keep, strictly = TRUE)) NULL else keep
}

# An input given as columns of a data frame: a one-sided formula (`~ lon +
# lat`, `~ state`) or column names, `size` of them, read from `source(arg)`
# (column_source()). Returns list(value, per_data_row): the columns, one row
# per row of the data, or anything else as it is.
data_columns <- function(value, size, arg, source) {
  formula <- inherits(value, "formula")
  names_given <- is.character(value) && !is.object(value) && length(value) == size &&
    !anyNA(value)
  if (!formula && !names_given) return(list(value = value, per_data_row = FALSE))
  if (formula) {
    if (length(value) != 2) {
      stop(sprintf("`%s` must be a one-sided formula such as %s, not a formula with a left-hand side.",
                   arg, if (size == 2) "`~ lon + lat`" else "`~ state`"), call. = FALSE)
    }
    labels <- attr(stats::terms(value), "term.labels")
  } else {
    labels <- value
  }
  if (length(labels) != size) {
    stop(sprintf("`%s` must name %s, not %d.", arg,
                 if (size == 2) "two columns (x and y, or longitude and latitude)" else "one column",
                 length(labels)), call. = FALSE)
  }
  data <- source(arg)
  cols <- lapply(labels, function(label) {
    if (!formula) {
      if (!label %in% names(data)) {
        stop(sprintf("`%s` names the column `%s`, which the data lacks; its columns are %s.", arg,
                     label, paste0("`", utils::head(names(data), 20), "`", collapse = ", ")),
             call. = FALSE)
      }
      return(data[[label]])
    }
    v <- tryCatch(eval(str2lang(label), data, environment(value)), error = function(e) {
      stop(sprintf("`%s`: cannot evaluate `%s` in the data: %s", arg, label, conditionMessage(e)),
           call. = FALSE)
    })
    if (inherits(v, "AsIs")) class(v) <- setdiff(class(v), "AsIs")
    v
  })
  if (size == 1) return(list(value = cols[[1]], per_data_row = TRUE))
  for (i in 1:2) check_coordinates(cols[[i]], sprintf("%s` column `%s", arg, labels[i]))
  # A matrix named by the columns: their names still say whether they hold
  # longitude/latitude or x/y.
  xy <- cbind(as.numeric(cols[[1]]), as.numeric(cols[[2]]))
  colnames(xy) <- labels
  list(value = xy, per_data_row = TRUE)
}
