#' Snap points onto lines
#'
#' Finds for each point the nearest point on a set of lines (a road network,
#' say) through a uniform grid over the lines' segments.
#'
#' Distances are planar, in the units of the coordinates, so lines and points
#' should be in a projected coordinate system. Among segments at the same
#' distance the one listed first wins (the first line, and within a line the
#' first segment).
#'
#' @inheritParams in_polygons
#' @param lines The lines: an sf object or sfc of LINESTRING and
#'   MULTILINESTRING geometries, or a data frame of segments with columns
#'   `x1`, `y1`, `x2`, `y2` and optionally `line` (segments with the same
#'   `line` value, in their order, form one line; each segment is its own
#'   line when the column is absent).
#' @return A data frame with one row per point: `line`, the 1-based index of
#'   the nearest line (feature); `segment`, the 1-based index of the segment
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
snap_to_lines <- function(points, lines) {
  p <- point_xy(points)
  s <- line_segments(lines)
  hit <- nearest_segment(p$x, p$y, s$x1, s$y1, s$x2, s$y2)
  found <- !is.na(hit$seg) & hit$seg > 0L
  seg <- ifelse(found, hit$seg, NA_integer_)
  t <- ifelse(found, hit$t, NA_real_)
  data.frame(
    line = s$line[seg],
    segment = s$segment[seg],
    distance = ifelse(found, hit$dist, NA_real_),
    t = t,
    along = s$start[seg] + t * s$length[seg],
    x = s$x1[seg] + t * (s$x2[seg] - s$x1[seg]),
    y = s$y1[seg] + t * (s$y2[seg] - s$y1[seg])
  )
}

# Segments of the lines with their line, position within the line, planar
# length and distance from the line's start to the segment's start.
line_segments <- function(lines, arg = "lines") {
  if (is_sf_like(lines)) {
    s <- sf_line_segments(lines, arg)
  } else {
    if (is.matrix(lines)) lines <- as.data.frame(lines)
    cols <- c("x1", "y1", "x2", "y2")
    if (!is.data.frame(lines) || !all(cols %in% names(lines))) {
      abort_arg(arg, "an sf (MULTI)LINESTRING object or a data frame with columns `x1`, `y1`, `x2`, `y2`",
                lines)
    }
    for (col in cols) check_coordinates(lines[[col]], paste0(arg, "$", col))
    line <- if (is.null(lines$line)) seq_len(nrow(lines)) else lines$line
    if (anyNA(line)) stop(sprintf("`%s$line` must not contain missing values.", arg), call. = FALSE)
    s <- data.frame(x1 = as.numeric(lines$x1), y1 = as.numeric(lines$y1),
                    x2 = as.numeric(lines$x2), y2 = as.numeric(lines$y2),
                    line = match(line, unique(line)))
  }
  # A line's segments in their order, lines in ascending order.
  s <- s[order(s$line), , drop = FALSE]
  rownames(s) <- NULL
  s$length <- sqrt((s$x2 - s$x1)^2 + (s$y2 - s$y1)^2)
  s$segment <- seq_len(nrow(s)) - match(s$line, s$line) + 1L
  s$start <- stats::ave(s$length, s$line, FUN = function(l) c(0, cumsum(l))[seq_along(l)])
  s
}

sf_line_segments <- function(lines, arg) {
  geom <- sf_geometry(lines, c("LINESTRING", "MULTILINESTRING"), arg)
  xy <- sf::st_coordinates(sf::st_cast(geom, "MULTILINESTRING"))
  # Columns X, Y, L1 (part), L2 (feature); a segment joins consecutive
  # vertices of one part.
  n <- nrow(xy)
  same <- xy[-1, "L1"] == xy[-n, "L1"] & xy[-1, "L2"] == xy[-n, "L2"]
  i <- which(same)
  data.frame(x1 = unname(xy[i, "X"]), y1 = unname(xy[i, "Y"]),
             x2 = unname(xy[i + 1, "X"]), y2 = unname(xy[i + 1, "Y"]),
             line = as.integer(xy[i, "L2"]))
}
