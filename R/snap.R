#' Snap points onto lines
#'
#' Finds for each point the nearest point on a set of lines (a road network,
#' say) through a uniform grid over the lines' segments.
#'
#' Distances are planar, in the units of the coordinates, so lines and points
#' must be in a projected coordinate system: sf input in longitude/latitude
#' is refused (project it with `sf::st_transform()` first), and sf points and
#' lines must share their CRS. Among segments at the same distance the one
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
#' @return A data frame with one row per point: `line`, the nearest line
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
snap_to_lines <- function(points, lines, parallel = FALSE) {
  check_flag(parallel)
  check_same_crs(points, lines, "points", "lines")
  check_projected(points, "points")
  check_projected(lines, "lines")
  p <- point_xy(points)
  s <- line_segments(lines)
  parts <- over_point_chunks(p, parallel, segments_of_points, segments = unclass(s))
  hit <- lapply(stats::setNames(nm = c("seg", "dist", "t")), function(col) {
    unlist(lapply(parts, `[[`, col), use.names = FALSE)
  })
  found <- !is.na(hit$seg) & hit$seg > 0L
  seg <- ifelse(found, hit$seg, NA_integer_)
  t <- ifelse(found, hit$t, NA_real_)
  data.frame(
    line = attr(s, "ids")[s$line[seg]],
    segment = s$segment[seg],
    distance = ifelse(found, hit$dist, NA_real_),
    t = t,
    along = s$start[seg] + t * s$length[seg],
    x = s$x1[seg] + t * (s$x2[seg] - s$x1[seg]),
    y = s$y1[seg] + t * (s$y2[seg] - s$y1[seg])
  )
}

segments_of_points <- function(chunk, segments) {
  nearest_segment_scaled(chunk$x, chunk$y, segments)
}

# nearest_segment() on the points and a segment table. Squared coordinate
# differences overflow beyond about 1e154 and underflow below about 1e-154:
# at such magnitudes everything is scaled by one power of two for the
# search, which changes no comparison, and the distances are scaled back.
nearest_segment_scaled <- function(px, py, s) {
  big <- suppressWarnings(max(abs(c(px, py, s$x1, s$y1, s$x2, s$y2)), na.rm = TRUE))
  if (!is.finite(big) || big == 0 || (big < 2^500 && big > 2^-500)) {
    return(nearest_segment(px, py, s$x1, s$y1, s$x2, s$y2))
  }
  k <- 2^-floor(log2(big))
  hit <- nearest_segment(px * k, py * k, s$x1 * k, s$y1 * k, s$x2 * k, s$y2 * k)
  hit$dist <- hit$dist / k
  hit
}

# Segments of the lines with their line (a 1-based position; the attribute
# "ids" holds each position's own id), position within the line, planar
# length and distance from the line's start to the segment's start. With
# `by_part`, each part of an sf MULTILINESTRING is a line of its own.
line_segments <- function(lines, arg = "lines", by_part = FALSE) {
  if (is_sf_like(lines)) {
    s <- sf_line_segments(lines, arg, by_part)
  } else {
    if (is.matrix(lines)) lines <- as.data.frame(lines)
    cols <- c("x1", "y1", "x2", "y2")
    if (!is.data.frame(lines)) {
      abort_arg(arg, "an sf (MULTI)LINESTRING object or a data frame with columns `x1`, `y1`, `x2`, `y2`",
                lines)
    }
    check_columns(lines, cols, arg)
    for (col in cols) check_coordinates(lines[[col]], paste0(arg, "$", col))
    line <- if (is.null(lines$line)) seq_len(nrow(lines)) else lines$line
    if (anyNA(line)) stop(sprintf("`%s$line` must not contain missing values.", arg), call. = FALSE)
    key <- line_keys(line)
    s <- segment_table(list(x1 = as.numeric(lines$x1), y1 = as.numeric(lines$y1),
                            x2 = as.numeric(lines$x2), y2 = as.numeric(lines$y2),
                            line = key$index),
                       ids = key$ids)
  }
  # A line's segments in their order, lines in ascending order.
  if (is.unsorted(s$line)) {
    s <- segment_table(lapply(s, `[`, order(s$line)), ids = attr(s, "ids"))
  }
  measure_segments(s)
}

# The distinct ids of `line` in order of appearance, and each element's
# position among them; a sorted column (the usual layout) needs no hashing.
line_keys <- function(line) {
  n <- length(line)
  if (is.integer(line) && n && line[1] == 1L && line[n] == n && !is.unsorted(line, strictly = TRUE)) {
    # One line per segment, numbered 1..n.
    return(list(ids = line, index = line))
  }
  if (!is.object(line) && !is.unsorted(line)) {
    new_run <- first_in_run(line)
    return(list(ids = line[new_run], index = cumsum(new_run)))
  }
  ids <- unique(line)
  list(ids = ids, index = match(line, ids))
}

# Adds to a segment table sorted by line each segment's planar `length`, its
# position within its line (`segment`) and the distance from the line's
# start to the segment's start (`start`).
measure_segments <- function(s) {
  m <- segment_measures(s$x1, s$y1, s$x2, s$y2, s$line)
  s$length <- m$length
  s$segment <- m$segment
  s$start <- m$start
  s
}

# A list of equal-length columns as a data frame, without the checks of
# data.frame() (tables of millions of segments are built often), with the
# lines' own ids as attribute "ids". The attribute is set in place:
# structure() would copy every column.
segment_table <- function(cols, ids = NULL) {
  s <- structure(cols, class = "data.frame", row.names = c(NA_integer_, -length(cols[[1]])))
  attr(s, "ids") <- ids
  s
}

# Whether each element of a vector starts (ends) a run of equal values.
first_in_run <- function(key) {
  n <- length(key)
  if (n == 0) logical() else c(TRUE, key[-1] != key[-n])
}
last_in_run <- function(key) {
  n <- length(key)
  if (n == 0) logical() else c(key[-1] != key[-n], TRUE)
}

sf_line_segments <- function(lines, arg, by_part) {
  geom <- sf_geometry(lines, c("LINESTRING", "MULTILINESTRING"), arg)
  if (inherits(geom, "sfc_LINESTRING")) {
    # One part per feature: the segments straight from the matrices.
    s <- matrix_segments(geom, arg)
    key <- if (by_part) line_keys(s$matrix) else list(ids = seq_along(geom), index = s$matrix)
    return(segment_table(list(x1 = s$x1, y1 = s$y1, x2 = s$x2, y2 = s$y2, line = key$index),
                         ids = key$ids))
  }
  v <- sf_vertices(geom, arg)
  # A segment joins consecutive vertices of one piece (line part).
  n <- length(v$piece)
  i <- which(v$piece[-1L] == v$piece[-n])
  key <- if (by_part) v$piece[i] else v$feature[i]
  line <- if (by_part) match(key, unique(key)) else key
  segment_table(list(x1 = v$x[i], y1 = v$y[i], x2 = v$x[i + 1], y2 = v$y[i + 1], line = line),
                ids = if (by_part) v$feature[i][!duplicated(line)] else seq_along(geom))
}
