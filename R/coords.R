# Point locations from every form users hold them in (sf and sp points, data
# frames and matrices with x/y or longitude/latitude columns), with what the
# input says about their kind: planar or longitude/latitude.

points_forms <- "sf or sp POINT geometries, a data frame or matrix with columns `x` and `y` or with longitude and latitude (`lon`/`long`/`lng`/`longitude` and `lat`/`latitude`, in any case), or a two-column numeric matrix or data frame"

# Points as x / y vectors and their `kind`: "longlat" (a geographic CRS, or
# columns named for longitude and latitude: x is the longitude), "planar" (a
# projected CRS, or columns `x` and `y`) or "unstated" (a two-column matrix
# with other names or none, sf without a CRS); `crs` is an sf CRS or NA.
# Empty sf points get missing coordinates.
read_points <- function(points, arg = "points") {
  points <- from_sp(points, arg)
  if (is_sf_like(points)) return(sf_points(points, arg))
  named <- if (is.data.frame(points) || is.matrix(points)) colnames(points)
  ll <- lonlat_columns(named)
  planar <- all(c("x", "y") %in% named)
  if (!is.null(ll) && planar) {
    stop(sprintf("`%s` has both planar columns `x`, `y` and longitude/latitude columns `%s`, `%s`; pass only the pair to use.",
                 arg, ll[1], ll[2]), call. = FALSE)
  }
  if (!is.null(ll)) return(point_columns(points, ll, arg, "longlat"))
  if (planar) return(point_columns(points, c("x", "y"), arg, "planar"))
  # Two numeric columns of other names (`X`, `Y` as sf::st_coordinates()
  # gives them, or none), in a matrix or a data frame alike.
  if (is.data.frame(points) && ncol(points) == 2 && all(vapply(points, is.numeric, NA)) &&
      !any(vapply(points, is.object, NA))) {
    points <- cbind(points[[1]], points[[2]])
  }
  if (is.matrix(points) && ncol(points) == 2 && is.numeric(points)) {
    return(list(x = as.numeric(points[, 1]), y = as.numeric(points[, 2]), kind = "unstated",
                crs = NA))
  }
  abort_arg(arg, points_forms, points)
}

point_columns <- function(points, cols, arg, kind) {
  column <- function(name) if (is.data.frame(points)) points[[name]] else points[, name]
  x <- column(cols[1])
  y <- column(cols[2])
  check_coordinates(x, paste0(arg, "$", cols[1]))
  check_coordinates(y, paste0(arg, "$", cols[2]))
  list(x = as.numeric(x), y = as.numeric(y), kind = kind, crs = NA)
}

sf_points <- function(points, arg) {
  geom <- sf_geometry(points, "POINT", arg)
  crs <- sf::st_crs(geom)
  kind <- if (is.na(crs)) "unstated" else if (sf_is_longlat(geom)) "longlat" else "planar"
  out <- list(x = NULL, y = NULL, kind = kind, crs = if (is.na(crs)) NA else crs)
  if (inherits(geom, "sfc_POINT")) {
    # Each point is x and y, then Z and M where it has them; an empty one
    # holds NAs.
    # The layer's z_range and m_range are no guide: sf leaves them unset on
    # points made from a data frame's three or four columns.
    values <- unlist(geom, use.names = FALSE)
    size <- lengths(unclass(geom), use.names = FALSE)
    if (all(size == 2L)) {
      out$x <- values[c(TRUE, FALSE)]
      out$y <- values[c(FALSE, TRUE)]
    } else {
      first <- cumsum(c(1L, size))[seq_along(size)]
      out$x <- values[first]
      out$y <- values[first + 1L]
    }
    return(out)
  }
  out$x <- out$y <- rep(NA_real_, length(geom))
  v <- sf_vertices(geom, arg)
  out$x[v$feature] <- v$x
  out$y[v$feature] <- v$y
  out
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

# Whether distances between the points are great-circle distances: as
# `distance` says, or under "auto" as their CRS or column names say.
# Coordinates that state neither but could all be degrees are read as planar
# with a warning, since that reading changes the result several-fold.
great_circle <- function(loc, distance, arg) {
  if (distance == "auto") {
    if (loc$kind == "unstated" && could_be_degrees(loc$x, loc$y)) {
      warning(sprintf("`%s` state no kind (no CRS, no columns named `x`/`y` or for longitude/latitude), but every point lies within longitude/latitude ranges: they are read as planar coordinates, with the cutoff in their units. Pass `distance = \"great circle\"` if they are longitude and latitude in degrees, or `distance = \"planar\"` to keep them planar without this warning.",
                      arg), call. = FALSE)
    }
    return(loc$kind == "longlat")
  }
  wanted <- distance == "great circle"
  if (inherits(loc$crs, "crs") && wanted != (loc$kind == "longlat")) {
    stop(sprintf("`distance = \"%s\"` does not fit `%s`, whose CRS (%s) is %s; leave `distance = \"auto\"` or transform the points with `sf::st_transform()`.",
                 distance, arg, crs_name(loc$crs),
                 if (loc$kind == "longlat") "longitude/latitude" else "projected"),
         call. = FALSE)
  }
  wanted
}

# Whether every longitude lies in [-180, 360] and every latitude in [-90, 90],
# from the least and greatest of each (finite_spans()).
in_degree_ranges <- function(lon, lat, spans = NULL) {
  spans <- spans %||% list(x = c(min(lon), max(lon)), y = c(min(lat), max(lat)))
  spans$y[1] >= -90 && spans$y[2] <= 90 && spans$x[1] >= -180 && spans$x[2] <= 360
}

# The least and greatest of each coordinate, found once for every check of
# a large input; NULL where one is missing or infinite.
finite_spans <- function(x, y) {
  if (!length(x)) return(list(x = c(0, 0), y = c(0, 0)))
  if (anyNA(x) || anyNA(y)) return(NULL)
  spans <- list(x = c(min(x), max(x)), y = c(min(y), max(y)))
  if (all(is.finite(unlist(spans)))) spans
}

could_be_degrees <- function(x, y) length(x) > 0 && in_degree_ranges(x, y)

check_longlat <- function(lon, lat, arg = "coords", spans = NULL) {
  # Ranges first: the positions are looked up only for bad input.
  if (in_degree_ranges(lon, lat, spans)) return(invisible())
  bad <- which(lat < -90 | lat > 90)
  if (length(bad)) {
    stop(sprintf("`%s` latitudes must lie in [-90, 90]; observation %d has %s.", arg, bad[1],
                 exact_number(lat[bad[1]])), call. = FALSE)
  }
  bad <- which(lon < -180 | lon > 360)
  if (length(bad)) {
    stop(sprintf("`%s` longitudes must lie in [-180, 360]; observation %d has %s.", arg, bad[1],
                 exact_number(lon[bad[1]])), call. = FALSE)
  }
}
