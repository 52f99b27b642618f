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
  dropped <- stats::na.action(x)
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
  frame <- tryCatch(stats::model.frame(x), error = function(e) NULL)
  if (is.null(frame) || nrow(frame) != n) return(NULL)
  data <- fitted()
  if (is.data.frame(data)) {
    rows <- match(rownames(frame), rownames(data))
    total <- nrow(data)
  } else if (is.null(data)) {
    rows <- suppressWarnings(as.integer(rownames(frame)))
    total <- NA_integer_
  } else {
    return(NULL)
  }
  if (anyNA(rows)) return(NULL)
  structure(rows, data = total)
}

# Which of the fit's n observations have a positive weight (all, without
# weights). weights() of an na.exclude fit is padded with NA for the
# dropped rows, as its scores are.
positive_weight <- function(x, n, dropped) {
  w <- stats::weights(x)
  if (!is.null(w) && inherits(dropped, "exclude") && length(w) == n + length(dropped)) {
    w <- w[-dropped]
  }
  if (is.null(w) || length(w) != n) return(rep(TRUE, n))
  w != 0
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
  data <- if (is.call(x$call)) x$call$data
  if (is.null(data)) return(NULL)
  env <- tryCatch(environment(stats::formula(x)), error = function(e) NULL)
  if (is.null(env)) return(NULL)
  tryCatch(eval(data, env), error = function(e) NULL)
}

# fitted_data() evaluated at most once, when first asked for: re-evaluating
# the call's data can be costly (a file read, a large subset).
fitted_data_source <- function(x) {
  found <- FALSE
  data <- NULL
  function() {
    if (!found) {
      data <<- fitted_data(x)
      found <<- TRUE
    }
    data
  }
}

# Selects the fit's observations of a per-observation input with `len`
# rows, given one row per row of the fitted data, per observation of the
# fit, or per observation used (weight above zero). Returns the positions
# to keep, or NULL when the input already holds exactly the rows used.
align_rows <- function(len, rows, arg) {
  n_used <- sum(rows$used)
  if (len == n_used) return(NULL)
  if (len == length(rows$used)) return(which(rows$used))
  if (!is.na(rows$data) && len == rows$data) return(rows$rows[rows$used])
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

# An input given as columns of a data frame: a one-sided formula (`~ lon +
# lat`, `~ state`) or column names, `size` of them. The columns come from
# `data`, or from the data the model was fitted on (`fitted()`). Anything
# else is returned as it is.
data_columns <- function(value, size, arg, data, fitted) {
  formula <- inherits(value, "formula")
  names_given <- is.character(value) && !is.object(value) && length(value) == size &&
    !anyNA(value)
  if (!formula && !names_given) return(value)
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
  data <- columns_source(data, fitted, arg)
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
  if (size == 1) return(cols[[1]])
  for (i in 1:2) check_coordinates(cols[[i]], sprintf("%s` column `%s", arg, labels[i]))
  # A matrix named by the columns: their names still say whether they hold
  # longitude/latitude or x/y.
  xy <- cbind(as.numeric(cols[[1]]), as.numeric(cols[[2]]))
  colnames(xy) <- labels
  xy
}

columns_source <- function(data, fitted, arg) {
  if (is.null(data)) {
    data <- fitted()
    if (is.null(data)) {
      stop(sprintf("`%s` names columns, but the data `x` was fitted on cannot be found; pass it as `data`.",
                   arg), call. = FALSE)
    }
  }
  if (!is.data.frame(data)) abort_arg("data", "a data frame", data)
  if (inherits(data, "sf")) data <- sf::st_drop_geometry(data)
  data
}
