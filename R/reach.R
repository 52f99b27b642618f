# What lies within a cost of each origin along a network: the nodes reached
# and the pieces of edges, cut where the cost runs out (isochrones).

#' Parts of a network within reach of origins
#'
#' `network_reach()` finds, for each origin (a node or a point) and each
#' cutoff, the nodes within the cutoff along the network, with their cost
#' from the origin, and the pieces of edges within it: an edge whose end is
#' reached at cost \eqn{d} is reached from that end for the remaining
#' \eqn{c - d} of its cost (both ends where it is travelled both ways), and
#' cut there. The pieces of one origin and cutoff form its catchment (an
#' isochrone for a network of travel times), ready for `sf::st_buffer()` or
#' `sf::st_union()`; several cutoffs give bands of reach.
#'
#' Costs follow [network_distances()]: an edge's cost spreads evenly along
#' its length, a point origin starts from its place on the road after its
#' access leg (with `access = "add"`), and one-way edges are travelled in
#' their direction only. Cut points lie on the edge's segments at the share
#' of their length (planar segments straight, great-circle arcs along the
#' arc).
#'
#' @inheritParams network_distances
#' @param from The origins: node ids or points, as for [network_distances()].
#' @param cutoff One or more costs (in the network's unit: lengths, or the
#'   costs of `network_from_lines(weight = )`).
#' @return A list with `nodes`, a data frame of `origin` (the position of
#'   the origin in `from`), `cutoff`, `node` (the node's id) and `cost`, one
#'   row per node within each cutoff; and, for a network built from lines,
#'   `edges`, an sf layer of the reached pieces with `origin`, `cutoff`,
#'   `edge` (the edge's row in `network$edges`), `from_cost` and `to_cost`
#'   (the costs along the edge where the piece starts and ends, from its
#'   `from` node) and LINESTRING geometry.
#' @family network
#' @export
#' @examples
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   city <- simulate_city(blocks = 4, n = 10)
#'   net <- network_from_lines(city$streets)
#'   r <- network_reach(net, from = city$obs[1:2, c("x", "y")], cutoff = c(100, 250))
#'   head(r$nodes)
#' }
network_reach <- function(network, from, cutoff, access = c("add", "none"),
                          threads = quorlan_threads()) {
  check_network(network)
  access <- match.arg(access)
  ok <- is.numeric(cutoff) && !is.object(cutoff) && length(cutoff) >= 1 && !anyNA(cutoff) &&
    all(cutoff >= 0) && all(is.finite(cutoff))
  if (!ok) abort_arg("cutoff", "one or more finite non-negative costs", cutoff)
  largest <- max(cutoff)
  d <- unclass(network_distances(network, from, cutoff = largest, access = access,
                                 threads = threads, progress = FALSE))
  d <- matrix(as.numeric(d), nrow(d))
  origins <- seq_len(nrow(d))
  nodes <- do.call(rbind, lapply(sort(cutoff), function(h) {
    at <- which(d <= h, arr.ind = TRUE)
    at <- at[order(at[, 1], at[, 2]), , drop = FALSE]
    data.frame(origin = unname(at[, 1]), cutoff = rep(h, nrow(at)),
               node = network$nodes[at[, 2]], cost = d[at])
  }))
  rownames(nodes) <- NULL
  if (is.null(network$segments)) return(list(nodes = nodes))
  need_sf_result("network_reach")
  own <- if (is_points_input(from)) origin_places(network, from, access, threads)
  way <- edge_ways(network)
  pieces <- do.call(rbind, lapply(sort(cutoff), function(h) {
    do.call(rbind, lapply(origins, function(o) reached_pieces(network, way, d[o, ], h, o, own)))
  }))
  list(nodes = nodes, edges = piece_layer(network, pieces))
}

# Where point origins lie: their edge, cost along it from its `from` node,
# and the cost already spent reaching the road.
origin_places <- function(network, from, access, threads) {
  p <- network_point_set(network, from, "from")
  at <- snap_to_network(network, p$x, p$y, "points", "point %d of `from`", threads)
  list(edge = at$edge, along = at$along,
       spent = if (access == "add") at$access else numeric(length(at$edge)))
}

# The intervals of cost along each edge reached within h of origin o, whose
# costs to the nodes are `d`: from each end whose way along the edge is
# open (`way`, edge_ways()), and for a point origin around its place on its own edge. Overlapping
# intervals are merged.
reached_pieces <- function(network, way, d, h, o, own) {
  e <- network$edges
  w <- e$weight
  from_start <- ifelse(way >= 0 & d[e$from] <= h, pmin(w, h - d[e$from]), -1)
  from_end <- ifelse(way <= 0 & d[e$to] <= h, pmin(w, h - d[e$to]), -1)
  lo <- c(rep(0, nrow(e)), w - from_end)
  hi <- c(from_start, w)
  edge <- c(seq_len(nrow(e)), seq_len(nrow(e)))
  keep <- c(from_start >= 0, from_end >= 0)
  if (!is.null(own) && own$spent[o] <= h) {
    k <- own$edge[o]
    left <- h - own$spent[o]
    at <- own$along[o]
    lo <- c(lo, if (way[k] <= 0) max(0, at - left) else at)
    hi <- c(hi, if (way[k] >= 0) min(w[k], at + left) else at)
    edge <- c(edge, k)
    keep <- c(keep, TRUE)
  }
  if (!any(keep)) return(NULL)
  merge_intervals(edge[keep], lo[keep], hi[keep], o, h)
}

# Overlapping or touching intervals of one edge merged, edges in order: an
# interval opens a piece where it starts beyond every interval of its edge
# before it.
merge_intervals <- function(edge, lo, hi, o, h) {
  ord <- order(edge, lo, -hi)
  edge <- edge[ord]
  lo <- lo[ord]
  hi <- hi[ord]
  n <- length(edge)
  reach <- stats::ave(hi, edge, FUN = cummax)
  opens <- c(TRUE, edge[-1] != edge[-n] | lo[-1] > reach[-n])
  data.frame(origin = o, cutoff = h, edge = edge[opens], from_cost = lo[opens],
             to_cost = as.numeric(tapply(hi, cumsum(opens), max)))
}

# The pieces as an sf layer: each cut from its edge's segments at the share
# of the edge's length that its costs stand for.
piece_layer <- function(network, pieces) {
  crs <- if (is.null(network$crs)) sf::NA_crs_ else network$crs
  if (is.null(pieces) || !nrow(pieces)) {
    return(sf::st_sf(origin = integer(), cutoff = numeric(), edge = integer(),
                     from_cost = numeric(), to_cost = numeric(),
                     geometry = sf::st_sfc(crs = crs)))
  }
  s <- network$segments
  e <- network$edges
  length_of <- e$length %||% e$weight
  by_edge <- split(seq_along(s$edge), s$edge)
  longlat <- network_is_longlat(network)
  geom <- lapply(seq_len(nrow(pieces)), function(r) {
    k <- pieces$edge[r]
    share <- if (e$weight[k] > 0) length_of[k] / e$weight[k] else 0
    cut_polyline(s, by_edge[[as.character(k)]], pieces$from_cost[r] * share,
                 pieces$to_cost[r] * share, longlat)
  })
  sf::st_sf(pieces, geometry = sf::st_sfc(geom, crs = crs))
}

# The part of an edge's polyline (segments `rows` of the table, in order)
# between lengths a and b from its start.
cut_polyline <- function(s, rows, a, b, longlat) {
  start <- s$edge_start[rows]
  len <- s$length[rows]
  point_at <- function(t) {
    i <- max(1L, min(length(rows), findInterval(t, start, rightmost.closed = TRUE)))
    f <- if (len[i] > 0) min(1, max(0, (t - start[i]) / len[i])) else 0
    r <- rows[i]
    along_segment(s$x1[r], s$y1[r], s$x2[r], s$y2[r], f, longlat)
  }
  inside <- rows[start > a & start < b]
  vertices <- rbind(point_at(a), cbind(s$x1[inside], s$y1[inside]), point_at(b))
  sf::st_linestring(vertices)
}

# The point a share f along a segment: straight on the plane, along the
# great-circle arc for longitude/latitude.
along_segment <- function(x1, y1, x2, y2, f, longlat) {
  if (!longlat) return(cbind(x1 + f * (x2 - x1), y1 + f * (y2 - y1)))
  unit <- function(lon, lat) {
    p <- lat * pi / 180
    l <- lon * pi / 180
    c(cos(p) * cos(l), cos(p) * sin(l), sin(p))
  }
  u <- unit(x1, y1)
  v <- unit(x2, y2)
  angle <- atan2(sqrt(sum(cross3(u, v)^2)), sum(u * v))
  w <- if (angle > 0) (sin((1 - f) * angle) * u + sin(f * angle) * v) / sin(angle) else u
  cbind(atan2(w[2], w[1]) * 180 / pi, atan2(w[3], sqrt(w[1]^2 + w[2]^2)) * 180 / pi)
}

cross3 <- function(a, b) {
  c(a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1])
}
