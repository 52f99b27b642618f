#' Snap points onto lines
#'
#' Finds for each point the nearest point on a set of lines (a road network,
#' say) through a uniform grid over the lines' segments.
#'
#' Distances are planar, in the units of the coordinates, for lines in a
#' projected coordinate system (or a segment table). Lines in
#' longitude/latitude (sf with a geographic CRS) are great-circle arcs
#' between their vertices on a sphere of radius 6371 km: points (in
#' longitude/latitude too) snap to the nearest point of the nearest arc, and
#' `distance` and `along` are in metres. sf points and lines must share
#' their CRS. Among segments at the same distance the one
#' listed first wins (the first line, and within a line the first segment).
#' Empty geometries are skipped; with no lines at all every point gets `NA`.
#'
#' @inheritParams in_polygons
#' @param lines The lines: an sf object or sfc of LINESTRING and
#'   MULTILINESTRING geometries, or a data frame of segments with columns
#'   `x1`, `y1`, `x2`, `y2` and optionally `line` (segments with the same
#'   `line` value, in their order, form one line; each segment is its own
#'   line when the column is absent).
#' @param parallel If `TRUE`, the points are split into one chunk per worker
#'   of the current [future::plan()] and snapped there (through
#'   future.apply): each worker receives its chunk of points and the lines
#'   once. The result is identical to the sequential call's. With the
#'   progressr package, each chunk reports a step of progress to the
#'   handlers the user enabled.
#' @param threads Threads for the search of planar lines (in each worker,
#'   with `parallel`): by default [quorlan_threads()]. Arcs in
#'   longitude/latitude are searched on one thread. The result is identical
#'   for every number of threads.
#' @return A data frame with one row per point (an sf object of the
#'   snapped positions, in the points' CRS, when the points are sf; its
#'   `distance` and `along` then carry the CRS's unit, such as metres): `line`, the nearest line
#'   (its row number for sf lines, its `line` value, keeping its type, for a
#'   segment table, or the segment's row number when the table has no `line`
#'   column); `segment`, the 1-based index of the segment
#'   within that line; `distance`, the distance from the point to the line;
#'   `t`, the position of the snapped point along the segment (0 at its start,
#'   1 at its end); `along`, the distance from the start of the line to the
#'   snapped point, measured along the line; and `x`, `y`, the snapped
#'   coordinates. Points with a missing or infinite coordinate get `NA`
#'   throughout.
#' @family geometry
#' @export
#' @examples
#' roads <- data.frame(x1 = c(0, 10, 0), y1 = c(0, 0, 5), x2 = c(10, 10, 10),
#'                     y2 = c(0, 10, 5), line = c(1, 1, 2))
#' snap_to_lines(data.frame(x = c(3, 12, 4), y = c(1, 8, 4)), roads)
snap_to_lines <- function(points, lines, parallel = FALSE, threads = quorlan_threads()) {
  check_flag(parallel)
  threads <- check_count(threads)
  points <- from_sp(points, "points")
  lines <- from_sp(lines, "lines")
  check_same_crs(points, lines, "points", "lines")
  p <- read_points(points)
  s <- line_segments(lines)
  if (is_longlat_table(s)) {
    check_longlat_points(p, "points", "`lines` are")
  } else {
    check_projected(points, "points")
  }
  parts <- over_point_chunks(p, parallel, segments_of_points, segments = unclass(s),
                             threads = threads)
  hit <- lapply(stats::setNames(nm = names(parts[[1]])), function(col) {
    unlist(lapply(parts, `[[`, col), use.names = FALSE)
  })
  found <- !is.na(hit$seg) & hit$seg > 0L
  warn_far_from_lines(hit$dist[found], s, "points", "line")
  seg <- ifelse(found, hit$seg, NA_integer_)
  t <- ifelse(found, hit$t, NA_real_)
  foot <- if (is_longlat_table(s)) {
    list(x = hit$lon, y = hit$lat)
  } else {
    list(x = s$x1[seg] + t * (s$x2[seg] - s$x1[seg]), y = s$y1[seg] + t * (s$y2[seg] - s$y1[seg]))
  }
  out <- data.frame(
    line = attr(s, "ids")[s$line[seg]],
    segment = s$segment[seg],
    distance = ifelse(found, hit$dist, NA_real_),
    t = t,
    along = s$start[seg] + t * s$length[seg],
    x = foot$x,
    y = foot$y
  )
  if (is_sf_like(points)) snapped_sf(out, p$crs) else out
}

# The snapped positions as sf points in the points' CRS (empty where a point
# was not snapped); lengths carry the CRS's unit where it states one.
snapped_sf <- function(out, crs) {
  crs <- if (inherits(crs, "crs")) crs else sf::NA_crs_
  unit <- crs_unit(crs)
  if (unit != "coordinate units") {
    out$distance <- units::set_units(out$distance, unit, mode = "standard")
    out$along <- units::set_units(out$along, unit, mode = "standard")
  }
  # sf takes the box of points from their coordinates, and warns (giving an
  # infinite box) when none is known: points snapped nowhere are made empty
  # directly.
  if (nrow(out) && all(is.na(out$x))) {
    return(sf::st_sf(out, geometry = sf::st_sfc(rep(list(sf::st_point()), nrow(out)), crs = crs)))
  }
  sf::st_as_sf(out, coords = c("x", "y"), crs = crs, remove = FALSE, na.fail = FALSE)
}

segments_of_points <- function(chunk, segments, threads) {
  nearest_segment_scaled(chunk$x, chunk$y, segments, threads)
}
