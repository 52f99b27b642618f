# Segment tables of line layers (sf lines or tables of segments), measured
# along their lines, and the nearest-segment search on them.

# The nearest segment of each point in a segment table, its searches on up
# to `threads` threads. Squared coordinate differences overflow beyond
# about 1e154 and underflow below about 1e-154: at such magnitudes
# everything is scaled by one power of two for the search, which changes no
# comparison, and the distances are scaled back.
# `box` is the segments' extent (segment_box()), where the caller has it.
nearest_segment_scaled <- function(px, py, s, threads = 1L, box = segment_box(s)) {
  if (is_longlat_table(s)) return(cpp_nearest_arc(px, py, s$x1, s$y1, s$x2, s$y2))
  # min() and max() read their arguments in place; c() would copy them all.
  # The box stands for the segments unless a coordinate of theirs is NA.
  big <- suppressWarnings(if (anyNA(box)) {
    max(-min(px, py, s$x1, s$y1, s$x2, s$y2, na.rm = TRUE),
        max(px, py, s$x1, s$y1, s$x2, s$y2, na.rm = TRUE))
  } else {
    max(-min(px, py, box, na.rm = TRUE), max(px, py, box, na.rm = TRUE))
  })
  if (!is.finite(big) || big == 0 || (big < 2^500 && big > 2^-500)) {
    return(cpp_nearest_segment_threads(px, py, s$x1, s$y1, s$x2, s$y2, threads))
  }
  k <- 2^-floor(log2(big))
  check_segment_scale(s, k, big)
  hit <- cpp_nearest_segment_threads(px * k, py * k, s$x1 * k, s$y1 * k, s$x2 * k, s$y2 * k, threads)
  hit$dist <- hit$dist / k
  hit
}

# Scaled by k, distances below 2^-450 of the largest coordinate lose their
# digits in squares that underflow. Coordinates scaled as a whole (metres
# written as 1e-160 km) keep segments at the scale of the largest one; a
# spread so wide that a typical segment is that short (one point or line
# at 1e170 beside streets metres long) is refused, since the snaps beside
# it would be wrong.
check_segment_scale <- function(s, k, big) {
  # The longer side stands for the length: squares of these would underflow.
  len <- pmax(abs(s$x2 * k - s$x1 * k), abs(s$y2 * k - s$y1 * k))
  len <- len[len > 0 & !is.na(len)]
  if (!length(len) || stats::median(len) >= 2^-450) return(invisible())
  stop(sprintf("The points and lines reach coordinates of %s, but their segments are typically about %s long: beside so wide a spread, distances at the segments' scale cannot be measured exactly. Is a coordinate a placeholder or in other units? Remove such points or lines, or rescale.",
               format(big, digits = 4), format(stats::median(len) / k, digits = 4)), call. = FALSE)
}

# The extent of a segment table, c(xmin, xmax, ymin, ymax) (NA where a
# coordinate is); empty for a table without segments.
segment_box <- function(s) {
  if (!length(s$x1)) return(numeric())
  c(min(s$x1, s$x2), max(s$x1, s$x2), min(s$y1, s$y2), max(s$y1, s$y2))
}

# Points farther from every line than the lines' whole extent are almost
# always in other units or another coordinate system (degrees against lines
# in metres): a snap there, or network pairs through it, mean nothing.
warn_far_from_lines <- function(dist, s, what, line, box = segment_box(s)) {
  if (!length(dist)) return(invisible())
  xr <- box[1:2]
  yr <- box[3:4]
  extent <- if (is_longlat_table(s)) {
    cpp_segment_measures(xr[1], yr[1], xr[2], yr[2], 1L, TRUE)$length
  } else {
    sqrt(diff(xr)^2 + diff(yr)^2)
  }
  # The count, a pass that allocates, only once some point is that far.
  if (!(extent > 0) || !(max(dist) > extent)) return(invisible())
  far <- sum(dist > extent)
  warning(sprintf("%d of %d %s lie farther from the nearest %s than the %s whole extent (%s): are they in the same units and coordinate system?",
                  far, length(dist), what, line,
                  if (line == "road") "network's" else "lines'", format(signif(extent, 4))),
          call. = FALSE)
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
    check_segments_join(s, arg)
  }
  # A line's segments in their order, lines in ascending order.
  if (is.unsorted(s$line)) {
    s <- segment_table(lapply(s, `[`, order(s$line)), ids = attr(s, "ids"),
                       longlat = is_longlat_table(s))
  }
  measure_segments(s)
}

# A line of a segment table is a chain: each of its segments, in the
# table's order, starts where the one before it ends. Segments that do not
# join would otherwise be measured, and joined into a network, as one line
# through the gap.
check_segments_join <- function(s, arg) {
  n <- length(s$line)
  if (n < 2) return(invisible())
  order <- if (is.unsorted(s$line)) order(s$line) else seq_len(n)
  line <- s$line[order]
  prev <- order[-n]
  nxt <- order[-1]
  # Missing coordinates are refused later, with their line.
  gap <- line[-1] == line[-n] & (s$x1[nxt] != s$x2[prev] | s$y1[nxt] != s$y2[prev]) %in% TRUE
  if (!any(gap)) return(invisible())
  at <- which(gap)[1]
  point <- function(x, y) sprintf("(%s, %s)", exact_number(x), exact_number(y))
  stop(sprintf("`%s` line %s does not join: its segment in row %d starts at %s, but the segment before it (row %d) ends at %s. Give each line's segments in order along it, each starting where the last ends, and pieces that do not meet their own `line` ids.",
               arg, format(attr(s, "ids")[line[at]]), nxt[at], point(s$x1[nxt[at]], s$y1[nxt[at]]),
               prev[at], point(s$x2[prev[at]], s$y2[prev[at]])), call. = FALSE)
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

# Adds to a segment table sorted by line each segment's `length` (planar,
# or in metres along the great circle for longitude/latitude), its position
# within its line (`segment`) and the distance from the line's start to the
# segment's start (`start`).
measure_segments <- function(s) {
  m <- cpp_segment_measures(s$x1, s$y1, s$x2, s$y2, s$line, is_longlat_table(s))
  s$length <- m$length
  s$segment <- m$segment
  s$start <- m$start
  s
}

# A list of equal-length columns as a data frame, without the checks of
# data.frame() (tables of millions of segments are built often), with the
# lines' own ids as attribute "ids" and, for longitude (x) and latitude (y)
# in degrees, attribute "longlat". The attributes are set in place:
# structure() would copy every column.
segment_table <- function(cols, ids = NULL, longlat = FALSE) {
  s <- structure(cols, class = "data.frame", row.names = c(NA_integer_, -length(cols[[1]])))
  attr(s, "ids") <- ids
  if (longlat) attr(s, "longlat") <- TRUE
  s
}

is_longlat_table <- function(s) isTRUE(attr(s, "longlat"))


sf_line_segments <- function(lines, arg, by_part) {
  geom <- sf_geometry(lines, c("LINESTRING", "MULTILINESTRING"), arg)
  longlat <- sf_is_longlat(geom)
  if (inherits(geom, "sfc_LINESTRING")) {
    # One part per feature: the segments straight from the matrices.
    s <- cpp_matrix_segments(geom, arg)
    key <- if (by_part) line_keys(s$matrix) else list(ids = seq_along(geom), index = s$matrix)
    return(segment_table(list(x1 = s$x1, y1 = s$y1, x2 = s$x2, y2 = s$y2, line = key$index),
                         ids = key$ids, longlat = longlat))
  }
  v <- sf_vertices(geom, arg)
  # A segment joins consecutive vertices of one piece (line part).
  n <- length(v$piece)
  i <- which(v$piece[-1L] == v$piece[-n])
  key <- if (by_part) v$piece[i] else v$feature[i]
  line <- if (by_part) match(key, unique(key)) else key
  segment_table(list(x1 = v$x[i], y1 = v$y[i], x2 = v$x[i + 1], y2 = v$y[i + 1], line = line),
                ids = if (by_part) v$feature[i][!duplicated(line)] else seq_along(geom),
                longlat = longlat)
}
