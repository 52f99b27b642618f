# Argument checks shared by the exported functions. Messages name the
# argument, say what it must be and show what was given.

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1 && !is.object(x)) {
    if (is.na(x)) return(sprintf("`NA` (%s)", typeof(x)))
    return(switch(typeof(x),
      character = sprintf("the string \"%s\"", x),
      double = sprintf("the number %s", exact_number(x)),
      integer = sprintf("the integer %d", x),
      logical = sprintf("`%s`", x),
      sprintf("a %s value", typeof(x))
    ))
  }
  if (is.data.frame(x)) {
    return(sprintf("a data frame with %s", if (ncol(x)) paste("columns", paste0("`", names(x), "`", collapse = ", ")) else "no columns"))
  }
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  what <- paste0(class(x)[1], if (is.atomic(x) && !is.matrix(x)) paste0(" vector of length ", length(x)))
  paste(if (grepl("^[aeiou]", what)) "an" else "a", what)
}

# A double with enough digits to tell it from its neighbours (15, or 17 when
# 15 would round it).
exact_number <- function(x) {
  out <- sprintf("%.15g", x)
  long <- which(!is.na(x) & suppressWarnings(as.numeric(out)) != x)
  out[long] <- sprintf("%.17g", x[long])
  out
}

abort_arg <- function(arg, must, x) {
  stop(sprintf("`%s` must be %s, not %s.", arg, must, describe(x)), call. = FALSE)
}

check_positive <- function(x, arg = deparse(substitute(x))) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x <= 0) {
    abort_arg(arg, "a single positive finite number", x)
  }
  invisible(x)
}

check_count <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x >= 1 && x == round(x) &&
    x <= .Machine$integer.max
  if (!ok) abort_arg(arg, "a single positive whole number", x)
  invisible(as.integer(x))
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) abort_arg(arg, "TRUE or FALSE", x)
  invisible(x)
}

check_coordinates <- function(x, arg) {
  if (!is.numeric(x) || is.object(x) && !inherits(x, "units")) abort_arg(arg, "numeric", x)
  invisible(x)
}

# Stops naming the columns that a data frame argument lacks.
check_columns <- function(x, cols, arg) {
  missing <- setdiff(cols, names(x))
  if (length(missing)) {
    stop(sprintf("`%s` must have %s %s; %s missing.", arg,
                 if (length(cols) == 1) "a column" else "columns",
                 paste0("`", cols, "`", collapse = ", "),
                 paste(paste0("`", missing, "`", collapse = ", "),
                       if (length(missing) == 1) "is" else "are")), call. = FALSE)
  }
  invisible(x)
}

# `a`, or `b` where `a` is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a
