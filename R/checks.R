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

is_sf_like <- function(x) inherits(x, c("sf", "sfc", "sfg"))

need_sf <- function(arg) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop(sprintf("`%s` is an sf object; install the sf package to use it.", arg), call. = FALSE)
  }
}

# The geometry column of an sf object (or an sfc), after checking that every
# geometry is of one of `types`; empty geometries of any type are allowed.
sf_geometry <- function(x, types, arg) {
  need_sf(arg)
  geom <- sf::st_geometry(x)
  # A layer of one type says so in its class.
  if (class(geom)[1] %in% paste0("sfc_", types)) return(geom)
  type <- as.character(sf::st_geometry_type(geom))
  if (!all(type %in% types | sf::st_is_empty(geom))) {
    stop(sprintf("`%s` must hold %s geometries only, not %s.", arg,
                 paste(types, collapse = " or "),
                 paste(setdiff(unique(type), types), collapse = ", ")), call. = FALSE)
  }
  geom
}

# Vertex coordinates of the non-empty features of an sfc with their feature
# (position in the layer) and, for each vertex, the number of the piece (line
# part or polygon ring) it belongs to, pieces numbered in order. Each
# geometry type is read as it is, without casting: the last L column of its
# coordinates numbers the features, the others the parts and rings within
# them. Z and M values are dropped.
sf_vertices <- function(geom, arg) {
  fast <- sf_vertices_matrices(geom, arg)
  if (!is.null(fast)) return(fast)
  type <- as.character(sf::st_geometry_type(geom))
  keep <- !sf::st_is_empty(geom)
  out <- list()
  for (t in unique(type[keep])) {
    idx <- which(type == t & keep)
    xy <- sf::st_coordinates(geom[idx])
    levels <- grep("^L[0-9]$", colnames(xy), value = TRUE)
    # Points have no L column: one row per feature.
    last <- levels[length(levels)]
    inner <- setdiff(levels, last)
    out[[t]] <- data.frame(
      x = unname(xy[, "X"]), y = unname(xy[, "Y"]),
      feature = if (length(levels)) idx[xy[, last]] else idx,
      part = if ("L2" %in% inner) unname(xy[, "L2"]) else 0,
      ring = if ("L1" %in% inner) unname(xy[, "L1"]) else 0
    )
  }
  v <- do.call(rbind, c(unname(out), list(data.frame(x = numeric(), y = numeric(),
    feature = integer(), part = numeric(), ring = numeric()))))
  # Features in layer order, each one's vertices in their own order.
  v <- v[order(v$feature, seq_len(nrow(v))), , drop = FALSE]
  list(x = v$x, y = v$y, feature = v$feature, piece = run_ids(list(v$feature, v$part, v$ring)))
}

# Whether an sfc holds two-dimensional geometries only (no Z or M).
is_xy <- function(geom) {
  is.null(attr(geom, "z_range")) && is.null(attr(geom, "m_range"))
}

# The same table straight from the coordinate matrices of a layer of one
# common type (LINESTRING or POLYGON), which is many times faster than going
# through st_coordinates(); NULL for other layers.
sf_vertices_matrices <- function(geom, arg) {
  if (inherits(geom, "sfc_LINESTRING")) {
    v <- matrix_vertices(geom, arg)
    return(list(x = v$x, y = v$y, feature = v$matrix, piece = v$matrix))
  }
  if (inherits(geom, "sfc_POLYGON")) {
    v <- matrix_vertices(unlist(unclass(geom), recursive = FALSE, use.names = FALSE), arg)
    feature <- rep(seq_along(geom), lengths(unclass(geom)))
    return(list(x = v$x, y = v$y, feature = feature[v$matrix], piece = v$matrix))
  }
  NULL
}

# Two sf inputs must share a CRS (a missing CRS on either side is taken as
# planar coordinates in the other's units).
check_same_crs <- function(a, b, arg_a, arg_b) {
  if (!is_sf_like(a) || !is_sf_like(b)) return(invisible())
  ca <- sf::st_crs(a)
  cb <- sf::st_crs(b)
  if (is.na(ca) || is.na(cb) || ca == cb) return(invisible())
  stop(sprintf("`%s` and `%s` must be in the same coordinate reference system; `%s` is in %s and `%s` in %s. Use `sf::st_transform()` to bring one into the other's CRS.",
               arg_a, arg_b, arg_a, crs_name(ca), arg_b, crs_name(cb)), call. = FALSE)
}

crs_name <- function(crs) {
  epsg <- crs$epsg
  name <- crs$Name
  if (is.null(name) || is.na(name)) name <- crs$input
  if (!is.null(epsg) && !is.na(epsg)) sprintf("%s (EPSG:%d)", name, epsg) else name
}

# Whether an sf input holds longitude/latitude.
sf_is_longlat <- function(x) {
  isTRUE(sf::st_is_longlat(x))
}

# Refuses lon/lat sf input where only planar coordinates make sense.
check_projected <- function(x, arg) {
  if (is_sf_like(x) && sf_is_longlat(x)) {
    stop(sprintf("`%s` is in longitude/latitude (%s), but this needs planar coordinates. Project it first, e.g. with `sf::st_transform()` to a projected CRS in metres.",
                 arg, crs_name(sf::st_crs(x))), call. = FALSE)
  }
  invisible(x)
}

# Points as x / y vectors, from an sf POINT object, a two-column matrix or a
# data frame with columns x and y. Empty points get missing coordinates.
point_xy <- function(points, arg = "points") {
  if (is_sf_like(points)) {
    geom <- sf_geometry(points, "POINT", arg)
    if (inherits(geom, "sfc_POINT") && is_xy(geom)) {
      # Each point is a pair of numbers, an empty one a pair of NAs.
      values <- unlist(geom, use.names = FALSE)
      return(list(x = values[c(TRUE, FALSE)], y = values[c(FALSE, TRUE)]))
    }
    x <- y <- rep(NA_real_, length(geom))
    v <- sf_vertices(geom, arg)
    x[v$feature] <- v$x
    y[v$feature] <- v$y
    return(list(x = x, y = y))
  }
  if (is.data.frame(points)) {
    check_columns(points, c("x", "y"), arg)
    check_coordinates(points$x, paste0(arg, "$x"))
    check_coordinates(points$y, paste0(arg, "$y"))
    return(list(x = as.numeric(points$x), y = as.numeric(points$y)))
  }
  if (!is.matrix(points) || ncol(points) != 2 || !is.numeric(points)) {
    abort_arg(arg, "an sf POINT object, a two-column numeric matrix or a data frame with `x` and `y`",
              points)
  }
  list(x = as.numeric(points[, 1]), y = as.numeric(points[, 2]))
}
