# Core calls of every routine, small enough to run under valgrind memcheck:
# worked cases, a random input of each kind and a few refused inputs, so the
# success and error paths both release what they hold.
library(quorlan)
call <- function(name, ...) .Call(paste0("_quorlan_", name), ..., PACKAGE = "quorlan")
fails <- function(expr) stopifnot(inherits(try(expr, silent = TRUE), "try-error"))
set.seed(1)

# Vectors above R's small-vector size come from malloc, where memcheck sees
# their bounds: a disc of 64 vertices with a square hole.
a <- seq(0, 2 * pi, length.out = 65)[-1]
sq <- list(x = c(0.5 + 0.5 * cos(a), 0.4, 0.6, 0.6, 0.4),
           y = c(0.5 + 0.5 * sin(a), 0.4, 0.4, 0.6, 0.6), id = rep(1:2, c(64, 4)))
px <- runif(2000, -0.5, 1.5); py <- runif(2000, -0.5, 1.5)
stopifnot(is.logical(call("points_in_rings", px, py, sq$x, sq$y, sq$id)))
fails(call("points_in_rings", px, py[1:3], sq$x, sq$y, sq$id))

m <- 3000
x1 <- runif(m, 0, 100); y1 <- runif(m, 0, 100)
r <- call("nearest_segment", px * 100, py * 100, x1, y1, x1 + runif(m), y1 + runif(m))
stopifnot(length(r$seg) == 2000)
fails(call("nearest_segment", 0, 0, c(0, Inf), c(0, 0), c(1, 1), c(1, 1)))
stopifnot(identical(call("nearest_segment_threads", px * 100, py * 100, x1, y1, x1 + runif(m),
                         y1 + runif(m), 2L)$seg > 0, rep(TRUE, 2000)))
fails(call("nearest_segment_threads", 0, 0, 0, 0, 1, 1, 0L))
# Points with no place on the grid answer NA among points that have one.
r <- call("nearest_segment_threads", c(px[1:50] * 100, NaN, Inf), c(py[1:50] * 100, 1, NA), x1, y1,
          x1 + runif(m), y1 + runif(m), 2L)
stopifnot(identical(is.na(r$seg), rep(c(FALSE, TRUE), c(50, 2))), sum(r$dist, na.rm = TRUE) > 0)
# Lines meeting at one hub, stored from it and to it, are searched as a fan.
a <- runif(300, 0, 2 * pi)
from_hub <- seq_len(300) <= 150
ex <- 50 + 20 * cos(a); ey <- 50 + 20 * sin(a)
r <- call("nearest_segment", px * 100, py * 100, ifelse(from_hub, 50, ex), ifelse(from_hub, 50, ey),
          ifelse(from_hub, ex, 50), ifelse(from_hub, ey, 50))
stopifnot(all(r$seg > 0))

side <- 60; n <- side * side
id <- matrix(seq_len(n), side, side)
from <- c(id[-side, ], id[, -side]); to <- c(id[-1, ], id[, -1])
arc_from <- c(from, to) - 1L; arc_to <- c(to, from) - 1L; w <- runif(length(arc_from))
o <- order(arc_from)
off <- c(0L, cumsum(tabulate(arc_from + 1L, n)))
g <- list(off, arc_to[o], w[o], n)
src <- sample(n, 20) - 1L
d <- do.call(call, c("dijkstra_distances", g, list(src, seq_len(n) - 1L, n, 5)))
near <- do.call(call, c("dijkstra_nearest", g, list(src, seq_len(n) - 1L, n)))
pairs <- do.call(call, c("dijkstra_pairs", g, list(seq_len(n) - 1L, seq_len(n) - 1L, n, 3)))
stopifnot(nrow(d) == 20, length(near$src) == n, length(pairs$i) > n)
# The same searches on threads.
stopifnot(identical(do.call(call, c("distance_rows", g, list(src, seq_len(n) - 1L, n, 5, 2L))), d),
          identical(do.call(call, c("pair_rows", g, list(seq_len(n) - 1L, seq_len(n) - 1L, n, 3, 2L))),
                    pairs))
fails(do.call(call, c("distance_rows", g, list(src, seq_len(n) - 1L, n, 5, 0L))))
fails(do.call(call, c("pair_rows", g, list(n, seq_len(n) - 1L, n, 3, 2L))))
fails(do.call(call, c("dijkstra_pairs", g, list(n, seq_len(n) - 1L, n, 3))))
fails(call("dijkstra_distances", off, arc_to[o], w[o], -1L, 0L, 0L, 1L, 1))

s <- matrix(rnorm(3 * 1500), 1500)
q1 <- call("hac_euclidean", runif(1500, 0, 30), runif(1500, 0, 30), s, 2)
e <- sample(length(from), 1500, replace = TRUE); pos <- runif(1500)
q2 <- call("hac_network", from[e], to[e], pos, 1 - pos, runif(1500, 0, 0.1),
           pairs$i, pairs$node, pairs$dist, n, s, 2.5)
stopifnot(dim(q1) == c(3, 3), dim(q2) == c(3, 3))
fails(call("hac_euclidean", c(0, NA), c(0, 0), s[1:2, ], 1))
fails(call("hac_network", from[e], to[e], pos, 1 - pos, rep(NaN, 1500),
           pairs$i, pairs$node, pairs$dist, n, s, 2.5))
lon <- runif(1500, -180, 180); lat <- runif(1500, -90, 90)
period <- sample(3L, 1500, replace = TRUE)
q3 <- call("hac_sphere", lon, lat, period, s, 2000, 1L, 2L, integer(), 0L)
stopifnot(length(q3) == 1, dim(q3[[1]]) == c(3, 3),
          identical(q3, call("hac_sphere", lon, lat, period, s, 2000, 1L, 1L, integer(), 0L)))
# Several cutoffs in one pass, every kernel.
for (kernel in 1:7) {
  q3c <- call("hac_sphere", lon, lat, period, s, c(900, 2000, 300), kernel, 2L, integer(), 0L)
  stopifnot(length(q3c) == 3, all(vapply(q3c, function(m) identical(dim(m), c(3L, 3L)), TRUE)))
}
stopifnot(call("sphere_reach", 100) > 0)
# Neighbour sums for Moran's I, on the sphere within periods and in the plane.
ns <- call("neighbour_sums", lon, lat, period, TRUE, 2000, 2L, s, s[, 1, drop = FALSE], 2L)
stopifnot(dim(ns$sums) == c(1500, 3), identical(ns, call("neighbour_sums", lon, lat, period, TRUE,
                                                           2000, 2L, s, s[, 1, drop = FALSE], 1L)))
np <- call("neighbour_sums", lon, lat, period, FALSE, 5, 6L, s, s, 2L)
stopifnot(dim(np$squared_sums) == c(1500, 3), length(call("distance_weights", runif(9), 0.5, 7L)) == 9)
fails(call("neighbour_sums", lon, lat, period, TRUE, -1, 2L, s, s, 2L))
# SCPC's sums: distances on the sphere, means and W' Sigma W for strengths.
sd <- call("scpc_distances", lon[1:300], lat[1:300], TRUE, 2L)
ss <- call("scpc_sums", sd, s[1:300, ], c(1, 5, 40), 2L)
stopifnot(isSymmetric(sd), length(ss$omega) == 3, identical(ss, call("scpc_sums", sd, s[1:300, ], c(1, 5, 40), 1L)))
fails(call("scpc_sums", sd, s[1:300, ], c(5, 1), 1L))
# A raster across the antimeridian with holes, found and summed on its grid.
cells <- expand.grid(lon = c(seq(175, 179.5, by = 0.5), seq(-180, -175, by = 0.5)), lat = seq(60, 65, by = 0.5))
cells <- cells[-seq(3, nrow(cells), by = 7), ]
grid <- call("lattice_of", cells$lon, cells$lat, TRUE)
sl <- s[seq_len(nrow(cells)), ]
for (kernel in 1:2) {
  ql <- call("hac_lattice", grid$col, grid$row, c(grid$nx, grid$ny, grid$circle),
             c(grid$dx, grid$dy, grid$y0), TRUE, rep(1L, nrow(cells)), sl, c(120, 60), kernel, 2L)
  qs <- call("hac_sphere", cells$lon, cells$lat, rep(1L, nrow(cells)), sl, c(120, 60), kernel, 2L, integer(), 0L)
  stopifnot(max(abs(ql[[1]] - qs[[1]])) < 1e-9 * max(abs(qs[[1]])))
}
fails(call("hac_lattice", grid$col + 100L, grid$row, c(grid$nx, grid$ny, grid$circle),
           c(grid$dx, grid$dy, grid$y0), TRUE, rep(1L, nrow(cells)), sl, 120, 1L, 1L))
# Given distances: pairs of observations, several cutoffs.
gp <- which(upper.tri(diag(60)), arr.ind = TRUE)
qp <- call("hac_pairs", gp[, 1], gp[, 2], runif(nrow(gp), 0, 3), s[1:60, ], c(1, 2), 6L, 2L)
stopifnot(length(qp) == 2, identical(dim(qp[[1]]), c(3L, 3L)))
fails(call("hac_pairs", 1L, 1L, 0.5, s[1:60, ], 1, 1L, 1L))
fails(call("sphere_reach", -1))
fails(call("hac_sphere", lon, c(91, lat[-1]), rep(1L, 1500), s, 2000, 1L, 1L, integer(), 0L))
# Serial pairs: 300 units of five periods, sorted by unit and time.
unit <- rep(1:300, each = 5); year <- rep(c(1, 2, 4, 5, 9), 300)
q7 <- call("hac_serial", unit, year, s, 2)
stopifnot(dim(q7) == c(3, 3), isSymmetric(q7))
fails(call("hac_serial", unit, rev(year), s, 2))
q8 <- call("score_crossprod", s, 2L)
stopifnot(dim(q8) == c(3, 3), identical(q8, call("score_crossprod", s, 1L)))
w9 <- runif(1500)
q9 <- call("linear_scores", s, s[, 1], w9, 2L)
stopifnot(identical(q9, s[, 1] * w9 * s), identical(call("linear_scores", s, s[, 1], numeric(), 1L), s[, 1] * s))
fails(call("linear_scores", s, s[-1, 1], numeric(), 1L))
# Planar twin, with sites shared by several points.
plane_x <- round(runif(1500, 0, 10), 1); plane_y <- round(runif(1500, 0, 10), 1)
q5 <- call("hac_plane", plane_x, plane_y, period, s, 0.7, 2L, 2L, integer(), 0L)
stopifnot(dim(q5[[1]]) == c(3, 3),
          identical(q5, call("hac_plane", plane_x, plane_y, period, s, 0.7, 2L, 1L, integer(), 0L)))
q6 <- call("hac_plane", plane_x, plane_y, period, s, c(0.3, 0.7), 1L, 2L, rep(1:3, 500), 2L)
stopifnot(length(q6) == 2, dim(q6[[2]]) == c(3, 3))
fails(call("hac_plane", c(NA, plane_x[-1]), plane_y, period, s, 0.7, 1L, 1L, integer(), 0L))
fails(call("hac_plane", plane_x, plane_y, period, s, 0.7, 8L, 1L, integer(), 0L))
fails(call("hac_plane", plane_x, plane_y, period, s, 0.7, 1L, 1L, 1:3, 1L))
edge_used <- sort(unique(e))
net_edges <- function(pt_edge, cutoffs, threads) {
  call("hac_network_edges", off, arc_to[o], w[o], from[edge_used], to[edge_used], pt_edge, pos,
       1 - pos, runif(1500, 0, 0.1), seq_len(1500), period, s, cutoffs, 1L, threads)
}
q4 <- net_edges(match(e, edge_used), c(2.5, 1), 2L)
stopifnot(length(q4) == 2, dim(q4[[1]]) == c(3, 3))
fails(net_edges(match(e, edge_used) + 1e6, 2.5, 1L))
fails(net_edges(match(e, edge_used), c(2.5, NA), 1L))

lines <- call("segment_measures", x1, y1, x1 + runif(m), y1 + runif(m), sort(sample(500L, m, TRUE)),
              FALSE)
stopifnot(length(lines$start) == m)
fails(call("segment_measures", x1, y1, x1, y1, 1:3, FALSE))
lon <- 7.5 + x1 / 500; lat <- 51.9 + y1 / 1000
arcs_ll <- call("nearest_arc", 7.5 + px / 5, 51.9 + py / 10, lon, lat, lon + runif(m, 0, 0.002),
                lat + runif(m, 0, 0.002))
stopifnot(length(arcs_ll$seg) == 2000, all(arcs_ll$seg >= 1))
fails(call("nearest_arc", 7.5, 51.9, lon, c(91, lat[-1]), lon, lat))
bins <- call("residual_bins_plane", x1, y1, rep(1:2, length.out = m), rnorm(m), c(2, 5, 10), 2L)
stopifnot(length(bins$pairs) == 3, sum(bins$pairs) > 0)
bins <- call("residual_bins_sphere", lon, lat, rep(1L, m), rnorm(m), c(0.5, 1), 2L)
stopifnot(length(bins$products) == 2)
fails(call("residual_bins_plane", x1, y1, rep(1L, m), rnorm(m), c(5, 2), 1L))
ends <- call("line_end_nodes", round(x1), round(y1), round(x1 + 1), round(y1))
stopifnot(max(ends$from) <= length(ends$x))
fails(call("line_end_nodes", x1, y1, x1[-1], y1))
arcs <- call("network_arcs", from, to, runif(length(from)), n, FALSE)
stopifnot(identical(arcs$offset, off), identical(arcs$head, arc_to[o]))
fails(call("network_arcs", from, to + n, runif(length(from)), n, TRUE))
line_of <- sort(sample(500L, m, TRUE))
pieces <- call("line_pieces", round(x1), round(y1), round(x1 + 1), round(y1), line_of)
stopifnot(length(pieces$piece) == m, !is.unsorted(pieces$piece),
          length(pieces$from) == max(pieces$piece), length(pieces$to) == max(pieces$piece),
          all(c(pieces$from, pieces$to) %in% seq_along(pieces$x)))
fails(call("line_pieces", x1, y1, x1, y1, 1:3))
place <- call("location_ids", round(x1), c(round(y1[-1]), -0))
stopifnot(length(place) == m, identical(place, match(paste(round(x1), c(round(y1[-1]), 0)),
                                                     unique(paste(round(x1), c(round(y1[-1]), 0))))))
fails(call("location_ids", x1, y1[-1]))
pos <- call("edge_positions", c(2L, 1L, 2L), c(0.5, 0, 1), c(1L, 1L), c(0, 3), c(3, 4), 7)
stopifnot(identical(pos$edge, c(1L, 1L, 1L)), identical(pos$along, c(5, 0, 7)),
          identical(pos$to_end, c(2, 7, 0)))
fails(call("edge_positions", 3L, 0.5, c(1L, 1L), c(0, 3), c(3, 4), 7))
comp <- call("node_components", from, to, n)
stopifnot(length(comp) == n, max(comp) >= 1)
fails(call("node_components", from, to + n, n))

cells <- expand.grid(i = 0:9, j = 0:9)
rx <- c(rbind(cells$i, cells$i + 1, cells$i + 1, cells$i))
ry <- c(rbind(cells$j, cells$j, cells$j + 1, cells$j + 1))
ids <- rep(seq_len(nrow(cells)), each = 4)
f <- call("points_in_features", px * 10, py * 10, c(rx, sq$x * 10), c(ry, sq$y * 10),
          c(ids, 100L + sq$id), c(ids, rep(101L, length(sq$id))), 2L)
stopifnot(is.integer(f), length(f) == 2000)
fails(call("points_in_features", px, py, rx, ry, ids, c(0L, ids[-1]), 1L))

mats <- lapply(1:200, function(i) matrix(runif(2 * (i %% 7)), ncol = 2))
v <- call("matrix_vertices", mats, "lines")
g2 <- call("matrix_segments", mats, "lines")
stopifnot(length(v$x) == sum(1:200 %% 7), length(g2$x1) == sum(pmax(1:200 %% 7 - 1, 0)))
fails(call("matrix_segments", c(mats, list("a")), "lines"))
v_int <- call("matrix_vertices", list(matrix(1:6, 3), matrix(c(1:3, NA, 5:9), 3)), "lines")
cat("valgrind core calls: done\n")
