# Networks weighed by the lines' costs (travel time) and with one-way lines:
# hand-checked distances, points on costed edges, conversions, Conley.

skip_if_not_installed("sf")

# A fast road along y = 0 from (0, 0) to (10, 0), both ways; a slow street
# up from (10, 0) to (10, 5), one-way along it; and a diagonal drawn from
# (10, 5) to (0, 0), one-way against its drawing. Costs are length / speed.
cost_roads <- function() {
  g <- sf::st_sfc(sf::st_linestring(rbind(c(0, 0), c(5, 0), c(10, 0))),
                  sf::st_linestring(rbind(c(10, 0), c(10, 5))),
                  sf::st_linestring(rbind(c(10, 5), c(0, 0))), crs = 3857)
  sf::st_sf(speed = c(10, 1, 5), oneway = c("no", "yes", "-1"), geometry = g)
}

test_that("costs and one-way lines give the hand-checked distances between nodes and points", {
  net <- network_from_lines(cost_roads(), weight = ~ length / speed, oneway = "oneway")
  expect_true(net$directed)
  expect_equal(net$edges$weight, c(1, 5, sqrt(125) / 5))
  expect_equal(net$edges$length, c(10, 5, sqrt(125)))
  diag_cost <- sqrt(125) / 5
  expect_equal(unname(network_distances(net, from = net$nodes)),
               rbind(c(0, 1, diag_cost), c(1, 0, 1 + diag_cost), c(Inf, Inf, 0)))
  # The same graph as directed arcs.
  arcs <- data.frame(from = c(1, 2, 2, 1), to = c(2, 1, 3, 3), weight = c(1, 1, 5, diag_cost))
  expect_equal(network_distances(net, from = net$nodes),
               network_distances(network_from_edges(arcs, directed = TRUE), from = 1:3))
  # Points: (2, 0.1) lies 2 m along the fast road (0.1 per metre) and 0.1 m
  # from it; (10.2, 2) 2 m up the slow one-way street (1 per metre), 0.2 m
  # from it, and leaves only up that street, to a dead end.
  p <- cbind(x = c(2, 10.2), y = c(0.1, 2))
  expect_equal(unname(network_distances(net, p, p)),
               rbind(c(0, 0.01 + 0.8 + 2 + 0.2), c(Inf, 0)))
  expect_equal(nearest_source(net, sources = p[1, , drop = FALSE], to = p[2, , drop = FALSE])$distance,
               3.01)
  # Lengths stay lengths beside the costs.
  sm <- summary(net)
  expect_equal(c(sm$length, sm$cost), c(15 + sqrt(125), 6 + sqrt(125) / 5))
  expect_output(print(sm), sprintf("Total length %s; .*; total cost %s",
                                   format(signif(15 + sqrt(125), 6)),
                                   format(signif(6 + sqrt(125) / 5, 6))))
  expect_output(print(net), "edge weights: costs ~length/speed per line")
  expect_output(print(net), "2 one-way edges \\(1 against their line's direction\\), 1 both ways")
})

test_that("a costed network converts to igraph with each way its own arc", {
  skip_if_not_installed("igraph")
  net <- network_from_lines(cost_roads(), weight = ~ length / speed, oneway = ~ oneway)
  g <- igraph::as.igraph(net)
  expect_equal(unname(igraph::distances(g, mode = "out")),
               unname(network_distances(net, from = net$nodes)))
  expect_error(sfnetworks::as_sfnetwork(net), "one-way and two-way")
})

test_that("Conley along a costed network measures pairs in its costs", {
  roads <- cost_roads()
  net <- network_from_lines(roads, weight = ~ length / speed)
  expect_false(net$directed)
  set.seed(5)
  d <- data.frame(x = c(runif(30, 0, 10), rep(10.1, 10)), y = c(runif(30, -0.2, 0.2), runif(10, 0, 5)))
  d$z <- rnorm(40)
  d$w <- d$z + rnorm(40)
  fit <- lm(w ~ z, d)
  D <- unname(network_distances(net, d[c("x", "y")], d[c("x", "y")]))
  diag(D) <- 0
  for (cutoff in c(0.5, 2)) {
    expect_equal(vcov_plain(fit, d[c("x", "y")], cutoff, network = net),
                 dense_conley(fit, pmin(D, t(D)), cutoff), tolerance = 1e-10, ignore_attr = TRUE)
  }
  # Costs carry no unit of length, even where the lines' CRS is in metres.
  pts <- sf::st_as_sf(d, coords = c("x", "y"), crs = 3857)
  expect_false(inherits(network_distances(net, pts[1:3, ], pts[4:5, ]), "units"))
  expect_false(inherits(nearest_source(net, pts[1:2, ], pts[3:5, ])$distance, "units"))
  expect_error(vcovConley(fit, pts, cutoff = units::set_units(2, m), network = net),
               "the unit of the network's costs is not known")
  expect_output(print(vcovConley(fit, pts, cutoff = 2, network = net)), "cutoff 2 cost units")
})

test_that("costs and one-way tags are checked, naming the line", {
  roads <- cost_roads()
  roads$speed[2] <- 0
  expect_error(network_from_lines(roads, weight = ~ length / speed),
               "must give every line a finite positive cost; line 2 has Inf")
  roads$speed[2] <- NA
  expect_error(network_from_lines(roads, weight = ~ length / speed), "line 2 has NA")
  expect_error(network_from_lines(cost_roads(), weight = ~ length / nospeed),
               "could not be evaluated in the lines' attributes")
  expect_error(network_from_lines(cost_roads(), weight = "speed"), "`weight`")
  odd <- cost_roads()
  odd$oneway[3] <- "sometimes"
  expect_error(network_from_lines(odd, oneway = "oneway"), "line 3 has \"sometimes\"")
  expect_error(network_from_lines(cost_roads(), oneway = "one_way"), "\"one_way\"")
  segs <- data.frame(x1 = 0, y1 = 0, x2 = 1, y2 = 0, line = 1)
  expect_error(network_from_lines(segs, weight = ~ length), "must be an sf layer")
  # Without one-way lines, costs keep the network undirected, and lengths
  # alone give the network as before.
  plain <- network_from_lines(cost_roads())
  expect_null(plain$edges$length)
  expect_identical(network_from_lines(cost_roads(), oneway = ~ FALSE)$directed, FALSE)
})

test_that("network_reach() cuts edges where the cost runs out, one-way edges in their direction", {
  net <- network_from_lines(cost_roads(), weight = ~ length / speed, oneway = "oneway")
  r <- network_reach(net, from = 1, cutoff = c(0.5, 3))
  expect_identical(r$nodes$node[r$nodes$cutoff == 3], 1:3)
  expect_equal(r$nodes$cost[r$nodes$cutoff == 3], c(0, 1, sqrt(125) / 5))
  half <- r$edges[r$edges$cutoff == 0.5, ]
  # 5 m of the fast road, and the last 2.5 m of the diagonal (travelled
  # against its drawing, from node 1), each costing 0.5.
  expect_identical(half$edge, c(1L, 3L))
  expect_equal(as.numeric(sf::st_length(half)), c(5, 2.5))
  expect_equal(sf::st_coordinates(half)[2, c("X", "Y")], c(X = 5, Y = 0))
  # From node 1 the slow one-way street is reached at 1 and run up for 2 m.
  full <- r$edges[r$edges$cutoff == 3, ]
  expect_equal(as.numeric(sf::st_length(full)), c(10, 2, sqrt(125)))
  # From a point: its own edge both ways from its place, after its access leg.
  p <- network_reach(net, from = cbind(x = 2, y = 0.1), cutoff = 0.3)$edges
  expect_equal(p$from_cost, c(0, sqrt(125) / 5 - (0.3 - 0.21)))
  expect_equal(as.numeric(sf::st_length(p))[1], 4.9)
})

test_that("the ends of reached pieces lie at the cutoff from the origin", {
  city <- simulate_city(blocks = 5, n = 5, seed = 3)
  net <- network_from_lines(city$streets)
  origin <- city$obs[1, c("x", "y")]
  r <- network_reach(net, from = origin, cutoff = 500)
  e <- net$edges[r$edges$edge, ]
  partial <- r$edges$to_cost < e$weight - 1e-9 | r$edges$from_cost > 1e-9
  ends <- do.call(rbind, lapply(which(partial), function(i) {
    xy <- sf::st_coordinates(r$edges[i, ])
    inner <- if (r$edges$to_cost[i] < e$weight[i] - 1e-9) nrow(xy) else 1
    xy[inner, c("X", "Y")]
  }))
  expect_gt(nrow(ends), 3)
  d <- network_distances(net, origin, cbind(x = ends[, 1], y = ends[, 2]), access = "add")
  # A cut point lies on its road, so the way to it is the cutoff exactly.
  expect_equal(unname(as.numeric(d)), rep(500, nrow(ends)), tolerance = 1e-9)
  reached <- network_distances(net, origin)[1, ]
  expect_setequal(r$nodes$node, net$nodes[reached <= 500])
})

test_that("network_paths() draws the hand-checked routes, one-way edges in their direction", {
  net <- network_from_lines(cost_roads(), weight = ~ length / speed, oneway = "oneway")
  r <- network_paths(net, from = 1:3, to = 1:3)
  expect_equal(r$cost, as.numeric(t(network_distances(net, from = 1:3, to = 1:3))))
  # Node 2 to node 3: back along the fast road and up the diagonal (3.24),
  # not up the slow street (5).
  route <- sf::st_coordinates(r[r$from == 2 & r$to == 3, ])[, c("X", "Y")]
  expect_equal(unname(route), rbind(c(10, 0), c(5, 0), c(0, 0), c(10, 5)))
  expect_true(all(sf::st_is_empty(r[!is.finite(r$cost) | r$cost == 0, ])))
  p <- cbind(x = c(2, 10.2), y = c(0.1, 2))
  legs <- network_paths(net, p, p, legs = TRUE)
  expect_equal(unname(sf::st_coordinates(legs[2, ])[, c("X", "Y")]),
               rbind(c(2, 0.1), c(2, 0), c(5, 0), c(10, 0), c(10, 2), c(10.2, 2)))
  expect_equal(legs$length[2], 10)
})

test_that("routes between points cost their network distance and measure their length", {
  city <- simulate_city(blocks = 6, n = 12, seed = 4)
  net <- network_from_lines(city$streets)
  a <- city$obs[1:4, c("x", "y")]
  b <- city$obs[5:12, c("x", "y")]
  r <- network_paths(net, a, b)
  d <- network_distances(net, a, b)
  expect_identical(r$cost, as.numeric(t(unclass(d))))
  expect_equal(as.numeric(sf::st_length(r)), r$length, tolerance = 1e-9)
  # Along roads of plain lengths, a route's cost is its length plus the two
  # access legs.
  leg <- function(p) snap_to_lines(p, city$streets)$distance
  expect_equal(r$cost, r$length + rep(leg(a), each = nrow(b)) + rep(leg(b), nrow(a)),
               tolerance = 1e-9)
})

# The hampi layer (dodgr's OpenStreetMap extract) as sf lines with their
# highway and oneway tags, and the segment table of the same vertices.
hampi_tagged <- function() {
  v <- readRDS(test_path("fixtures", "hampi-32643.rds"))
  tags <- readRDS(test_path("fixtures", "hampi-tags.rds"))
  lines <- split(v[c("x", "y")], v$line)
  geom <- sf::st_sfc(lapply(lines, function(p) sf::st_linestring(as.matrix(p))), crs = 32643)
  layer <- sf::st_sf(tags[match(as.integer(names(lines)), tags$line), ], geometry = geom)
  n <- nrow(v)
  i <- which(v$line[-1] == v$line[-n])
  list(layer = layer,
       segments = data.frame(x1 = v$x[i], y1 = v$y[i], x2 = v$x[i + 1], y2 = v$y[i + 1],
                             line = v$line[i]))
}

# An independent reference: the lines cut at every vertex and each point's
# snapped position (cut_graph()), each piece costing its length at its
# line's rate and travelled as its line's direction allows, each point
# joined to its position by its access distance at the same rate; igraph
# then measures the routes.
costed_reference <- function(segments, rate, direction, px, py) {
  g <- cut_graph(segments, px, py)
  e <- g$edges
  e$cost <- e$len * rate[e$line]
  way <- direction[e$line]
  arcs <- rbind(e[way >= 0, c("from", "to", "cost")],
                setNames(e[way <= 0, c("to", "from", "cost")], c("from", "to", "cost")))
  legs <- data.frame(from = paste0("a", seq_along(px)), to = g$points,
                     cost = g$access * rate[g$line])
  arcs <- rbind(arcs, legs, setNames(legs[c("to", "from", "cost")], c("from", "to", "cost")))
  ig <- igraph::graph_from_data_frame(data.frame(arcs[c("from", "to")], weight = arcs$cost),
                                      directed = TRUE)
  at <- paste0("a", seq_along(px))
  unname(igraph::distances(ig, at, at, mode = "out"))
}

test_that("travel times on a real OpenStreetMap layer equal an igraph reference, one-way street too", {
  skip_if_not_installed("igraph")
  h <- hampi_tagged()
  # Speeds in km/h by highway class; minutes per line.
  speed <- c(primary = 50, secondary = 40, tertiary = 30, residential = 20, unclassified = 20,
             service = 15, track = 10, path = 5, footway = 5)
  kmh <- unname(speed[h$layer$highway])
  kmh[is.na(kmh)] <- 10
  h$layer$kmh <- kmh
  net <- network_from_lines(h$layer, weight = ~ length / (kmh / 3.6) / 60, oneway = "oneway")
  expect_true(net$directed)
  expect_gt(sum(net$edges$direction != 0), 0)
  set.seed(9)
  box <- sf::st_bbox(h$layer)
  px <- runif(200, box[1], box[3])
  py <- runif(200, box[2], box[4])
  ours <- unname(unclass(network_distances(net, cbind(x = px, y = py), cbind(x = px, y = py))))
  rate <- direction <- numeric(max(h$layer$line))
  rate[h$layer$line] <- 1 / (kmh / 3.6) / 60
  tag <- c(yes = 1, `-1` = -1)[h$layer$oneway]
  direction[h$layer$line] <- ifelse(is.na(tag), 0, tag)
  ref <- costed_reference(h$segments, rate, direction, px, py)
  expect_equal(ours, ref, tolerance = 1e-9)
  expect_gt(mean(is.finite(ours)), 0.3)
  # Routes cost what the distances between the same points do (other
  # points on their edges would split the sums differently).
  a <- cbind(x = px[1:5], y = py[1:5])
  b <- cbind(x = px[6:10], y = py[6:10])
  routes <- network_paths(net, a, b)
  expect_identical(routes$cost, as.numeric(t(unclass(network_distances(net, a, b)))))
  expect_equal(as.numeric(sf::st_length(routes))[is.finite(routes$cost)],
               routes$length[is.finite(routes$cost)], tolerance = 1e-9)
})
