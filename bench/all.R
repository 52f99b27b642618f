# One table: every routine against its peers at the sizes of the performance
# targets, with median times and speed-ups. Takes about ten minutes.
# Usage: Rscript bench/all.R
source("bench/common.R")
need(c("sf", "sp", "Matrix", "igraph", "cppRouting", "dodgr", "fixest", "conleyreg"))
RcppParallel::setThreadOptions(numThreads = 1)
fixest::setFixest_nthreads(1)

rows <- list()
# speed-up = peer seconds / quorlan seconds; `target` is the smallest
# speed-up that meets the goal.
record <- function(routine, case, peer, ours, theirs, target) {
  row <- data.frame(routine = routine, case = case, peer = peer, quorlan_s = ours[[1]],
                    peer_s = theirs[[1]], speedup = theirs[[1]] / ours[[1]], target = target)
  row$met <- row$speedup >= target
  print(row, row.names = FALSE, digits = 3)
  rows[[length(rows) + 1]] <<- row
}

# Point in polygon -----------------------------------------------------------
set.seed(4)
wavy <- wavy_polygon()
n <- 1e6
px <- runif(n, -11, 11); py <- runif(n, -11, 11)
pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
record("points_in_rings", "10^6 points, 10^5 vertices, a hole", "sf::st_intersects",
       measure(q$points_in_rings(px, py, wavy$x, wavy$y, wavy$ring)),
       measure(lengths(sf::st_intersects(pts, wavy$sf)) > 0, reps = 1), 10)

nc <- nc_merged()
set.seed(5)
n <- 5e5
px <- runif(n, nc$bbox[["xmin"]], nc$bbox[["xmax"]])
py <- runif(n, nc$bbox[["ymin"]], nc$bbox[["ymax"]])
record("points_in_rings", sprintf("NC merged, %d vertices, 5x10^5 points", length(nc$x)),
       "sp::point.in.polygon per ring + bbox",
       measure(q$points_in_rings(px, py, nc$x, nc$y, nc$ring)),
       measure(sp_ring_parity(px, py, nc$x, nc$y, nc$ring)), 5)

# Nearest segment ------------------------------------------------------------
seg <- street_segments(5e4)
lines <- as_sf_lines(seg)
side <- max(seg$x2)
set.seed(1)
n <- 1e5
px <- runif(n, 1, side); py <- runif(n, 1, side)
ours <- measure(q$nearest_segment(px, py, seg$x1, seg$y1, seg$x2, seg$y2), reps = 5)
pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"))
record("nearest_segment", sprintf("10^5 points, %d segments", nrow(seg)),
       "sf::st_nearest_feature (index only)", ours,
       measure(sf::st_nearest_feature(pts, lines), reps = 3), 50)

# Time per point as the segments grow tenfold at the same density.
per_point <- function(m) {
  s <- street_segments(m)
  side <- max(s$x2)
  set.seed(1)
  x <- runif(1e6, 1, side); y <- runif(1e6, 1, side)
  measure(q$nearest_segment(x, y, s$x1, s$y1, s$x2, s$y2))[[1]] / 1e6
}
record("nearest_segment", "us per point, 10^6 points: 5x10^5 vs 5x10^4 segments",
       "same at 10x fewer segments", per_point(5e5) * 1e6, per_point(5e4) * 1e6, 0.9)

# Shortest paths -------------------------------------------------------------
net <- street_grid(1000)
ig <- igraph::graph_from_edgelist(cbind(net$from, net$to), directed = FALSE)
igraph::E(ig)$weight <- net$len
arcs <- data.frame(from = c(net$from, net$to), to = c(net$to, net$from), d = c(net$len, net$len))
cr <- cppRouting::makegraph(arcs, directed = TRUE)
dg <- data.frame(from_id = as.character(arcs$from), to_id = as.character(arcs$to), d = arcs$d)
set.seed(2)
srcs <- sample(net$n, 5)
all_nodes <- seq_len(net$n)
per_source <- function(t) t / length(srcs)
case <- sprintf("one unbounded source, %d nodes", net$n)
ours <- per_source(measure(q$dijkstra_distances(net$offset, net$node, net$weight, net$n,
                                                srcs - 1L, all_nodes - 1L, net$n, Inf)))
record("dijkstra_distances", case, "igraph::distances", ours, per_source(measure(
  igraph::distances(ig, v = srcs, to = igraph::V(ig), algorithm = "dijkstra"), reps = 1)), 2.5)
record("dijkstra_distances", case, "cppRouting::get_distance_matrix", ours, per_source(measure(
  cppRouting::get_distance_matrix(cr, from = srcs, to = all_nodes, algorithm = "Dijkstra"),
  reps = 1)), 1.5)
record("dijkstra_distances", case, "dodgr::dodgr_dists", ours, per_source(measure(
  dodgr::dodgr_dists(dg, from = as.character(srcs), to = as.character(all_nodes),
                     parallel = FALSE), reps = 1)), 1.5)

# A cutoff of 18 reaches about 1,000 nodes of this grid; the time per source
# should not depend on the size of the network around them.
bounded <- function(g) {
  src <- sample(g$n, 2000) - 1L
  measure(q$dijkstra_pairs(g$offset, g$node, g$weight, g$n, src, seq_len(g$n) - 1L, g$n, 18),
          reps = 5)[[1]] / length(src)
}
small <- street_grid(316)
record("dijkstra_pairs", "per source, cutoff ~1,000 nodes: 10^6 vs 10^5 nodes",
       "same on 10x fewer nodes", bounded(net) * 1e3, bounded(small) * 1e3, 0.9)

set.seed(3)
src <- sample(small$n, 1000)
record("dijkstra_nearest", sprintf("1,000 sources, %d nodes", small$n),
       "one unbounded source (target: within 1.5x)",
       measure(q$dijkstra_nearest(small$offset, small$node, small$weight, small$n, src - 1L,
                                  seq_len(small$n) - 1L, small$n), reps = 5),
       measure(q$dijkstra_distances(small$offset, small$node, small$weight, small$n,
                                    src[1] - 1L, seq_len(small$n) - 1L, small$n, Inf), reps = 5),
       1 / 1.5)

# HAC --------------------------------------------------------------------------
k <- 5
uniform_points <- function(n) {
  set.seed(n)
  side <- sqrt(n)  # unit density: a cutoff of sqrt(50 / pi) meets ~50 neighbours
  list(x = runif(n, 0, side), y = runif(n, 0, side), s = matrix(rnorm(n * k), n),
       cutoff = sqrt(50 / pi))
}
p <- uniform_points(1e6)
record("hac_euclidean", "10^6 points, k = 5, ~50 neighbours", "a budget of 1 s",
       measure(q$hac_euclidean(p$x, p$y, p$s, p$cutoff), reps = 5), 1, 1)
p <- uniform_points(1e5)
record("hac_euclidean", "10^5 points, k = 5, ~50 neighbours", "base R cell grid + Matrix",
       measure(q$hac_euclidean(p$x, p$y, p$s, p$cutoff), reps = 5),
       measure(grid_sparse_hac(p$x, p$y, p$s, p$cutoff), reps = 1), 25)

# The Conley packages measure distances on the sphere: points in a small
# lon/lat window near the equator, with the cutoff in km that meets ~50
# neighbours, and the same points projected to km for quorlan.
lonlat_model <- function(n) {
  set.seed(n)
  deg <- sqrt(n / 1e4)
  d <- data.frame(lon = runif(n, 0, deg), lat = runif(n, 0, deg), x = rnorm(n))
  d$y <- 1 + 0.5 * d$x + rnorm(n)
  km <- 111.195
  list(data = d, fit = lm(y ~ x, d), cutoff = sqrt(50 / (pi * n / (deg * km)^2)),
       coords = cbind(d$lon * km * cos(deg / 2 * pi / 180), d$lat * km))
}
for (n in c(1e4, 1e5)) {
  m <- lonlat_model(n)
  ours <- measure(quorlan::vcovConley(m$fit, m$coords, m$cutoff), reps = 5)
  est <- fixest::feols(y ~ x, m$data)
  record("hac_euclidean", sprintf("%g points, vcovConley on lm", n),
         "fixest::vcov_conley", ours,
         measure(stats::vcov(est, vcov = fixest::conley(m$cutoff)), reps = 3), 1)
  if (n <= 1e4)
    record("hac_euclidean", sprintf("%g points, vcovConley on lm", n),
           "conleyreg::conleyreg (sparse, 1 core)", ours,
           measure(conleyreg::conleyreg(y ~ x, m$data, dist_cutoff = m$cutoff, lat = "lat",
                                        lon = "lon", ncores = 1, sparse = TRUE, vcov = TRUE,
                                        verbose = FALSE), reps = 1), 1)
}

grid <- street_grid(100)
pairs <- q$dijkstra_pairs(grid$offset, grid$node, grid$weight, grid$n, seq_len(grid$n) - 1L,
                          seq_len(grid$n) - 1L, grid$n, 6)
set.seed(3)
n <- 1e4
e <- sample(length(grid$from), n, replace = TRUE)
pos <- runif(n) * grid$len[e]
args <- list(grid$from[e], grid$to[e], pos, grid$len[e] - pos, runif(n, 0, 0.1))
s <- matrix(rnorm(n * k), n)
record("hac_network", "10^4 points, 10^4-node grid, cutoff 6", "base R sparse join + Matrix",
       measure(do.call(q$hac_network, c(args, list(pairs$i, pairs$node, pairs$dist, grid$n, s, 6)))),
       measure(do.call(join_hac_network, c(args, list(pairs, s, 6))), reps = 1), 40)

all_rows <- do.call(rbind, rows)
cat(sprintf("\n## quorlan %s, %s, %s, %d cores\n", utils::packageVersion("quorlan"),
            R.version.string, utils::sessionInfo()$running, parallel::detectCores()))
print(all_rows, row.names = FALSE, digits = 3)
