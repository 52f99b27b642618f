# The three core routines whose speed targets are still open, each beside
# its peer in one run (medians of 3; one rep for the slow base-R join):
# points_in_rings on a star polygon of 105,000 vertices against a prepared
# GEOS st_intersects, nearest_segment on a street grid against
# sf::st_nearest_feature (index only), and hac_network on a 2,500-node
# table against a base-R sparse join. Run by hand from the root of a
# checkout: Rscript bench/seven_gaps.R
source(file.path(getwd(), "bench", "common.R"))
need(c("sf", "Matrix"))
rows <- list()
record <- function(routine, case, peer, ours, theirs, target) {
  rows[[length(rows) + 1]] <<- data.frame(routine = routine, case = case, peer = peer,
                                          quorlan_s = ours[[1]], peer_s = theirs[[1]],
                                          speedup = theirs[[1]] / ours[[1]], target = target)
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}

# A star: 105,000 vertices alternating between radius 1 and 0.5.
m <- 105000
angle <- seq(0, 2 * pi, length.out = m + 1)[-1]
radius <- ifelse(seq_len(m) %% 2 == 0, 1, 0.5)
sx <- radius * cos(angle)
sy <- radius * sin(angle)
star <- sf::st_sfc(sf::st_polygon(list(cbind(c(sx, sx[1]), c(sy, sy[1])))))
for (n in c(5000, 5e4)) {
  set.seed(1)
  px <- runif(n, -1, 1)
  py <- runif(n, -1, 1)
  pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
  stopifnot(identical(q$points_in_rings(px, py, sx, sy, rep(1L, m)),
                      lengths(sf::st_intersects(pts, star)) > 0))
  record("points_in_rings", sprintf("%g points, 105,000-vertex star", n),
         "sf::st_intersects (prepared)",
         measure(q$points_in_rings(px, py, sx, sy, rep(1L, m))),
         measure(lengths(sf::st_intersects(pts, star)) > 0), 10)
}

seg <- street_segments(5e4)
lines <- as_sf_lines(seg)
side <- max(seg$x2)
set.seed(1)
n <- 1e5
px <- runif(n, 1, side)
py <- runif(n, 1, side)
pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
record("nearest_segment", sprintf("1e5 points, %d street segments", nrow(seg)),
       "sf::st_nearest_feature (index only)",
       measure(q$nearest_segment(px, py, seg$x1, seg$y1, seg$x2, seg$y2), reps = 5),
       measure(sf::st_nearest_feature(pts, lines)), 50)

grid <- street_grid(50)
pairs <- q$dijkstra_pairs(grid$offset, grid$node, grid$weight, grid$n, seq_len(grid$n) - 1L,
                          seq_len(grid$n) - 1L, grid$n, 2.5)
set.seed(3)
n <- 1e4
k <- 5
e <- sample(length(grid$from), n, replace = TRUE)
pos <- runif(n) * grid$len[e]
args <- list(grid$from[e], grid$to[e], pos, grid$len[e] - pos, runif(n, 0, 0.1))
s <- matrix(rnorm(n * k), n)
ours <- do.call(q$hac_network, c(args, list(pairs$i, pairs$node, pairs$dist, grid$n, s, 2.5)))
stopifnot(isTRUE(all.equal(ours, do.call(join_hac_network, c(args, list(pairs, s, 2.5))))))
record("hac_network", sprintf("1e4 points, k = 5, %d-node table of %d rows", grid$n,
                              length(pairs$i)), "base R sparse join + Matrix",
       measure(do.call(q$hac_network, c(args, list(pairs$i, pairs$node, pairs$dist, grid$n, s, 2.5)))),
       measure(do.call(join_hac_network, c(args, list(pairs, s, 2.5))), reps = 1), 40)
print_table(do.call(rbind, rows), "The core routines' open targets (speed-up = peer / quorlan)")
