net <- network_from_edges(fixture_edges)

test_that("networks are built from edge lists with original ids kept", {
  expect_identical(net$nodes, c("a", "b", "c", "d", "e"))
  expect_output(print(net), "<quorlan_network> 5 nodes, 10 arcs, undirected")
  directed <- network_from_edges(fixture_edges, directed = TRUE)
  expect_output(print(directed), "5 nodes, 5 arcs, directed")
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
  expect_identical(near, data.frame(to = c("a", "b", "c", "d", "e"), source = c("b", "b", "b", "d", "b"),
                                    distance = c(1, 0, 2, 0, 5)))
  near <- nearest_source(network_from_edges(fixture_edges, directed = TRUE), "b", to = groups)
  expect_identical(near, data.frame(to = c("west", "east"), source = c(NA, "b"), distance = c(Inf, 2)))
})

test_that("chunked, parallel and single-call results are identical", {
  set.seed(8)
  e <- data.frame(from = sample(200, 600, replace = TRUE), to = sample(200, 600, replace = TRUE),
                  weight = sample(1:9, 600, replace = TRUE) / 4)
  big <- network_from_edges(e)
  src <- sample(big$nodes, 50)
  one <- network_distances(big, src, cutoff = 3, chunk_size = 1000)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7), one)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7, progress = TRUE), one)
  p1 <- network_pairs(big, src, cutoff = 3, chunk_size = 1000)
  expect_identical(network_pairs(big, src, cutoff = 3, chunk_size = 3), p1)
  expect_identical(nrow(p1), sum(is.finite(one) & one < 3))
  skip_if_not_installed("future.apply")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  expect_identical(network_distances(big, src, cutoff = 3, chunk_size = 7, parallel = TRUE), one)
  expect_identical(network_pairs(big, src, cutoff = 3, chunk_size = 9, parallel = TRUE), p1)
})

test_that("networks from sf lines join lines at shared end points", {
  skip_if_not_installed("sf")
  l <- function(...) sf::st_linestring(matrix(c(...), ncol = 2, byrow = TRUE))
  roads <- sf::st_sfc(l(0, 0, 3, 4), l(3, 4, 3, 10), l(0, 0, 0, 10, 3, 10), l(7, 7, 8, 8))
  rn <- network_from_lines(roads)
  expect_output(print(rn), "5 nodes, 8 arcs, undirected")
  expect_identical(cbind(rn$node_x, rn$node_y), cbind(c(0, 3, 3, 7, 8), c(0, 4, 10, 7, 8)))
  d <- network_distances(rn, from = 1, to = 3)
  expect_identical(d[1, 1], 11)
  expect_identical(rn$edges$weight, c(5, 6, 13, sqrt(2)))
  expect_error(network_from_lines(data.frame()), "`lines` must be an sf \\(MULTI\\)LINESTRING object")
})
