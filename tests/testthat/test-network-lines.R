# Networks built from road lines: where lines meet, real road layers, and
# what a user sees of the network.

seg_table <- function(...) {
  lines <- list(...)
  do.call(rbind, lapply(seq_along(lines), function(l) {
    m <- matrix(lines[[l]], ncol = 2, byrow = TRUE)
    k <- nrow(m)
    data.frame(x1 = m[-k, 1], y1 = m[-k, 2], x2 = m[-1, 1], y2 = m[-1, 2], line = l)
  }))
}

# Network distances between all line ends of `lines` in `net`, and the
# distances between the same points in the reference graph of the layer cut
# at shared vertices; nodes reach each other exactly when they share a
# component.
expect_cut_distances <- function(net, lines, use_igraph = FALSE) {
  first <- !duplicated(lines$line)
  last <- !duplicated(lines$line, fromLast = TRUE)
  key <- function(x, y) sprintf("%a %a", x + 0, y + 0)
  ends <- unique(c(key(lines$x1[first], lines$y1[first]), key(lines$x2[last], lines$y2[last])))
  node <- match(ends, key(net$node_x, net$node_y))
  expect_false(anyNA(node))
  ours <- unname(network_distances(net, from = node, to = node, progress = FALSE))
  ref <- graph_distances(cut_graph(lines), ends, use_igraph)
  expect_identical(is.finite(ours), is.finite(ref))
  expect_lt(max(abs(ours - ref)[is.finite(ref)] / pmax(1, ref[is.finite(ref)])), 1e-9)
  expect_identical(outer(net$component[node], net$component[node], "=="), is.finite(ref))
}

test_that("lines meet at shared vertices: crossings, roundabouts, lines running through", {
  lines <- seg_table(
    c(0, 0, 5, 0, 10, 0),            # crosses the next line at (5, 0)
    c(5, -5, 5, 0, 5, 5),            # and runs on through (5, 5) ...
    c(5, 5, 5, 8),                   # ... where this line continues it
    c(20, 0, 22, 2, 20, 4, 18, 2, 20, 0),  # a roundabout, a closed line
    c(10, 0, 18, 2),                 # three roads touch the roundabout
    c(22, 2, 30, 2),
    c(20, 4, 20, 10, 5, 8)
  )
  net <- network_from_lines(lines)
  expect_cut_distances(net, lines)
  expect_identical(max(net$component), 1L)
  # The crossing joins the first two lines in the middle of each.
  d <- network_distances(net, from = 1, progress = FALSE)
  node <- function(x, y) which(net$node_x == x & net$node_y == y)
  expect_identical(unname(d[1, node(5, -5)]), 10)
  expect_identical(net$edges$line[net$edges$from == node(5, 0) | net$edges$to == node(5, 0)],
                   c(1L, 1L, 2L, 2L))
  # Each edge keeps the line it is cut from, and the pieces add up to it.
  expect_equal(unname(tapply(net$edges$weight, net$edges$line, sum)),
               unname(tapply(sqrt((lines$x2 - lines$x1)^2 + (lines$y2 - lines$y1)^2), lines$line, sum)))
  # Joined only at their ends, the crossing is missed and the roundabout is
  # a loop that no route enters.
  expect_warning(ends <- network_from_lines(lines, junctions = "ends"),
                 "1 closed line .* sharing no end point with any other line")
  expect_gt(max(ends$component), 1L)
  expect_identical(unname(network_distances(ends, from = 1, progress = FALSE)[1, 3]), Inf)
})

test_that("only closed lines that touch nothing warn; -0 meets 0; Z is ignored", {
  lone <- seg_table(c(0, 0, 1, 0, 1, 1, 0, 0), c(5, 5, 6, 6))
  expect_warning(network_from_lines(lone), "1 closed line .* sharing no vertex with any other line")
  touching <- seg_table(c(0, 0, 1, 0, 1, 1, 0, 0), c(1, 1, 3, 3))
  expect_no_warning(network_from_lines(touching))
  signed <- seg_table(c(-1, 0, 0, 0, 1, 0), c(-0, -1, -0, -0, -0, 1))
  net <- network_from_lines(signed)
  expect_identical(c(net$n_nodes, max(net$component)), c(5L, 1L))
  # A segment of length zero inside a line cuts nothing.
  stutter <- seg_table(c(0, 0, 1, 0, 1, 0, 2, 0))
  expect_identical(nrow(network_from_lines(stutter)$edges), 1L)
  skip_if_not_installed("sf")
  l <- function(...) sf::st_linestring(matrix(c(...), ncol = 3, byrow = TRUE))
  xyz <- sf::st_sfc(l(0, 0, 1, 5, 0, 2, 10, 0, 3), l(5, -5, 9, 5, 0, 7, 5, 5, 1))
  net <- network_from_lines(xyz)
  expect_identical(c(net$n_nodes, nrow(net$edges)), c(5L, 4L))
})

test_that("junctions = \"ends\" joins lines at their end points only", {
  lines <- seg_table(c(0, 0, 5, 0, 10, 0), c(5, -5, 5, 0, 5, 5), c(10, 0, 10, 10))
  ends <- network_from_lines(lines, junctions = "ends")
  expect_identical(ends$edges[c("from", "to", "line")],
                   data.frame(from = c(1L, 3L, 2L), to = c(2L, 4L, 5L), line = 1:3))
  expect_identical(cbind(ends$node_x, ends$node_y), cbind(c(0, 10, 5, 5, 10), c(0, 0, -5, 5, 10)))
  expect_identical(ends$component, c(1L, 1L, 2L, 2L, 1L))
  expect_error(network_from_lines(lines, junctions = "all"), "should be one of")
})

# The vertex tables of two OpenStreetMap extracts shipped with the tests.
osm_layer <- function(name) {
  v <- readRDS(test_path("fixtures", paste0(name, ".rds")))
  n <- nrow(v)
  i <- which(v$line[-1] == v$line[-n])
  data.frame(x1 = v$x[i], y1 = v$y[i], x2 = v$x[i + 1], y2 = v$y[i + 1], line = v$line[i])
}

test_that("real road layers join at shared vertices like a graph cut there", {
  skip_if_not_installed("igraph")
  for (case in list(list("roxel-25832", 1L), list("hampi-32643", 3L))) {
    lines <- osm_layer(case[[1]])
    net <- network_from_lines(lines)
    expect_identical(max(net$component), case[[2]])
    expect_cut_distances(net, lines, use_igraph = TRUE)
  }
})

test_that("network Conley on a real layer equals a dense reference from cut-graph distances", {
  skip_if_not_installed("igraph")
  lines <- osm_layer("hampi-32643")
  set.seed(31)
  pick <- sample(nrow(lines), 120)
  t <- runif(120)
  d <- data.frame(x = lines$x1[pick] + t * (lines$x2[pick] - lines$x1[pick]) + rnorm(120, 0, 20),
                  y = lines$y1[pick] + t * (lines$y2[pick] - lines$y1[pick]) + rnorm(120, 0, 20))
  d$z <- rnorm(120)
  d$w <- d$z + sin(d$x / 300) + rnorm(120)
  fit <- lm(w ~ z, data = d)
  D <- dense_network_distances(lines, d$x, d$y, use_igraph = TRUE)
  net <- network_from_lines(lines)
  for (h in c(300, 1500)) {
    expect_message(v <- vcov_plain(fit, d[c("x", "y")], h, network = net),
                   "[0-9]+ of 120 observations lie off the largest network component")
    expect_equal(v, dense_conley(fit, D, h), tolerance = 1e-10)
  }
})

test_that("a network prints, summarises, plots and converts to sf", {
  lines <- seg_table(c(0, 0, 5, 0, 10, 0), c(5, -5, 5, 0, 5, 5), c(20, 0, 30, 0))
  net <- network_from_lines(lines)
  expect_output(print(net), paste0("<quorlan_network> 7 nodes, 5 edges, undirected\n",
                                   "2 connected components; the largest holds 66.7% of the length"))
  s <- summary(net)
  expect_identical(s[c("nodes", "edges", "arcs", "components", "largest_share", "length")],
                   list(nodes = 7L, edges = 5L, arcs = 10L, components = 2L,
                        largest_share = 2 / 3, length = 30))
  expect_error(plot(network_from_edges(fixture_edges)), "has no geometry")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(net, points = cbind(1, 1)), net)
  skip_if_not_installed("sf")
  crs_lines <- sf::st_sf(geometry = sf::st_sfc(
    sf::st_linestring(cbind(c(0, 5, 10), 0)), sf::st_linestring(cbind(5, c(-5, 0, 5))), crs = 25832))
  net <- network_from_lines(crs_lines)
  expect_output(print(net), "CRS: ETRS89 / UTM zone 32N \\(EPSG:25832\\), in metres")
  e <- sf::st_as_sf(net)
  expect_identical(nrow(e), 4L)
  expect_equal(as.numeric(sf::st_length(e)), e$weight)
  expect_identical(e$line, c(1L, 1L, 2L, 2L))
  expect_identical(sf::st_crs(e), sf::st_crs(crs_lines))
  expect_identical(nrow(sf::st_as_sf(net, what = "nodes")), 5L)
})

test_that("networks and snapping keep their lengths at extreme magnitudes", {
  roads <- branching_roads()
  set.seed(61)
  p <- cbind(runif(30, -20, 360), runif(30, -40, 260))
  ref_net <- network_from_lines(roads)
  ref_snap <- snap_to_lines(p, roads)
  d <- data.frame(x = p[, 1], y = p[, 2], z = rnorm(30))
  d$w <- d$z + rnorm(30)
  fit <- lm(w ~ z, data = d)
  ref_v <- vcov_plain(fit, d[c("x", "y")], 150, network = ref_net)
  for (k in c(2^-570, 2^530)) {
    scaled <- transform(roads, x1 = x1 * k, y1 = y1 * k, x2 = x2 * k, y2 = y2 * k)
    net <- network_from_lines(scaled)
    expect_identical(net$edges$weight / k, ref_net$edges$weight)
    snap <- snap_to_lines(p * k, scaled)
    expect_identical(snap$distance / k, ref_snap$distance)
    expect_identical(snap$line, ref_snap$line)
    expect_equal(vcov_plain(fit, d[c("x", "y")] * k, 150 * k, network = net), ref_v,
                 tolerance = 1e-12)
  }
})
