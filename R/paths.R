# Shortest routes along a network as lines: the search's distances to every
# node, and the route read back from the target through arcs whose costs
# add up exactly.

#' Shortest routes along a network
#'
#' `network_paths()` returns the shortest route from each source to each
#' target as a LINESTRING: along whole edges, the pieces of edges at points
#' (cut at their snapped positions), and with `legs = TRUE` the access legs
#' from the points to their roads. Costs and directions are those of
#' [network_distances()] (one-way edges in their direction, the costs of
#' `network_from_lines(weight = )`).
#'
#' A route is read back from its target: at each node, the arc by which the
#' search reached it at exactly its distance. Where several routes tie, the
#' arc from the lowest-numbered node is taken (the network's own nodes
#' first, in the order of `network$nodes`, then the points' places on the
#' roads), so the route is the same on every run.
#'
#' @inheritParams network_distances
#' @param from,to Sources and targets: node ids or points, as for
#'   [network_distances()]; a route is returned for every pair.
#' @param legs With points, draw their access legs (straight, from the point
#'   to its road) at the route's ends.
#' @return An sf layer (in the network's CRS) with one row per pair:
#'   `from` and `to` (positions in `from` and `to`), `cost` (the route's
#'   cost, `Inf` where the target cannot be reached, with an empty line),
#'   `length` (its length along the roads, access legs
#'   not included) and the route's LINESTRING.
#' @family network
#' @export
#' @examples
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   city <- simulate_city(blocks = 4, n = 10)
#'   net <- network_from_lines(city$streets)
#'   network_paths(net, city$obs[1:2, c("x", "y")], city$obs[3:4, c("x", "y")])
#' }
network_paths <- function(network, from, to, access = c("add", "none"), legs = FALSE,
                          threads = quorlan_threads()) {
  check_network(network)
  need_sf_result("network_paths")
  if (is.null(network$segments)) {
    stop("`network` must be built by `network_from_lines()` to draw routes: a network from an edge list has no geometry.",
         call. = FALSE)
  }
  check_flag(legs)
  access <- match.arg(access)
  threads <- check_count(threads)
  ends <- search_ends(network, from, to, access, "from", "to", threads)
  g <- ends$graph
  every <- as.integer(seq_len(g$n_nodes) - 1L)
  d <- cpp_distance_rows(g$offset, g$head, g$weight, g$n_nodes, ends$src, every,
                         g$n_nodes, Inf, threads)
  arcs <- incoming_arcs(g)
  targets <- ends$targets
  if (is.list(to) && !is_points_input(to)) {
    abort_arg("to", "node ids (a vector) or points", to)
  }
  target_node <- if (isTRUE(targets$points)) {
    match(targets$column - 1L, targets$node_target)
  } else {
    node_index(network, to, "to")
  }
  pairs <- expand.grid(to = seq_along(target_node), from = seq_along(ends$src))
  geometry <- vector("list", nrow(pairs))
  cost <- length <- numeric(nrow(pairs))
  draw <- route_drawing(network, ends$joined)
  for (r in seq_len(nrow(pairs))) {
    i <- pairs$from[r]
    target <- target_node[pairs$to[r]]
    cost[r] <- d[i, target]
    nodes <- if (is.finite(cost[r])) route_nodes(arcs, d[i, ], ends$src[i] + 1L, target)
    drawn <- route_line(draw, nodes, legs)
    geometry[[r]] <- drawn$line
    length[r] <- if (is.finite(cost[r])) drawn$length else Inf
  }
  crs <- if (is.null(network$crs)) sf::NA_crs_ else network$crs
  sf::st_sf(from = pairs$from, to = pairs$to, cost = cost, length = length,
            geometry = sf::st_sfc(geometry, crs = crs))
}

# The arcs of a graph in compressed form, grouped by their head: tail,
# weight, and where each head's arcs start.
incoming_arcs <- function(g) {
  tail <- rep(seq_len(g$n_nodes), diff(g$offset))
  head <- g$head + 1L
  o <- order(head, tail)
  list(tail = tail[o], weight = g$weight[o],
       start = c(0L, cumsum(tabulate(head, g$n_nodes))))
}

# The nodes of the route from `source` to `target`, read back through the
# arcs whose tail's distance plus weight is the head's distance exactly: a
# search backwards from the target over those arcs, lowest tails first,
# each node once (arcs of weight 0 can join nodes of one distance both
# ways), which reaches the source along the search's own tree.
route_nodes <- function(arcs, d, source, target) {
  came <- integer(length(d))
  came[target] <- -1L
  queue <- target
  head <- 1L
  while (head <= length(queue) && came[source] == 0L) {
    v <- queue[head]
    head <- head + 1L
    if (arcs$start[v + 1L] == arcs$start[v]) next
    k <- (arcs$start[v] + 1L):arcs$start[v + 1L]
    tail <- arcs$tail[k[d[arcs$tail[k]] + arcs$weight[k] == d[v]]]
    fresh <- unique(tail[came[tail] == 0L])
    came[fresh] <- v
    queue <- c(queue, fresh)
  }
  if (came[source] == 0L && source != target) {
    stop("Internal error: a route could not be read back from its distances.", call. = FALSE)
  }
  nodes <- source
  while (nodes[length(nodes)] != target) nodes <- c(nodes, came[nodes[length(nodes)]])
  nodes
}

# What drawing routes on the joined graph reads, found once for all routes:
# the network's edges, their lengths and ways, each edge's segments, the
# edges between each pair of nodes, and the points' positions and places.
route_drawing <- function(network, joined) {
  e <- network$edges
  s <- network$segments
  list(n = network$n_nodes, n_pos = if (is.null(joined)) 0L else length(joined$positions$edge),
       edges = e, length_of = e$length %||% e$weight, way = edge_ways(network),
       longlat = network_is_longlat(network), segments = s,
       by_edge = split(seq_along(s$edge), s$edge),
       between = list2env(split(seq_len(nrow(e)), node_pair_keys(e$from, e$to))),
       joined = joined)
}

node_pair_keys <- function(a, b) paste(pmin(a, b), pmax(a, b))

# The route through `nodes` of the joined graph as one LINESTRING, and its
# length along the roads: whole edges, pieces between a node and a point's
# position (or two positions on one edge), and the access legs.
route_line <- function(draw, nodes, legs) {
  if (is.null(nodes)) return(list(line = sf::st_linestring(matrix(numeric(), 0, 2)), length = 0))
  n <- draw$n
  e <- draw$edges
  joined <- draw$joined
  # A node's place on an edge in lengths from the edge's start: an end of
  # edge k, or a point's position.
  place_on <- function(v, k) {
    if (v <= n) return(if (v == e$from[k]) 0 else draw$length_of[k])
    along <- joined$positions$along[v - n]
    if (e$weight[k] > 0) along * draw$length_of[k] / e$weight[k] else 0
  }
  piece <- function(a, b, k) {
    cut <- cut_polyline(draw$segments, draw$by_edge[[as.character(k)]], min(a, b), max(a, b),
                        draw$longlat)
    xy <- unclass(cut)
    if (a > b) xy <- xy[rev(seq_len(nrow(xy))), , drop = FALSE]
    list(xy = xy, length = abs(b - a))
  }
  parts <- list()
  total <- 0
  for (j in seq_len(length(nodes) - 1L)) {
    a <- nodes[j]
    b <- nodes[j + 1L]
    if (max(a, b) > n + draw$n_pos) {
      place <- max(a, b) - n - draw$n_pos
      at <- joined$places$position[place]
      k <- joined$positions$edge[at]
      spot <- piece(place_on(n + at, k), place_on(n + at, k), k)$xy[1, ]
      point <- c(joined$places$x[place], joined$places$y[place])
      if (legs) {
        xy <- if (a > b) rbind(point, spot) else rbind(spot, point)
        parts[[length(parts) + 1L]] <- unname(xy)
      }
      next
    }
    k <- route_edge(draw, a, b)
    if (!length(k)) stop("Internal error: a route's arc has no edge.", call. = FALSE)
    p <- piece(place_on(a, k), place_on(b, k), k)
    parts[[length(parts) + 1L]] <- p$xy
    total <- total + p$length
  }
  xy <- do.call(rbind, parts)
  if (is.null(xy)) return(list(line = sf::st_linestring(matrix(numeric(), 0, 2)), length = total))
  # Consecutive pieces share their end points.
  if (nrow(xy) > 1) xy <- xy[c(TRUE, rowSums(abs(xy[-1, , drop = FALSE] - xy[-nrow(xy), , drop = FALSE])) > 0), , drop = FALSE]
  if (nrow(xy) == 1) xy <- rbind(xy, xy)
  list(line = sf::st_linestring(unname(xy)), length = total)
}

# The edge an arc between nodes a and b of the joined graph runs along: the
# positions' own edge, or among the edges between two nodes that may be
# travelled from a to b the cheapest (the search's arc), the first of equal
# cost.
route_edge <- function(draw, a, b) {
  n <- draw$n
  if (a > n) return(draw$joined$positions$edge[a - n])
  if (b > n) return(draw$joined$positions$edge[b - n])
  e <- draw$edges
  k <- get0(node_pair_keys(a, b), envir = draw$between, inherits = FALSE)
  k <- k[(e$from[k] == a & draw$way[k] >= 0) | (e$to[k] == a & draw$way[k] <= 0)]
  k[which.min(e$weight[k])]
}
