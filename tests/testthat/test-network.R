net <- network_from_edges(fixture_edges)

test_that("networks are built from edge lists with original ids kept", {
  expect_identical(net$nodes, c("a", "b", "c", "d", "e"))
  expect_output(print(net), "<quorlan_network> 5 nodes, 5 edges, undirected\nconnected")
  directed <- network_from_edges(fixture_edges, directed = TRUE)
  expect_output(print(directed), "5 nodes, 5 edges, directed")
  d <- network_distances(directed, from = "e")
  expect_identical(d, matrix(c(4, 5, 7, 10, 0), 1, dimnames = list("e", c("a", "b", "c", "d", "e"))))
  expect_identical(network_distances(directed, from = "a", to = "e")[1, 1], Inf)
  # Numeric ids are kept as numbers.
  num <- network_from_edges(data.frame(from = c(10, 20), to = c(20, 30), weight = c(1, 1)))
  expect_identical(num$nodes, c(10, 20, 30))
  expect_identical(network_pairs(num, from = 30, cutoff = 1.5)$to, c(20, 30))
})

test_that("bad edge lists are refused with the problem named", {
  bad <- function(...) { e <- fixture_edges; e[names(list(...))] <- list(...); network_from_edges(e) }
  expect_error(bad(weight = c(1, 2, -3, 1, 1)), "`edges\\$weight` must hold finite, non-negative numbers; edge 3 has weight -3")
  expect_error(bad(weight = c(1, NA, 3, 1, 1)), "edge 2 has weight NA")
  expect_error(bad(weight = c(1, Inf, 3, 1, 1)), "edge 2 has weight Inf")
  expect_error(bad(to = c("b", NA, "d", "d", "a")), "must not contain missing node ids")
  expect_error(network_from_edges(data.frame(from = 1, to = 2)), "`edges` must have columns `from`, `to`, `weight`; `weight` is missing")
  expect_error(network_from_edges(fixture_edges, directed = NA), "`directed` must be TRUE or FALSE")
  expect_error(network_distances(net, from = c("a", "zz")), "`from` holds ids that are not nodes of the network: zz")
  expect_error(network_distances(list(), from = "a"), "`network` must be a network")
  expect_error(network_distances(net, "a", cutoff = NA), "`cutoff` must be a single non-negative number")
  expect_error(network_distances(net, "a", chunk_size = 0), "`chunk_size` must be a single positive whole number")
})

test_that("distance matrices, pairs and nearest sources use the user's ids", {
  d <- network_distances(net, from = c("a", "d"), to = c("c", "e", "c"), cutoff = 5)
  expect_identical(d, matrix(c(3, 3, 4, Inf, 3, 3), 2, dimnames = list(c("a", "d"), c("c", "e", "c"))))
  groups <- list(west = c("a", "e"), east = c("c", "d"))
  expect_identical(network_distances(net, from = "b", to = groups),
                   matrix(c(1, 2), 1, dimnames = list("b", c("west", "east"))))
  expect_error(network_distances(net, "a", to = list(c("a", "b"), "b")), "more than one group")
  pairs <- network_pairs(net, from = c("d", "a"), cutoff = 4)
  # e lies exactly 4 from a: pairs are listed strictly below the cutoff.
  expect_identical(pairs, data.frame(from = c("d", "d", "a", "a", "a"),
                                     to = c("c", "d", "a", "b", "c"),
                                     distance = c(3, 0, 0, 1, 3)))
  expect_identical(network_pairs(net, from = "a", to = groups, cutoff = 4),
                   data.frame(from = c("a", "a"), to = c("west", "east"), distance = c(0, 3)))
  near <- nearest_source(net, sources = c("d", "b"))
  expect_identical(near, data.frame(to = c("a", "b", "c", "d", "e"), source = c(2L, 2L, 2L, 1L, 2L),
                                    source_label = c("b", "b", "b", "d", "b"),
                                    distance = c(1, 0, 2, 0, 5)))
  near <- nearest_source(network_from_edges(fixture_edges, directed = TRUE), "b", to = groups)
  expect_identical(near, data.frame(to = c("west", "east"), source = c(NA, 1L),
                                    source_label = c(NA, "b"), distance = c(Inf, 2)))
})

test_that("chunked, parallel and single-call results are identical", {
  set.seed(8)
  e <- data.frame(from = sample(200, 600, replace = TRUE), to = sample(200, 600, replace = TRUE),
                  weight = sample(1:9, 600, replace = TRUE) / 4)
  big <- network_from_edges(e)
  src <- sample(big$nodes, 50)
  one <- network_distances(big, src, cutoff = 3, chunk_size = 1000, threads = 1L)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7), one)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7, progress = TRUE), one)
  expect_identical(network_distances(big, src, cutoff = 3, threads = test_threads(4L)), one)
  p1 <- network_pairs(big, src, cutoff = 3, chunk_size = 1000, threads = 1L)
  expect_identical(network_pairs(big, src, cutoff = 3, chunk_size = 3), p1)
  expect_identical(network_pairs(big, src, cutoff = 3, chunk_size = 3, progress = TRUE,
                                 threads = test_threads(3L)), p1)
  expect_identical(network_pairs(big, src, cutoff = 3, threads = test_threads(4L)), p1)
  expect_identical(nrow(p1), sum(is.finite(one) & one < 3))
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7, parallel = TRUE), one)
  expect_identical(network_pairs(big, src, cutoff = 3, chunk_size = 9, parallel = TRUE), p1)
})

test_that("networks from sf lines join lines at shared end points", {
  skip_if_not_installed("sf")
  l <- function(...) sf::st_linestring(matrix(c(...), ncol = 2, byrow = TRUE))
  roads <- sf::st_sfc(l(0, 0, 3, 4), l(3, 4, 3, 10), l(0, 0, 0, 10, 3, 10), l(7, 7, 8, 8))
  rn <- network_from_lines(roads)
  expect_output(print(rn), "5 nodes, 4 edges, undirected")
  expect_identical(cbind(rn$node_x, rn$node_y), cbind(c(0, 3, 3, 7, 8), c(0, 4, 10, 7, 8)))
  d <- network_distances(rn, from = 1, to = 3)
  expect_identical(d[1, 1], 11)
  expect_identical(rn$edges$weight, c(5, 6, 13, sqrt(2)))
  expect_error(network_from_lines(data.frame()), "`lines` must be an sf \\(MULTI\\)LINESTRING object")
})

test_that("line ends share a node when equal as numbers, numbered by first appearance", {
  set.seed(7)
  m <- 6000
  # Ends on a lattice, so that many coincide, with -0 among them; every
  # third line continues from the end of the one before.
  pick <- function() sample(c(-0, seq_len(80)), m, replace = TRUE)
  xs <- pick(); ys <- pick(); xe <- pick(); ye <- pick()
  cont <- seq(3, m, by = 3)
  xs[cont] <- xe[cont - 1]
  ys[cont] <- ye[cont - 1]
  r <- call_routine("line_end_nodes", xs, ys, xe, ye)
  px <- c(rbind(xs, xe)) + 0
  py <- c(rbind(ys, ye)) + 0
  key <- sprintf("%.17g %.17g", px, py)
  id <- match(key, unique(key))
  expect_identical(r$from, id[c(TRUE, FALSE)])
  expect_identical(r$to, id[c(FALSE, TRUE)])
  expect_identical(r$x, px[!duplicated(key)])
  expect_identical(r$y, py[!duplicated(key)])
  expect_identical(call_routine("line_end_nodes", numeric(), numeric(), numeric(), numeric()),
                   list(from = integer(), to = integer(), x = numeric(), y = numeric()))
})

test_that("locations are numbered by first appearance, equal coordinates sharing an id", {
  set.seed(8)
  # Far more points than fit in the hash table's first cache lines, on a
  # lattice with -0 so that many coincide, and then all distinct.
  n <- 50000
  x <- sample(c(-0, seq_len(150)), n, replace = TRUE)
  y <- sample(c(-0, seq_len(150)), n, replace = TRUE)
  key <- sprintf("%.17g %.17g", x + 0, y + 0)
  expect_identical(call_routine("location_ids", x, y), match(key, unique(key)))
  x <- sample(n) / 3
  expect_identical(call_routine("location_ids", x, -x), seq_len(n))
  expect_identical(call_routine("location_ids", numeric(), numeric()), integer())
  expect_error(call_routine("location_ids", c(1, NaN), c(1, 2)),
               "`x` must hold finite numbers only; element 2 is not finite")
  expect_error(call_routine("location_ids", c(1, 2), 1),
               "`y` must have at least as many elements as `x` \\(2\\), not 1")
})

test_that("positions on edges are those R computes from the segment table", {
  set.seed(9)
  m <- 5000
  seg_edge <- sort(sample(800L, m, TRUE))
  seg_length <- runif(m, 0, 50)
  seg_start <- unlist(lapply(split(seg_length, seg_edge), function(l) cumsum(l) - l),
                      use.names = FALSE)
  edge_length <- numeric(800)
  edge_length[unique(seg_edge)] <- tapply(seg_length, seg_edge, sum)
  seg <- c(sample(m, 20000, TRUE), 1L, m)
  t <- c(runif(20000), 0, 1)
  along <- seg_start[seg] + t * seg_length[seg]
  expect_identical(call_routine("edge_positions", seg, t, seg_edge, seg_start, seg_length, edge_length),
                   list(edge = seg_edge[seg], along = along,
                        to_end = edge_length[seg_edge[seg]] - along))
  expect_identical(call_routine("edge_positions", integer(), numeric(), seg_edge, seg_start,
                                seg_length, edge_length)$along, numeric())
  expect_error(call_routine("edge_positions", c(1L, m + 1L), c(0, 0), seg_edge, seg_start,
                            seg_length, edge_length), "`seg`")
  expect_error(call_routine("edge_positions", c(1L, NA), c(0, 0), seg_edge, seg_start,
                            seg_length, edge_length), "`seg`")
  expect_error(call_routine("edge_positions", 1L, 0, seg_edge, seg_start, seg_length, 1),
               "`seg_edge`")
  expect_error(call_routine("edge_positions", 1L, 0, seg_edge, seg_start[-1], seg_length,
                            edge_length), "`seg_start` must have at least as many elements")
})

test_that("the nodes at the ends of line pieces are numbered as for the cut lines", {
  set.seed(9)
  m <- 6000
  # Vertices on a small lattice with -0, so that lines share many of them;
  # within a line, every other segment starts where the one before ends and
  # the rest do not join it.
  pick <- function() sample(c(-0, 0, seq_len(30)), m, replace = TRUE)
  s <- data.frame(x1 = pick(), y1 = pick(), x2 = pick(), y2 = pick(),
                  line = sort(sample.int(1500, m, replace = TRUE)))
  s$line <- match(s$line, unique(s$line))
  inner <- which(s$line[-1] == s$line[-m])
  joined <- inner[c(TRUE, FALSE)]
  s$x1[joined + 1] <- s$x2[joined]
  s$y1[joined + 1] <- s$y2[joined]
  r <- call_routine("line_pieces", s$x1, s$y1, s$x2, s$y2, s$line)
  expect_gt(max(r$piece), max(s$line))
  first <- !duplicated(r$piece)
  last <- !duplicated(r$piece, fromLast = TRUE)
  expect_identical(r[c("from", "to", "x", "y")],
                   call_routine("line_end_nodes", s$x1[first], s$y1[first], s$x2[last], s$y2[last]))
  expect_identical(call_routine("line_pieces", numeric(), numeric(), numeric(), numeric(), integer()),
                   list(piece = integer(), from = integer(), to = integer(), x = numeric(), y = numeric()))
})

test_that("segments are measured from their line's start, one line after another", {
  set.seed(8)
  m <- 300
  line <- sort(sample(50, m, replace = TRUE))
  x1 <- rnorm(m); y1 <- rnorm(m); x2 <- rnorm(m); y2 <- rnorm(m)
  r <- call_routine("segment_measures", x1, y1, x2, y2, line, FALSE)
  expect_identical(r$length, sqrt((x2 - x1)^2 + (y2 - y1)^2))
  expect_identical(r$segment, unlist(lapply(rle(line)$lengths, seq_len)))
  along <- function(l) c(0, Reduce(`+`, l, accumulate = TRUE)[-length(l)])
  expect_identical(r$start, unlist(lapply(split(r$length, line), along), use.names = FALSE))
})

test_that("arcs are laid out by tail node, outgoing edges before incoming ones", {
  set.seed(9)
  from <- sample(6L, 40, replace = TRUE)
  to <- sample(6L, 40, replace = TRUE)
  w <- runif(40)
  for (directed in c(TRUE, FALSE)) {
    tail <- if (directed) from else c(from, to)
    o <- order(tail, method = "radix")
    r <- call_routine("network_arcs", from, to, w, 7L, directed)
    expect_identical(r$offset, c(0L, cumsum(tabulate(tail, 7L))))
    expect_identical(r$head, (if (directed) to else c(to, from))[o] - 1L)
    expect_identical(r$weight, (if (directed) w else c(w, w))[o])
  }
  expect_error(call_routine("network_arcs", 1L, 8L, 1, 7L, TRUE),
               "`to` must hold ids in \\[1, 7\\]; element 1 is 8")
})

test_that("node ids keep their labels: factors, units weights, one label per id", {
  net_f <- network_from_edges(data.frame(from = factor(c("a", "b")), to = c("b", "c"), weight = 1:2))
  expect_identical(net_f$nodes, c("a", "b", "c"))
  expect_identical(network_distances(net_f, factor("a"))["a", "c"], 3)
  directed <- network_from_edges(data.frame(from = factor(c("b", "a")), to = factor(c("c", "b")),
                                            weight = c(2, 1)), directed = TRUE)
  expect_identical(unname(network_distances(directed, "a", c("b", "c"))), matrix(c(1, 3), 1))
  skip_if_not_installed("units")
  w <- units::set_units(c(1, 2), "m")
  expect_identical(network_from_edges(data.frame(from = 1:2, to = 2:3, weight = w))$edges$weight,
                   c(1, 2))
  # Rows and columns use one labelling, and close ids stay apart.
  big <- network_from_edges(data.frame(from = c(1e5, 3), to = c(3, 0.1 + 0.2), weight = 1:2))
  d <- network_distances(big, from = 1e5, to = 1e5)
  expect_identical(dimnames(d), list("100000", "100000"))
  close <- network_from_edges(data.frame(from = 0.3, to = 0.1 + 0.2, weight = 1))
  expect_identical(colnames(network_distances(close, 0.3)), c("0.3", "0.30000000000000004"))
  expect_error(network_distances(close, 0.3, cutoff = -1),
               "`cutoff` must be a single non-negative number \\(Inf for no bound\\), not the number -1")
  expect_error(network_distances(close, 1.0000001), "not nodes of the network: 1.0000001")
})

test_that("lines with gaps or closed rings are refused or flagged", {
  expect_error(network_from_lines(data.frame(x1 = c(0, NA), y1 = 0, x2 = c(NA, 2), y2 = 0, line = 1)),
               "`lines` must not have missing or infinite coordinates; line 1 has one")
  ring <- data.frame(x1 = c(0, 1, 1), y1 = c(0, 0, 1), x2 = c(1, 1, 0), y2 = c(0, 1, 0), line = 1)
  expect_warning(network_from_lines(ring), "1 closed line \\(first vertex equal to the last\\)")
  # Segments of one line that do not meet, or meet out of order, would be
  # measured as one line through the gap: (0, 0) to (6, 0) would be 2 long.
  apart <- data.frame(x1 = c(0, 5), y1 = 0, x2 = c(1, 6), y2 = 0, line = 1)
  expect_error(network_from_lines(apart),
               "`lines` line 1 does not join: its segment in row 2 starts at \\(5, 0\\), but the segment before it \\(row 1\\) ends at \\(1, 0\\)")
  reversed <- data.frame(x1 = c(9, 1, 0), y1 = 0, x2 = c(8, 2, 1), y2 = 0, line = c("b", "a", "a"))
  for (f in list(network_from_lines, function(l) snap_to_lines(data.frame(x = 0, y = 1), l))) {
    expect_error(f(reversed), "`lines` line a does not join: its segment in row 3 starts at \\(0, 0\\), but the segment before it \\(row 2\\) ends at \\(2, 0\\)")
  }
  # As separate lines, or in order, the same segments are measured as they lie.
  net <- network_from_lines(transform(apart, line = 1:2))
  expect_identical(network_distances(net, data.frame(x = 0, y = 0), data.frame(x = 6, y = 0))[[1]], Inf)
  expect_identical(network_from_lines(reversed[c(1, 3, 2), ])$edges$weight, c(1, 2))
})

test_that("sf lines: MULTILINESTRING parts are lines, empty geometries skipped, CRS checked", {
  skip_if_not_installed("sf")
  parts <- sf::st_multilinestring(list(matrix(c(0, 0, 10, 0), 2, byrow = TRUE),
                                       matrix(c(10, 0, 10, 5), 2, byrow = TRUE)))
  lines <- sf::st_sf(id = 1:3, geometry = sf::st_sfc(
    parts, sf::st_linestring(), sf::st_linestring(matrix(c(10, 5, 20, 5), 2, byrow = TRUE)),
    crs = 32632))
  net <- network_from_lines(lines)
  expect_identical(net$edges$line, c(1L, 1L, 3L))
  expect_identical(network_distances(net, 1, 4)[[1]], 25)
  expect_error(snap_to_lines(sf::st_sfc(sf::st_point(c(1, 1)), crs = 32633), lines),
               "`points` and `lines` must be in the same coordinate reference system")
})

test_that("distances between points: snapped, along the roads, access added or not", {
  # Line 1 bends at (10, 0) up to (10, 10); line 2 is a separate road. Every
  # distance below is a whole number.
  roads <- data.frame(x1 = c(0, 10, 0), y1 = c(0, 0, 5), x2 = c(10, 10, 10), y2 = c(0, 10, 5),
                      line = c(1, 1, 2))
  net <- network_from_lines(roads)
  p <- data.frame(x = c(3, 12, 4, 3, 7), y = c(1, 8, 4, 1, -2))
  d <- network_distances(net, p, p)
  expect_identical(unname(d), rbind(c(0, 18, Inf, 0, 7), c(18, 0, Inf, 18, 15),
                                    c(Inf, Inf, 0, Inf, Inf), c(0, 18, Inf, 0, 7),
                                    c(7, 15, Inf, 7, 0)))
  expect_identical(dimnames(d), list(as.character(1:5), as.character(1:5)))
  none <- network_distances(net, p, p, access = "none")
  expect_identical(unname(none[1:2, c(2, 5)]), rbind(c(15, 4), c(0, 11)))
  expect_identical(unname(none[1, c(1, 4)]), c(0, 0))
  # Node ids and points mix; the matrix of points to nodes is the transpose.
  expect_identical(unname(network_distances(net, p[1:2, ])), rbind(c(4, 18, Inf, Inf), c(20, 4, Inf, Inf)))
  expect_identical(unname(network_distances(net, 1:2, p[1:2, ])), rbind(c(4, 20), c(18, 4)))
  # Pairs and nearest sources agree with the matrix; co-located targets are
  # each listed; points keep the row names of their data frame.
  pairs <- network_pairs(net, p[c(1, 5), ], p, cutoff = 10)
  expect_identical(pairs, data.frame(from = rep(c("1", "5"), each = 3), to = c(1L, 4L, 5L, 1L, 4L, 5L),
                                     distance = c(0, 0, 7, 7, 7, 0)))
  near <- nearest_source(net, p[c(5, 2), ], p)
  expect_identical(near, data.frame(to = 1:5, source = c(1L, 2L, NA, 1L, 1L),
                                    source_label = c("5", "2", NA, "5", "5"),
                                    distance = c(7, 0, Inf, 7, 0)))
})

test_that("distances between points match dense shortest paths and the network Conley distances", {
  roads <- branching_roads()
  set.seed(31)
  n <- 40
  d <- data.frame(x = runif(n, -20, 360), y = runif(n, -40, 260))
  d[2, ] <- d[1, ]
  d[4, ] <- c(150, 110)
  d[5, ] <- c(150, 90)
  net <- network_from_lines(roads)
  D <- network_distances(net, d, d)
  expect_equal(unname(D), dense_network_distances(roads, d$x, d$y), tolerance = 1e-12)
  expect_identical(c(D[1, 2], D[4, 5]), c(0, 20))
  # The Conley covariance along the network weighs pairs at these distances.
  d$z <- rnorm(n)
  d$w <- d$z + rnorm(n)
  fit <- lm(w ~ z, data = d)
  for (h in c(19, 20, 150)) {
    # Within 19 only the observations at one place pair, and the user hears
    # so; at 20, observations 4 and 5 lie at the cutoff itself.
    if (h == 19) {
      expect_warning(v <- vcov_plain(fit, d[c("x", "y")], h, network = net),
                     "No two distinct locations lie within `cutoff` = 19")
    } else {
      v <- vcov_plain(fit, d[c("x", "y")], h, network = net)
    }
    expect_equal(v, dense_conley(fit, unname(D), h), tolerance = 1e-10)
  }
  # Without access distances, a point's distance to the others drops by
  # both access distances, except to points at its own location.
  access <- snap_to_lines(d[c("x", "y")], roads)$distance
  none <- network_distances(net, d, d, access = "none")
  same <- outer(d$x, d$x, "==") & outer(d$y, d$y, "==")
  expect_equal(unname(none)[!same], (unname(D) - outer(access, access, "+"))[!same], tolerance = 1e-12)
  # nearest_source() picks the least distance of the matrix, the first
  # source listed among equals.
  src <- d[c(7, 1, 2, 9), ]
  near <- nearest_source(net, src, d)
  m <- network_distances(net, src, d)
  expect_identical(near$distance, unname(apply(m, 2, min)))
  expect_identical(near$source, unname(apply(m, 2, which.min)))
  expect_identical(near$source_label, rownames(src)[near$source])
})

test_that("points on one-way roads travel with the roads' direction", {
  # A one-way loop: (0,0) -> (10,0) -> (10,10) -> (0,10) -> (0,0).
  loop <- data.frame(x1 = c(0, 10, 10, 0), y1 = c(0, 0, 10, 10), x2 = c(10, 10, 0, 0),
                     y2 = c(0, 10, 10, 0), line = 1:4)
  net <- network_from_lines(loop, directed = TRUE)
  p <- cbind(x = c(2, 8, 10), y = c(0, 0, 5))
  d <- network_distances(net, p, p, access = "none")
  expect_identical(unname(d), rbind(c(0, 6, 13), c(34, 0, 7), c(27, 33, 0)))
})

test_that("points given to the network functions are checked", {
  roads <- data.frame(x1 = 0, y1 = 0, x2 = 10, y2 = 0, line = 1)
  net <- network_from_lines(roads)
  expect_error(network_distances(network_from_edges(fixture_edges), data.frame(x = 1, y = 1)),
               "`network` must be built by `network_from_lines\\(\\)` to place points on it")
  expect_error(network_distances(net, data.frame(x = c(1, NA), y = 0)),
               "point 2 of `from` has a missing or infinite coordinate")
  expect_error(nearest_source(net, data.frame(lon = 1, lat = 1)),
               "`sources` are longitude/latitude, but the network is in planar coordinates")
  expect_error(network_distances(net, 1, data.frame(a = 1, b = "2")), "`to` must be sf or sp POINT")
  expect_error(network_distances(net, data.frame(x = 1, y = 1), access = "walk"),
               "'arg' should be one of")
  # Points the search leaves without a road are named by their first; one
  # so far that the others' snaps would lose their digits is refused; the
  # others snap as they should.
  snap <- function(x, y) {
    quorlan:::snap_to_network(net, x, y, "observations", "observation %d of `coords`")
  }
  for (bad in list(list(x = c(1, NA, 2), y = c(1, 0, 0)), list(x = c(1, 2, NaN), y = c(1, NaN, 0))))
    expect_error(snap(bad$x, bad$y), "observation 2 of `coords` could not be snapped onto the network")
  expect_error(snap(c(1, 1.7e308, 2), c(1, 1.7e308, 0)),
               "The points and lines reach coordinates of 1.7e\\+308, but their segments are typically about 10 long")
  expect_identical(snap(c(4, 12), c(-2, 0)),
                   list(edge = c(1L, 1L), along = c(4, 10), to_end = c(6, 0), access = c(2, 2)))
  skip_if_not_installed("sf")
  lines_sf <- sf::st_sf(geometry = sf::st_sfc(sf::st_linestring(cbind(c(0, 10), c(0, 0))), crs = 32631))
  net_sf <- network_from_lines(lines_sf)
  pts <- sf::st_as_sf(data.frame(x = c(2, 5), y = c(3, 4)), coords = c("x", "y"), crs = 32631)
  d <- network_distances(net_sf, pts, pts)
  expect_s3_class(d, "units")
  expect_identical(units::drop_units(d)[1, 2], 10)
  expect_identical(as.character(units(d)), "m")
  expect_error(network_distances(net_sf, sf::st_transform(pts, 3857)),
               "`from` and `network` must be in the same coordinate reference system")
  # Node ids give plain numbers, as before.
  expect_false(inherits(network_distances(net_sf, 1), "units"))
})

test_that("summary() describes the nodes, edge lengths and components; plot() draws them", {
  roads <- data.frame(x1 = c(0, 5, 10, 20, 0, 10), y1 = c(0, 0, 0, 0, 8, 0),
                      x2 = c(5, 10, 5, 25, 4, 12), y2 = c(0, 0, 5, 0, 8, 0),
                      line = c(1, 1, 2, 3, 4, 5))
  net <- network_from_lines(roads)
  s <- summary(net)
  expect_identical(c(s$junctions, s$dead_ends, s$isolated), c(1L, 7L, 0L))
  expect_identical(s$by_component$edges, c(3L, 1L, 1L))
  expect_equal(s$by_component$length, c(12 + sqrt(50), 5, 4))
  expect_equal(sum(s$by_component$share), 1)
  expect_output(print(s), "Largest components:")
  expect_output(print(s), "1 junctions \\(3 or more edge ends\\), 7 dead ends")
  # Component lengths at the precision of the total, not five decimals.
  expect_output(print(s), " 19.0711 ")
  expect_false(any(grepl("19.07107", capture.output(print(s)))))
  expect_false(any(grepl("Largest components", capture.output(print(net)))))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(net, nodes = FALSE, legend = TRUE), net)
  expect_error(plot(net, legend = NA), "`legend` must be TRUE or FALSE")
  # Points the network cannot hold are refused before anything is drawn.
  expect_error(plot(net, points = data.frame(lon = 1, lat = 2)),
               "`points` are longitude/latitude, but the network is in planar coordinates")
})

test_that("networks go to igraph and sfnetworks and come back with the same distances", {
  skip_if_not_installed("igraph")
  net <- network_from_lines(branching_roads())
  all_nodes <- network_distances(net, net$nodes)
  g <- igraph::as.igraph(net)
  expect_identical(igraph::vcount(g), net$n_nodes)
  expect_identical(igraph::E(g)$weight, net$edges$weight)
  expect_identical(igraph::V(g)$x, net$node_x)
  expect_equal(unname(igraph::distances(g)), unname(all_nodes), tolerance = 1e-12)
  back <- network_from_edges(g)
  # Numeric ids come back as numbers, in their order, not as text.
  expect_identical(back$nodes, net$nodes)
  expect_identical(network_distances(back, back$nodes), all_nodes)
  close <- network_from_edges(data.frame(from = c(1, 10, 100, 0.1 + 0.2), to = c(10, 100, 0.3, 1),
                                         weight = 1:4))
  there <- network_from_edges(igraph::as.igraph(close))
  expect_identical(there$nodes, close$nodes)
  expect_identical(network_distances(there, close$nodes), network_distances(close, close$nodes))
  # Every vertex is a node; the graph's direction is kept unless given.
  h <- igraph::graph_from_data_frame(data.frame(from = c("a", "b"), to = c("b", "c"), weight = c(2, 3)),
                                     vertices = data.frame(name = c("a", "b", "c", "lone")))
  expect_identical(network_from_edges(h)$nodes, c("a", "b", "c", "lone"))
  expect_true(network_from_edges(h)$directed)
  expect_false(network_from_edges(h, directed = FALSE)$directed)
  expect_identical(network_distances(network_from_edges(h), "c", "a")[1, 1], Inf)
  h <- igraph::delete_edge_attr(h, "weight")
  expect_error(network_from_edges(h), "igraph graph without a `weight` edge attribute")

  skip_if_not_installed("sfnetworks")
  sfn <- sfnetworks::as_sfnetwork(net)
  expect_s3_class(sfn, "sfnetwork")
  expect_identical(igraph::vcount(sfn), net$n_nodes)
  again <- network_from_lines(sfn)
  expect_identical(network_distances(again, again$nodes), all_nodes)
  expect_error(sfnetworks::as_sfnetwork(network_from_edges(fixture_edges)),
               "`x` must be built by `network_from_lines\\(\\)` to become an sfnetwork")
})

test_that("distances between points on a real road layer agree with sfnetworks' blending", {
  skip_if_not_installed("sfnetworks")
  skip_if_not_installed("dplyr")
  skip_if_not_installed("tidygraph")
  # Münster's roads as sfnetworks ships them, projected to metres. sfnetworks
  # joins lines only at their ends and measures between snapped positions.
  roads <- sf::st_transform(sfnetworks::roxel, 25832)
  set.seed(3)
  bb <- sf::st_bbox(roads)
  pts <- sf::st_as_sf(data.frame(x = runif(15, bb[["xmin"]], bb[["xmax"]]),
                                 y = runif(15, bb[["ymin"]], bb[["ymax"]])),
                      coords = c("x", "y"), crs = 25832)
  ours <- network_distances(network_from_lines(roads, junctions = "ends"), pts, pts,
                            access = "none")
  blended <- suppressWarnings(sfnetworks::st_network_blend(
    sfnetworks::as_sfnetwork(roads, directed = FALSE), pts))
  blended <- dplyr::mutate(tidygraph::activate(blended, "edges"),
                           weight = sfnetworks::edge_length())
  theirs <- sfnetworks::st_network_cost(blended, from = pts, to = pts, weights = "weight")
  expect_equal(unname(units::drop_units(ours)), unname(units::drop_units(theirs)),
               tolerance = 1e-12)
})

test_that("road layers in longitude/latitude: great-circle lengths in metres, snapping onto arcs", {
  skip_if_not_installed("sf")
  metres <- 6371000 * pi / 180  # one degree of great circle
  # Along the equator from 0 to 1 degree east, then north along 1 E: both are
  # great circles, so every distance below is an exact multiple of a degree.
  roads <- sf::st_sf(geometry = sf::st_sfc(sf::st_linestring(cbind(c(0, 1), c(0, 0))),
                                           sf::st_linestring(cbind(c(1, 1), c(0, 1))), crs = 4326))
  net <- network_from_lines(roads)
  expect_equal(net$edges$weight, c(1, 1) * metres, tolerance = 1e-14)
  expect_output(print(net), "lengths in metres along great circles")
  on <- data.frame(lon = c(0.25, 1), lat = c(0, 0.5))
  expect_equal(unname(network_distances(net, on, on, access = "none")),
               rbind(c(0, 1.25), c(1.25, 0)) * metres, tolerance = 1e-14)
  # A point north of the equator snaps straight south onto it.
  pt <- sf::st_as_sf(data.frame(lon = 0.5, lat = 0.1), coords = c("lon", "lat"), crs = 4326)
  s <- snap_to_lines(pt, roads)
  expect_equal(as.numeric(s$distance), 0.1 * metres, tolerance = 1e-12)
  expect_equal(unname(sf::st_coordinates(s)[1, ]), c(0.5, 0), tolerance = 1e-14)
  expect_equal(as.numeric(s$along), 0.5 * metres, tolerance = 1e-14)
  expect_equal(as.numeric(network_distances(net, pt, on)), c(0.35, 0.5 + 0.5 + 0.1) * metres,
               tolerance = 1e-14)
  # Planar points on a lon/lat network, and lon/lat points on a planar one,
  # are refused.
  expect_error(network_distances(net, data.frame(x = 0.5, y = 0.1)),
               "`from` are in planar coordinates, but the network is in longitude/latitude")
  expect_error(snap_to_lines(data.frame(x = 0.5, y = 0.1), roads),
               "`points` are in planar coordinates, but `lines` are in longitude/latitude")
  expect_error(network_distances(net, data.frame(lon = 0.5, lat = 95)), "latitudes must lie in")
})

test_that("snapping onto arcs finds the brute-force nearest and agrees with s2", {
  skip_if_not_installed("sf")
  set.seed(41)
  m <- 150
  lon1 <- runif(m, 7.5, 7.7); lat1 <- runif(m, 51.9, 52)
  lon2 <- lon1 + runif(m, -0.01, 0.01); lat2 <- lat1 + runif(m, -0.01, 0.01)
  # Some arcs share an end, and two are repeated, so that ties occur.
  lon1[11:20] <- lon1[1]; lat1[11:20] <- lat1[1]
  lon2[150] <- lon2[3]; lat2[150] <- lat2[3]; lon1[150] <- lon1[3]; lat1[150] <- lat1[3]
  p <- data.frame(lon = c(runif(300, 7.45, 7.75), lon1[1], 7.6, 179),
                  lat = c(runif(300, 51.85, 52.05), lat1[1], 52, -40))
  hit <- call_routine("nearest_arc", p$lon, p$lat, lon1, lat1, lon2, lat2)
  unit <- function(lon, lat) {
    cbind(cospi(lat / 180) * cospi(lon / 180), cospi(lat / 180) * sinpi(lon / 180), sinpi(lat / 180))
  }
  cross <- function(a, b) c(a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1])
  angle <- function(a, b) atan2(sqrt(sum(cross(a, b)^2)), sum(a * b))
  A <- unit(lon1, lat1); B <- unit(lon2, lat2); P <- unit(p$lon, p$lat)
  brute <- vapply(seq_len(nrow(p)), function(i) {
    d <- vapply(seq_len(m), function(s) {
      n <- cross(A[s, ], B[s, ] - A[s, ]); n <- n / sqrt(sum(n^2))
      q <- P[i, ] - sum(P[i, ] * n) * n
      ends <- min(angle(P[i, ], A[s, ]), angle(P[i, ], B[s, ]))
      if (sum(cross(A[s, ], q) * n) >= 0 && sum(cross(q, B[s, ]) * n) >= 0) {
        min(asin(min(1, abs(sum(P[i, ] * n)))), ends)
      } else {
        ends
      }
    }, 0)
    c(which.min(d), min(d))
  }, c(0, 0))
  close <- abs(brute[2, ] - hit$dist / 6371000) < 1e-12
  expect_true(all(close))
  # Where no other arc comes within rounding of the best, the same arc wins.
  expect_identical(hit$seg[close], as.integer(brute[1, close]))
  expect_identical(hit$seg[301], 1L)
  lines <- sf::st_sfc(lapply(seq_len(m), function(s) {
    sf::st_linestring(rbind(c(lon1[s], lat1[s]), c(lon2[s], lat2[s])))
  }), crs = 4326)
  pts <- sf::st_as_sf(p[1:300, ], coords = c("lon", "lat"), crs = 4326)
  s2 <- as.numeric(sf::st_distance(pts, lines[hit$seg[1:300]], by_element = TRUE))
  expect_equal(hit$dist[1:300], s2 * 6371000 / 6371008.8, tolerance = 1e-6)
})

test_that("many sources and few targets give the matrix of the searches from the targets", {
  roads <- branching_roads()
  net <- network_from_lines(roads)
  set.seed(41)
  homes <- data.frame(x = runif(60, -20, 360), y = runif(60, -40, 260))
  stops <- homes[c(3, 17, 40), ] + 2
  d <- network_distances(net, homes, stops)
  expect_identical(dimnames(d), list(as.character(1:60), c("3", "17", "40")))
  expect_equal(unname(d), dense_network_distances(roads, c(homes$x, stops$x), c(homes$y, stops$y))[1:60, 61:63],
               tolerance = 1e-12)
  expect_identical(d, t(network_distances(net, stops, homes)))
  # Node ids too, with a cutoff and repeated targets.
  ids <- rep(net$nodes, 3)
  expect_identical(network_distances(net, ids, c(2, 5, 2), cutoff = 150),
                   t(network_distances(net, c(2, 5, 2), ids, cutoff = 150)))
  expect_error(network_distances(net, 1:3, c(999, 1)), "`to` holds ids that are not nodes of the network: 999")
  expect_error(network_distances(net, c(999, 1:3), 1), "`from` holds ids that are not nodes of the network: 999")
  # A list is not a set of sources, and an empty set of pairs between points
  # is the empty table.
  expect_error(network_distances(net, list(x = 1, y = 2)), "`from` must be node ids \\(a vector\\) or points")
  empty <- network_pairs(net, homes[1:2, ], stops, cutoff = 1e-9)
  expect_identical(empty, network_pairs(net, homes[1:2, ], stops)[0, ])
  expect_identical(nrow(empty), 0L)
})

test_that("a network and its summary print as users read them", {
  roads <- data.frame(x1 = c(0, 5, 10, 20, 0, 10), y1 = c(0, 0, 0, 0, 8, 0),
                      x2 = c(5, 10, 5, 25, 4, 12), y2 = c(0, 0, 5, 0, 8, 0),
                      line = c(1, 1, 2, 3, 4, 5))
  net <- network_from_lines(roads)
  expect_snapshot({
    net
    summary(net)
  })
})
