# Many polygon features and sf layers: which_polygon() on North Carolina's
# counties and on a 30,000-cell grid over the state, against
# sf::st_intersects(); snap_to_lines() on sf LINESTRINGs against the same
# lines as a segment table. Run by hand from the root of a checkout:
#   Rscript bench/polygons.R
source(file.path(getwd(), "bench", "common.R"))
need("sf")
set.seed(1)
nc <- sf::st_transform(sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE), 32119)
box <- sf::st_bbox(nc)
random_points <- function(n) {
  cbind(runif(n, box[["xmin"]], box[["xmax"]]), runif(n, box[["ymin"]], box[["ymax"]]))
}
as_sf_points <- function(xy) sf::st_as_sf(data.frame(x = xy[, 1], y = xy[, 2]), coords = c("x", "y"),
                                          crs = sf::st_crs(nc))
first_hit <- function(hits) vapply(hits, function(i) if (length(i)) i[1] else NA_integer_, 1L)

rows <- list()
record <- function(task, quorlan_s, peer = NA_real_, agree = NA) {
  rows[[length(rows) + 1]] <<- data.frame(task = task, quorlan_s = quorlan_s, sf_s = peer,
                                          speedup = peer / quorlan_s, same_answers = agree)
  print(rows[[length(rows)]], row.names = FALSE, digits = 4)
}

xy <- random_points(1e6)
pts <- as_sf_points(xy)
ours <- measure(a <- which_polygon(xy, nc), reps = 3)
peer <- measure(b <- first_hit(sf::st_intersects(pts, nc)), reps = 1)
record("100 counties, 10^6 points as a matrix", ours[["seconds"]], peer[["seconds"]],
       identical(a, b))
ours_sf <- measure(a_sf <- which_polygon(pts, nc), reps = 3)
record("same, points as sf", ours_sf[["seconds"]], NA, identical(a_sf, a))

grid <- sf::st_make_grid(nc, n = c(200, 150))
cat("grid cells:", length(grid), "\n")
for (n in c(1e5, 1e6)) {
  xy <- random_points(n)
  pts <- as_sf_points(xy)
  ours <- measure(a <- which_polygon(xy, grid), reps = 3)
  peer <- measure(b <- first_hit(sf::st_intersects(pts, grid)), reps = 1)
  # Points on shared cell borders go to different cells under the two
  # boundary rules; elsewhere the answers agree.
  record(sprintf("%d-cell grid, %g points", length(grid), n), ours[["seconds"]],
         peer[["seconds"]], mean(a == b, na.rm = TRUE))
}

seg <- street_segments(80400)
lines_sf <- sf::st_sf(geometry = as_sf_lines(seg))
ours_sf <- measure(s1 <- snap_to_lines(cbind(1, 1), lines_sf), reps = 3)
ours_tab <- measure(s2 <- snap_to_lines(cbind(1, 1), seg), reps = 3)
record(sprintf("snap_to_lines, %d two-point LINESTRINGs as sf", nrow(seg)), ours_sf[["seconds"]])
record("same lines as a segment table", ours_tab[["seconds"]], NA,
       identical(s1[c("distance", "t")], s2[c("distance", "t")]))

print_table(do.call(rbind, rows), "Polygons and sf layers")
