# Argument checks shared by the exported functions. Messages name the
# argument, say what it must be and show what was given.

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1) return(format(x))
  paste0("a ", class(x)[1], " of length ", length(x))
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
  if (!is.numeric(x)) abort_arg(arg, "numeric", x)
  invisible(x)
}

is_sf_like <- function(x) inherits(x, c("sf", "sfc", "sfg"))

# The geometry column of an sf object (or an sfc), after checking that every
# geometry is of one of `types`.
sf_geometry <- function(x, types, arg) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop(sprintf("`%s` is an sf object; install the sf package to use it.", arg), call. = FALSE)
  }
  geom <- sf::st_geometry(x)
  if (!all(as.character(sf::st_geometry_type(geom)) %in% types)) {
    stop(sprintf("`%s` must hold %s geometries only.", arg, paste(types, collapse = " or ")),
         call. = FALSE)
  }
  geom
}

# Points as x / y vectors, from an sf POINT object, a two-column matrix or a
# data frame with columns x and y.
point_xy <- function(points, arg = "points") {
  if (is_sf_like(points)) {
    xy <- sf::st_coordinates(sf_geometry(points, "POINT", arg))
    return(list(x = unname(xy[, 1]), y = unname(xy[, 2])))
  }
  if (is.data.frame(points)) {
    if (!all(c("x", "y") %in% names(points))) {
      stop(sprintf("`%s` must have columns `x` and `y`.", arg), call. = FALSE)
    }
    points <- cbind(points$x, points$y)
  }
  if (!is.matrix(points) || ncol(points) != 2 || !is.numeric(points)) {
    abort_arg(arg, "an sf POINT object, a two-column numeric matrix or a data frame with `x` and `y`",
              points)
  }
  list(x = as.numeric(points[, 1]), y = as.numeric(points[, 2]))
}
