#' Build a road network
#'
#' `network_from_edges()` builds a network from an edge list and
#' `network_from_lines()` from an sf layer of road lines. The network is
#' checked once and stored in compressed adjacency form, so the distance
#' functions pay nothing to convert it.
#'
#' @param edges A data frame with columns `from`, `to` (node ids: integer,
#'   numeric or character) and `weight` (edge lengths: finite, non-negative
#'   numbers).
#' @param directed If `FALSE` (the default), each edge can be travelled both
#'   ways and is stored as two arcs.
#' @return A `quorlan_network` object: a list holding the compressed arrays,
#'   the original node ids (`nodes`, in ascending order for
#'   `network_from_edges()`), the edges as 1-based node indices with their
#'   weights (`edges`), whether it is `directed` and, for
#'   `network_from_lines()`, the node coordinates (`node_x`, `node_y`).
#' @family network
#' @export
#' @examples
#' edges <- data.frame(from = c("a", "b", "c"), to = c("b", "c", "d"),
#'                     weight = c(1, 2, 5))
#' net <- network_from_edges(edges)
#' net
#' network_distances(net, from = "a")
network_from_edges <- function(edges, directed = FALSE) {
  if (!is.data.frame(edges) || !all(c("from", "to", "weight") %in% names(edges))) {
    abort_arg("edges", "a data frame with columns `from`, `to` and `weight`", edges)
  }
  check_flag(directed)
  if (anyNA(edges$from) || anyNA(edges$to)) {
    stop("`edges$from` and `edges$to` must not contain missing node ids.", call. = FALSE)
  }
  w <- edges$weight
  if (!is.numeric(w) || anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    bad <- if (is.numeric(w)) which(is.na(w) | !is.finite(w) | w < 0)[1] else NA
    stop(sprintf("`edges$weight` must hold finite, non-negative numbers; %s.",
                 if (is.na(bad)) paste("it is", describe(w))
                 else sprintf("edge %d has weight %s", bad, format(w[bad]))), call. = FALSE)
  }
  nodes <- sort(unique(c(edges$from, edges$to)))
  build_network(match(edges$from, nodes), match(edges$to, nodes), as.numeric(w),
                nodes, directed)
}

#' @rdname network_from_edges
#' @param lines The road lines, in a projected coordinate system: an sf
#'   object or sfc of LINESTRING geometries, or a data frame of segments with
#'   columns `x1`, `y1`, `x2`, `y2` and `line` as for [snap_to_lines()]. Each
#'   line is one edge between the nodes at its first and last vertex; lines
#'   whose end points coincide exactly share a node. The edge weight is the
#'   line's planar length. The lines are kept with the network, so that
#'   points can be snapped onto its edges (see [vcov_conley()]).
#' @export
network_from_lines <- function(lines, directed = FALSE) {
  check_flag(directed)
  if (is_sf_like(lines)) {
    n_lines <- length(sf_geometry(lines, "LINESTRING", "lines"))
  } else if (is.data.frame(lines) && !is.null(lines$line)) {
    n_lines <- length(unique(lines$line))
  } else {
    abort_arg("lines", "an sf LINESTRING object or a data frame of segments with a `line` column",
              lines)
  }
  s <- line_segments(lines)
  if (length(unique(s$line)) != n_lines) {
    stop("`lines` must not hold empty lines.", call. = FALSE)
  }
  last <- !duplicated(s$line, fromLast = TRUE)
  first <- !duplicated(s$line)
  start <- complex(real = s$x1[first], imaginary = s$y1[first])
  end <- complex(real = s$x2[last], imaginary = s$y2[last])
  if (anyNA(start) || anyNA(end)) stop("`lines` must not have missing end points.", call. = FALSE)
  ends <- unique(c(rbind(start, end)))
  weight <- s$start[last] + s$length[last]
  net <- build_network(match(start, ends), match(end, ends), weight, seq_along(ends), directed)
  net$node_x <- Re(ends)
  net$node_y <- Im(ends)
  net$segments <- s
  net
}

build_network <- function(from, to, weight, nodes, directed) {
  n <- length(nodes)
  arc_from <- if (directed) from else c(from, to)
  arc_to <- if (directed) to else c(to, from)
  o <- order(arc_from)
  structure(list(
    offset = c(0L, cumsum(tabulate(arc_from, n))),
    head = as.integer(arc_to[o] - 1L),
    weight = c(weight, if (!directed) weight)[o],
    n_nodes = n,
    nodes = nodes,
    edges = data.frame(from = from, to = to, weight = weight),
    directed = directed
  ), class = "quorlan_network")
}

#' @export
print.quorlan_network <- function(x, ...) {
  cat(sprintf("<quorlan_network> %d nodes, %d arcs, %s\n", x$n_nodes, length(x$head),
              if (x$directed) "directed" else "undirected"))
  invisible(x)
}

check_network <- function(network) {
  if (!inherits(network, "quorlan_network")) {
    abort_arg("network", "a network from `network_from_edges()` or `network_from_lines()`", network)
  }
}

# 1-based node indices of the user's node ids.
node_index <- function(network, ids, arg) {
  i <- match(ids, network$nodes)
  if (anyNA(i)) {
    bad <- unique(ids[is.na(i)])
    stop(sprintf("`%s` holds ids that are not nodes of the network: %s.", arg,
                 paste(utils::head(format(bad), 5), collapse = ", ")), call. = FALSE)
  }
  i
}
