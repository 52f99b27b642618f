#' Which points lie inside polygons
#'
#' `in_polygons()` tells for each point whether it lies inside any of the
#' polygon features; `which_polygon()` tells which feature it lies in.
#'
#' Each feature is one region under the even-odd rule over all of its rings:
#' a hole cuts its interior out of the enclosing ring, and where two parts of
#' one feature overlap, the overlap counts as outside. The boundary is
#' half-open: a point on an edge that has the region to its right (such as
#' the left or bottom side of a square) is inside, one on an edge that has
#' the region to its left is outside, so two features that share an
#' axis-parallel border never both claim a point on it. Points with a missing
#' coordinate are in no feature.
#'
#' All features are indexed at once: a grid over their bounding boxes hands
#' each point the few features whose box holds it (a point outside a
#' feature's box is never in it), and within a feature only the edges in the
#' point's horizontal band are tested, so many features (census blocks, grid
#' cells) cost little more than one.
#'
#' Coordinates are taken as planar. Polygons in longitude/latitude are tested
#' with straight edges in longitude/latitude, as GEOS does without s2; edges
#' are not great-circle arcs. Points and polygons given as sf objects must
#' share a coordinate reference system (one without a CRS is taken to be in
#' the other's). Empty geometries are allowed: an empty polygon contains no
#' point and an empty point lies in no polygon.
#'
#' @param points The query points: an sf object or sfc of POINT geometries,
#'   a two-column numeric matrix, or a data frame with numeric columns `x`
#'   and `y`.
#' @param polygons The regions: an sf object or sfc of POLYGON and
#'   MULTIPOLYGON geometries (one feature per row), or a data frame (or
#'   matrix) of ring vertices with columns `x`, `y` (or longitude and
#'   latitude, named as for points), `ring` and optionally `feature`. Consecutive vertices with the same `ring` value form one
#'   ring, closed implicitly; rows with the same `feature` form one feature
#'   (all rows form feature 1 when the column is absent).
#' @param parallel If `TRUE`, the points are split into one chunk per worker
#'   of the current [future::plan()] and classified there (through
#'   future.apply): each worker receives its chunk of points and the
#'   polygons once, and indexes them once. The result is identical to the
#'   sequential call's. With the progressr package, each chunk reports a
#'   step of progress to the handlers the user enabled.
#' @param threads Threads for testing the points (in each worker, with
#'   `parallel`): by default [quorlan_threads()]. Results are identical for
#'   every number of threads.
#' @return `in_polygons()`: a logical vector with one element per point.
#'   `which_polygon()`: for each point the first feature that contains it,
#'   `NA` where none does. Features are named as given: by their row number
#'   for sf polygons, by their `feature` value (keeping its type) for a table
#'   of ring vertices, and 1 when that table has no `feature` column.
#' @family geometry
#' @export
#' @examples
#' # A 4 x 4 square with a 2 x 2 hole, and a second square to its right.
#' rings <- data.frame(
#'   x = c(0, 4, 4, 0, 1, 3, 3, 1, 4, 6, 6, 4),
#'   y = c(0, 0, 4, 4, 1, 1, 3, 3, 0, 0, 2, 2),
#'   ring = rep(1:3, each = 4),
#'   feature = rep(c(1, 1, 2), each = 4)
#' )
#' pts <- data.frame(x = c(0.5, 2, 5, 4, 9), y = c(0.5, 2, 1, 1, 9))
#' in_polygons(pts, rings)
#' which_polygon(pts, rings)
in_polygons <- function(points, polygons, parallel = FALSE, threads = quorlan_threads()) {
  !is.na(which_polygon(points, polygons, parallel, threads))
}

#' @rdname in_polygons
#' @export
which_polygon <- function(points, polygons, parallel = FALSE, threads = quorlan_threads()) {
  check_flag(parallel)
  threads <- check_count(threads)
  points <- from_sp(points, "points")
  polygons <- from_sp(polygons, "polygons")
  check_same_crs(points, polygons, "points", "polygons")
  p <- read_points(points)
  rings <- polygon_rings(polygons)
  found <- unlist(over_point_chunks(p, parallel, features_of_points, rings = unclass(rings),
                                    threads = threads),
                  use.names = FALSE)
  attr(rings, "ids")[found]
}

features_of_points <- function(chunk, rings, threads) {
  cpp_points_in_features(chunk$x, chunk$y, rings$x, rings$y, rings$ring, rings$feature, threads)
}

# Ring vertices as a data frame x, y, ring, feature (integers; ring ids
# change between consecutive rings, features are 1-based positions). The
# attribute "ids" maps feature positions to the features' own ids.
polygon_rings <- function(polygons, arg = "polygons") {
  if (is_sf_like(polygons)) return(sf_polygon_rings(polygons, arg))
  if (is.matrix(polygons)) polygons <- as.data.frame(polygons)
  if (!is.data.frame(polygons)) {
    abort_arg(arg, "an sf (MULTI)POLYGON object or a data frame with columns `x`, `y` and `ring`",
              polygons)
  }
  # Vertices in longitude/latitude, named as the point readers name them.
  ll <- lonlat_columns(names(polygons))
  if (!is.null(ll) && !any(c("x", "y") %in% names(polygons))) {
    polygons$x <- polygons[[ll[1]]]
    polygons$y <- polygons[[ll[2]]]
  }
  check_columns(polygons, c("x", "y", "ring"), arg)
  check_coordinates(polygons$x, paste0(arg, "$x"))
  check_coordinates(polygons$y, paste0(arg, "$y"))
  feature <- if (is.null(polygons$feature)) rep(1L, nrow(polygons)) else polygons$feature
  if (anyNA(feature)) stop(sprintf("`%s$feature` must not contain missing values.", arg), call. = FALSE)
  if (anyNA(polygons$ring)) stop(sprintf("`%s$ring` must not contain missing values.", arg), call. = FALSE)
  ids <- unique(feature)
  structure(data.frame(x = as.numeric(polygons$x), y = as.numeric(polygons$y),
                       ring = run_ids(list(feature, polygons$ring)),
                       feature = match(feature, ids)),
            ids = if (is.null(polygons$feature)) 1L else ids)
}

sf_polygon_rings <- function(polygons, arg) {
  geom <- sf_geometry(polygons, c("POLYGON", "MULTIPOLYGON"), arg)
  v <- sf_vertices(geom, arg)
  structure(data.frame(x = v$x, y = v$y, ring = v$piece, feature = v$feature),
            ids = seq_along(geom))
}
