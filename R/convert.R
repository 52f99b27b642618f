#' Networks to and from igraph and sfnetworks
#'
#' `igraph::as.igraph()` turns a network into an igraph graph and
#' `sfnetworks::as_sfnetwork()` a network built from lines into an
#' sfnetwork; [network_from_edges()] accepts an igraph graph and
#' [network_from_lines()] an sfnetwork. Both methods are registered when
#' their package is loaded, so neither package is needed otherwise.
#'
#' The igraph graph has one vertex per node, in the network's node order,
#' with the node ids as vertex names (`name`, as text) and as they are
#' (`id`, numbers staying numbers), the node coordinates (`x`, `y`) when the
#' network has them, and each node's `component`; one edge per edge with its length as `weight` and, for
#' networks from lines, its `line`. The sfnetwork has the nodes as points
#' and the edges as lines with `from`, `to`, `weight`, `line` and
#' `component`, in the network's CRS. Going there and back keeps every
#' distance: the weights are the same numbers.
#'
#' @param x A network from [network_from_edges()] or [network_from_lines()]
#'   (for `as_sfnetwork()`, from lines).
#' @param ... Ignored.
#' @return An igraph graph, or an sfnetwork.
#' @family network
#' @name network_conversion
#' @examplesIf requireNamespace("igraph", quietly = TRUE)
#' roads <- data.frame(x1 = c(0, 5, 5), y1 = c(0, 0, 0), x2 = c(5, 10, 5), y2 = c(0, 0, 5),
#'                     line = 1:3)
#' net <- network_from_lines(roads)
#' g <- igraph::as.igraph(net)
#' igraph::distances(g)
#' network_distances(net, from = net$nodes)
#' network_distances(network_from_edges(g), from = 1)
NULL

#' @rdname network_conversion
#' @exportS3Method igraph::as.igraph
as.igraph.quorlan_network <- function(x, ...) {
  vertices <- data.frame(name = node_labels(x$nodes), id = x$nodes, component = x$component)
  if (!is.null(x$node_x)) {
    vertices$x <- x$node_x
    vertices$y <- x$node_y
  }
  e <- x$edges
  # Two-way edges of a network with one-way lines are an arc each way, edges
  # against their line's direction an arc from `to` to `from`.
  a <- edge_arcs(e$from, e$to, e$weight, e$direction %||% rep(1L, nrow(e)))
  edges <- data.frame(from = vertices$name[a$from], to = vertices$name[a$to], weight = a$weight)
  if (!is.null(e$line)) edges$line <- e$line[a$edge]
  igraph::graph_from_data_frame(edges, directed = x$directed, vertices = vertices)
}

#' @rdname network_conversion
#' @exportS3Method sfnetworks::as_sfnetwork
as_sfnetwork.quorlan_network <- function(x, ...) {
  if (is.null(x$segments)) {
    stop("`x` must be built by `network_from_lines()` to become an sfnetwork: a network from an edge list has no geometry.",
         call. = FALSE)
  }
  if (!is.null(x$edges$direction) && any(x$edges$direction != 1L)) {
    stop("`x` has one-way and two-way (or reversed) edges, and an sfnetwork travels every edge one way when directed: convert with `igraph::as.igraph()`, which gives each way its own arc.",
         call. = FALSE)
  }
  nodes <- st_as_sf.quorlan_network(x, "nodes")
  edges <- st_as_sf.quorlan_network(x, "edges")
  sfnetworks::sfnetwork(nodes = nodes, edges = edges, directed = x$directed)
}

# The edge list of an igraph graph, with every vertex as a node: the ids
# that as.igraph() keeps in `id` (names are text, and numeric ids would come
# back as text, in another order), else vertex names where the graph has
# them, else vertex numbers.
igraph_edges <- function(graph) {
  weight <- igraph::edge_attr(graph, "weight")
  if (is.null(weight)) {
    stop("`edges` is an igraph graph without a `weight` edge attribute: set the edge lengths with `igraph::E(graph)$weight <- ...`.",
         call. = FALSE)
  }
  ends <- igraph::ends(graph, igraph::E(graph), names = FALSE)
  ids <- igraph::vertex_attr(graph, "id")
  names <- igraph::vertex_attr(graph, "name")
  own_ids <- is.atomic(ids) && !anyNA(ids) && !anyDuplicated(ids) &&
    (is.null(names) || identical(names, node_labels(ids)))
  if (!own_ids) ids <- names
  if (is.null(ids)) ids <- seq_len(igraph::vcount(graph))
  list(edges = data.frame(from = ids[ends[, 1]], to = ids[ends[, 2]], weight = weight),
       nodes = ids, directed = igraph::is_directed(graph))
}
