# Reading sf (and sp) inputs: geometry columns of one kind, their vertices
# as flat vectors, and the coordinate reference systems they carry.

is_sf_like <- function(x) inherits(x, c("sf", "sfc", "sfg"))

need_sf <- function(arg) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop(sprintf("`%s` is an sf object; install the sf package to use it.", arg), call. = FALSE)
  }
}

# Results that are sf layers need sf installed.
need_sf_result <- function(fun) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop(sprintf("`%s()` returns an sf layer; install the sf package to use it.", fun),
         call. = FALSE)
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
  if (!all(type %in% types | empty_geometries(geom, type))) {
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
  keep <- !empty_geometries(geom, type)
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

# Which geometries of an sfc (of types `type`) are empty: GEOS, behind
# sf::st_is_empty(), refuses geometries with M values.
empty_geometries <- function(geom, type) {
  parts <- unclass(geom)
  empty <- lengths(parts, use.names = FALSE) == 0L
  point <- which(type == "POINT")
  empty[point] <- vapply(parts[point], function(p) !length(p) || is.na(p[1]), logical(1))
  empty
}

# The same table straight from the coordinate matrices of a layer of one
# common type (LINESTRING or POLYGON), which is many times faster than going
# through st_coordinates(); NULL for other layers.
sf_vertices_matrices <- function(geom, arg) {
  if (inherits(geom, "sfc_LINESTRING")) {
    v <- cpp_matrix_vertices(geom, arg)
    return(list(x = v$x, y = v$y, feature = v$matrix, piece = v$matrix))
  }
  if (inherits(geom, "sfc_POLYGON")) {
    v <- cpp_matrix_vertices(unlist(unclass(geom), recursive = FALSE, use.names = FALSE), arg)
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

# sp objects (Spatial*, as many data packages still ship them) go through
# sf, which converts them with their CRS.
from_sp <- function(x, arg) {
  if (!inherits(x, "Spatial")) return(x)
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop(sprintf("`%s` is an sp object; install the sf package to use it.", arg), call. = FALSE)
  }
  sf::st_as_sf(x)
}

# The units of length that distances are labelled and cutoffs converted in.
length_units <- c("m", "km", "ft", "us-ft")

# The unit of a CRS's coordinates: "m", "km", "ft" or "us-ft" where sf
# recognises it, else GDAL's name for it. GDAL names a unit as the CRS
# writes it ("metre", or ESRI's "Meter"), sf's `units` one way for each.
crs_unit <- function(crs) {
  if (!inherits(crs, "crs") || is.na(crs)) return("coordinate units")
  u <- crs$units
  if (is.character(u) && length(u) == 1 && u %in% length_units) return(u)
  gdal <- crs$units_gdal
  if (is.null(gdal) || is.na(gdal)) return("coordinate units")
  switch(tolower(gdal), metre = , meter = "m", kilometre = , kilometer = "km",
         "us survey foot" = , foot_us = "us-ft", foot = "ft", gdal)
}
