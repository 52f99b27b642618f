# Nearest segment and point-in-ring classification against sf (GEOS).
# Usage: Rscript bench/geometry.R
source("bench/common.R")
need(c("sf"))

rows <- list()
for (m in c(1e4, 1e5, 1e6)) {
  seg <- street_segments(m)
  side <- max(seg$x2)
  lines <- if (nrow(seg) <= 2e5) as_sf_lines(seg)
  for (n in c(1e5, 1e6)) {
    set.seed(1)
    px <- runif(n, 1, side); py <- runif(n, 1, side)
    t <- measure(q$nearest_segment(px, py, seg$x1, seg$y1, seg$x2, seg$y2), reps = 1)
    row <- data.frame(segments = nrow(seg), points = n, quorlan_s = t[1],
                      us_per_point = t[1] / n * 1e6, sf_s = NA_real_)
    if (!is.null(lines) && n <= 1e5) {
      pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
      row$sf_s <- measure({
        f <- sf::st_nearest_feature(pts, lines)
        sf::st_distance(sf::st_geometry(pts), lines[f], by_element = TRUE)
      }, reps = 1)[1]
    }
    rows[[length(rows) + 1]] <- row
  }
}
res <- do.call(rbind, rows)
res$ratio <- res$sf_s / res$quorlan_s
print_table(res, "nearest_segment against sf::st_nearest_feature + distance")

# One polygon of 10^5 vertices with a hole, 10^5 points.
set.seed(4)
wavy <- wavy_polygon()
n <- 1e5
px <- runif(n, -11, 11); py <- runif(n, -11, 11)
t_pir <- measure(q$points_in_rings(px, py, wavy$x, wavy$y, wavy$ring), reps = 1)
pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
t_sf <- measure(lengths(sf::st_intersects(pts, wavy$sf)) > 0, reps = 1)
print_table(data.frame(method = c("quorlan::points_in_rings", "sf::st_intersects"),
                       seconds = c(t_pir[1], t_sf[1])),
            "10^5 points in a polygon of 10^5 vertices with a hole")

# North Carolina's counties merged into one polygon, 5 x 10^5 points, against
# sp::point.in.polygon ring by ring behind a bounding-box prefilter.
need(c("sp"))
nc <- nc_merged()
set.seed(5)
n <- 5e5
px <- runif(n, nc$bbox[["xmin"]], nc$bbox[["xmax"]])
py <- runif(n, nc$bbox[["ymin"]], nc$bbox[["ymax"]])
t_q <- measure(q$points_in_rings(px, py, nc$x, nc$y, nc$ring))
t_sp <- measure(sp_ring_parity(px, py, nc$x, nc$y, nc$ring))
cat(sprintf("\n## NC counties merged (%d vertices, %d rings), %g points\n", length(nc$x),
            max(nc$ring), n))
print_table(data.frame(method = c("quorlan::points_in_rings", "sp::point.in.polygon per ring"),
                       seconds = c(t_q[1], t_sp[1]), ratio = c(1, t_sp[1] / t_q[1])), "")
