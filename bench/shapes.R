# Shapes that real data has, each beside a twin doing the same amount of
# real work on an ordinary shape: observations at shared locations, many
# observations on one road edge, a hub with many spokes, lines sharing one
# end point, a dense cluster with a tiny cutoff. Run by hand from the root
# of a checkout: Rscript bench/shapes.R
source(file.path(getwd(), "bench", "common.R"))
set.seed(1)
k <- 2
scores <- function(n) matrix(rnorm(n * k), n)
row <- function(shape, twin, a, b) {
  data.frame(shape = shape, twin = twin, shape_s = a[["seconds"]], twin_s = b[["seconds"]],
             ratio = a[["seconds"]] / max(b[["seconds"]], 1e-3))
}
rows <- list()

# Observations at shared locations, lon/lat and planar.
n <- 4e4
s <- scores(n)
rows[[length(rows) + 1]] <- row("4e4 identical lon/lat points, one group", "same points, distinct groups",
  measure(q$cpp_hac_sphere(rep(10, n), rep(50, n), rep(1L, n), s, 10, 1L, 1L, integer(), 0L)),
  measure(q$cpp_hac_sphere(rep(10, n), rep(50, n), seq_len(n), s, 10, 1L, 1L, integer(), 0L)))
n <- 1e6
s <- scores(n)
lon <- runif(n, 0, 20)
lat <- runif(n, 40, 55)
distinct <- measure(q$cpp_hac_sphere(lon, lat, rep(1L, n), s, 10, 1L, 1L, integer(), 0L))
for (sites in c(3000, 50)) {
  at <- sample(sites, n, replace = TRUE)
  rows[[length(rows) + 1]] <- row(sprintf("1e6 lon/lat observations at %d sites", sites),
                                  "1e6 at distinct locations",
                                  measure(q$cpp_hac_sphere(lon[at], lat[at], rep(1L, n), s, 10, 1L, 1L, integer(), 0L)),
                                  distinct)
}
x <- runif(n, 0, 1000)
y <- runif(n, 0, 1000)
plane <- measure(q$cpp_hac_plane(x, y, rep(1L, n), s, 1, 1L, 1L, integer(), 0L))
at <- sample(50, n, replace = TRUE)
rows[[length(rows) + 1]] <- row("1e6 planar observations at 50 sites", "1e6 at distinct locations",
                                measure(q$cpp_hac_plane(x[at], y[at], rep(1L, n), s, 1, 1L, 1L, integer(), 0L)), plane)

# One far outlier beside the rest: the extent holds far more cubes of the
# cutoff than a key numbers.
n <- 1e5
s <- scores(n)
x <- runif(n, 0, 1000)
y <- runif(n, 0, 1000)
far <- replace(x, n, 1e9)
rows[[length(rows) + 1]] <- row("1e5 planar points in 1 km, one at x = 1e9, cutoff 1", "the same without it",
  measure(q$cpp_hac_plane(far, y, rep(1L, n), s, 1, 1L, 1L, integer(), 0L)),
  measure(q$cpp_hac_plane(x, y, rep(1L, n), s, 1, 1L, 1L, integer(), 0L)))
# On the sphere: a patch of `side` degrees and a cutoff of `cutoff` km.
for (case in list(list(side = 0.01, cutoff = 1e-3, what = "1 km, cutoff 1 m"),
                  list(side = 0.001, cutoff = 5e-5, what = "100 m, cutoff 5 cm"))) {
  lon <- runif(n, 10, 10 + case$side)
  lat <- runif(n, 50, 50 + case$side)
  rows[[length(rows) + 1]] <- row(sprintf("1e5 lon/lat points in %s, one across the globe", case$what),
                                  "the same without it",
    measure(q$cpp_hac_sphere(replace(lon, n, -170), lat, rep(1L, n), s, case$cutoff, 1L, 1L, integer(), 0L)),
    measure(q$cpp_hac_sphere(lon, lat, rep(1L, n), s, case$cutoff, 1L, 1L, integer(), 0L)))
}

# A dense cluster with a tiny cutoff.
n <- 8e4
s <- scores(n)
rows[[length(rows) + 1]] <- row("8e4 lon/lat points in a 5 m box, cutoff 1 cm",
                                "8e4 points over 5 degrees, cutoff 1 km",
  measure(q$cpp_hac_sphere(10 + runif(n, 0, 5e-5), 50 + runif(n, 0, 5e-5), rep(1L, n), s, 1e-5, 1L, 1L, integer(), 0L)),
  measure(q$cpp_hac_sphere(runif(n, 10, 15), runif(n, 50, 55), rep(1L, n), s, 1, 1L, 1L, integer(), 0L)))

# Network shapes through the compiled routine: a graph, edges holding
# points, the points' offsets and their places (observations at one place
# are 0 apart; by default each is a place of its own).
edge_call <- function(from, to, len, pt_edge, pos, cutoff, place = seq_along(pt_edge)) {
  n_nodes <- max(c(from, to))
  arcs <- q$cpp_network_arcs(from, to, len, n_nodes, FALSE)
  q$cpp_hac_network_edges(arcs$offset, arcs$head, arcs$weight, from, to, pt_edge, pos,
                      len[pt_edge] - pos, rep(0, length(pt_edge)), place,
                      rep(1L, length(pt_edge)),
                      scores(length(pt_edge)), cutoff, 1L, 1L)
}
m <- 4e4
rows[[length(rows) + 1]] <- row("4e4 points on one long edge, cutoff 1", "4e4 points on a path of 4e4 edges",
  measure(edge_call(1L, 2L, m, rep(1L, m), sort(runif(m, 0, m)), 1)),
  measure(edge_call(seq_len(m), seq_len(m) + 1L, rep(1, m), seq_len(m), runif(m), 1)))
# Observations geocoded to shared sites along a path of 1e5 unit edges: the
# observations at one site share its place.
n <- 1e6
m <- 1e5
on <- sample(m, n, replace = TRUE)
along <- runif(n)
path_call <- function(pick) {
  edge_call(seq_len(m), seq_len(m) + 1L, rep(1, m), on[pick], along[pick], 2, place = pick)
}
spread <- measure(path_call(seq_len(n)))
for (sites in c(3000, 50)) {
  rows[[length(rows) + 1]] <- row(sprintf("1e6 network observations at %d sites", sites),
                                  "1e6 at distinct places", measure(path_call(sample(sites, n, TRUE))),
                                  spread)
}
# Observations geocoded to one spot of a road at many distances from it,
# through vcovConley(), beside the same observations spread along 10 km.
n <- 4e5
roads <- data.frame(x1 = seq(0, 9900, by = 100), y1 = 0, x2 = seq(100, 10000, by = 100), y2 = 0,
                    line = 1:100)
road_net <- network_from_lines(roads)
away <- runif(n, 1, 2e4)
road_fit <- lm(w ~ z, data = data.frame(z = rnorm(n), w = rnorm(n)))
road_conley <- function(x) {
  suppressWarnings(vcovConley(road_fit, data.frame(x = x, y = away), 500, network = road_net,
                              threads = 1))
}
rows[[length(rows) + 1]] <- row("4e5 observations at one road position, 1-20000 m off it, cutoff 500",
                                "the same spread along 10 km of road",
  measure(road_conley(rep(5050, n))), measure(road_conley(runif(n, 0, 10000))))
# Many homes and a few stops: the matrix from the homes, and from the stops.
homes <- data.frame(x = runif(1e5, 0, 10000), y = runif(1e5, -200, 200))
stops <- homes[1:9, ] + 5
rows[[length(rows) + 1]] <- row("network_distances() from 1e5 homes to 9 stops", "from the 9 stops to the homes",
  measure(network_distances(road_net, homes, stops)), measure(network_distances(road_net, stops, homes)))

spokes <- 4e4
hub_from <- rep(1L, spokes)
hub_to <- seq_len(spokes) + 1L
pts <- c(1L, seq_len(spokes))
pos <- c(0, runif(spokes, 0.5, 1))
rows[[length(rows) + 1]] <- row("4e4 spokes, one observation at the hub", "the spokes without it",
  measure(edge_call(hub_from, hub_to, rep(1, spokes), pts, pos, 0.4)),
  measure(edge_call(hub_from, hub_to, rep(1, spokes), pts[-1], pos[-1], 0.4)))

# Lines sharing one end point.
m <- 1.6e5
a <- runif(m, 0, 2 * pi)
star <- data.frame(x1 = 0, y1 = 0, x2 = cos(a) * runif(m, 1, 100), y2 = sin(a) * runif(m, 1, 100),
                   line = seq_len(m))
random <- data.frame(x1 = runif(m, 0, 1e4), y1 = runif(m, 0, 1e4), x2 = runif(m, 0, 1e4),
                     y2 = runif(m, 0, 1e4), line = seq_len(m))
rows[[length(rows) + 1]] <- row("1.6e5 lines from one point", "1.6e5 random lines",
                                measure(network_from_lines(star)), measure(network_from_lines(random)))

# Observations far from a short edge: no pair weighs.
far_call <- function(len, pos, access, cutoff) {
  n <- length(pos)
  q$cpp_hac_network_edges(c(0L, 1L, 2L), c(1L, 0L), c(len, len), 1L, 2L, rep(1L, n), pos, len - pos,
                      access, seq_len(n), rep(1L, n), scores(n), cutoff, 1L, 1L)
}
m <- 4e4
rows[[length(rows) + 1]] <- row("4e4 observations 100-149 m from a 10 m edge, cutoff 150",
                                "4e4 observations 0-1 m from a 4e5 m edge, cutoff 1.5",
  measure(far_call(10, runif(m, 0, 10), runif(m, 100, 149), 150)),
  measure(far_call(4e5, runif(m, 0, 4e5), runif(m, 0, 1), 1.5)))

# Tiles over data along an axis, in futures under the sequential plan.
future::plan(future::sequential)
n <- 2e4
line <- data.frame(x = runif(n, 0, 1000), y = 5, z = rnorm(n))
line$w <- line$z + rnorm(n)
line_fit <- lm(w ~ z, data = line)
rows[[length(rows) + 1]] <- row("2e4 points along an axis, cutoff 0.1, tiles", "the same untiled",
  measure(vcovConley(line_fit, ~ x + y, 0.1, parallel = TRUE)),
  measure(vcovConley(line_fit, ~ x + y, 0.1)))

# Snapping one point per spoke onto a star of unit spokes.
m <- 2e4
a <- runif(m, 0, 2 * pi)
spokes <- data.frame(x1 = 0, y1 = 0, x2 = cos(a), y2 = sin(a))
along <- runif(m)
short <- data.frame(x1 = runif(m), y1 = runif(m))
short$x2 <- short$x1 + runif(m, -0.01, 0.01)
short$y2 <- short$y1 + runif(m, -0.01, 0.01)
rows[[length(rows) + 1]] <- row("snapping 2e4 points onto a star of 2e4 spokes",
                                "2e4 points onto 2e4 short random segments",
  measure(snap_to_lines(data.frame(x = along * spokes$x2, y = along * spokes$y2), spokes)),
  measure(snap_to_lines(data.frame(x = runif(m), y = runif(m)), short)))

# The same star among 2e5 short lines, where the hub crowds a few cells of a
# grid sized for the short lines; the twin spreads the points over the layer.
layer <- data.frame(x1 = runif(2e5, -500, 500), y1 = runif(2e5, -500, 500))
layer$x2 <- layer$x1 + runif(2e5, -2, 2)
layer$y2 <- layer$y1 + runif(2e5, -2, 2)
layer <- rbind(layer, spokes)
rows[[length(rows) + 1]] <- row("snapping 2e4 points onto a star of 2e4 spokes among 2e5 lines",
                                "2e4 points spread over the same lines",
  measure(snap_to_lines(data.frame(x = along * spokes$x2, y = along * spokes$y2), layer)),
  measure(snap_to_lines(data.frame(x = runif(m, -500, 500), y = runif(m, -500, 500)), layer)))

print_table(do.call(rbind, rows), "Shapes beside their twins (one thread, median of 3)")
