#' Build a road network
#'
#' `network_from_edges()` builds a network from an edge list and
#' `network_from_lines()` from road lines. The network is checked once and
#' stored in compressed adjacency form, so the distance functions pay nothing
#' to convert it.
#'
#' @param edges A data frame with columns `from`, `to` (node ids: integer,
#'   numeric, character or factor; factors are read by their labels) and
#'   `weight` (edge lengths: finite, non-negative numbers, or a `units`
#'   vector such as `sf::st_length()` returns, whose unit is dropped).
#' @param directed If `FALSE` (the default), each edge can be travelled both
#'   ways and is stored as two arcs.
#' @return A `quorlan_network` object: a list holding the compressed arrays,
#'   the original node ids (`nodes`, in ascending order for
#'   `network_from_edges()`), the edges as 1-based node indices with their
#'   weights (`edges`), whether it is `directed` and, for
#'   `network_from_lines()`, the node coordinates (`node_x`, `node_y`) and
#'   the line each edge comes from (`edges$line`).
#' @family network
#' @export
#' @examples
#' edges <- data.frame(from = c("a", "b", "c"), to = c("b", "c", "d"),
#'                     weight = c(1, 2, 5))
#' net <- network_from_edges(edges)
#' net
#' network_distances(net, from = "a")
network_from_edges <- function(edges, directed = FALSE) {
  if (!is.data.frame(edges)) {
    abort_arg("edges", "a data frame with columns `from`, `to` and `weight`", edges)
  }
  check_columns(edges, c("from", "to", "weight"), "edges")
  check_flag(directed)
  from <- node_ids(edges$from)
  to <- node_ids(edges$to)
  if (anyNA(from) || anyNA(to)) {
    stop("`edges$from` and `edges$to` must not contain missing node ids.", call. = FALSE)
  }
  w <- edges$weight
  if (inherits(w, "units")) w <- as.numeric(w)
  if (!is.numeric(w) || is.object(w) || anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    bad <- if (is.numeric(w)) which(is.na(w) | !is.finite(w) | w < 0)[1] else NA
    stop(sprintf("`edges$weight` must hold finite, non-negative numbers; %s.",
                 if (is.na(bad)) paste("it is", describe(w))
                 else sprintf("edge %d has weight %s", bad, exact_number(w[bad]))), call. = FALSE)
  }
  nodes <- sort(unique(c(from, to)))
  build_network(match(from, nodes), match(to, nodes), as.numeric(w), nodes, directed)
}

# Node ids as given, factors by their labels.
node_ids <- function(x) {
  if (is.factor(x)) as.character(x) else x
}

#' @rdname network_from_edges
#' @param lines The road lines, in a projected coordinate system: an sf
#'   object or sfc of LINESTRING and MULTILINESTRING geometries (each part of
#'   a MULTILINESTRING is a line of its own; empty geometries are skipped),
#'   or a data frame of segments with columns `x1`, `y1`, `x2`, `y2` and
#'   `line` as for [snap_to_lines()]. Each line is one edge between the nodes
#'   at its first and last vertex; lines whose end points coincide exactly
#'   share a node. The edge weight is the line's planar length. A line that
#'   joins the same two nodes as an earlier line (a dual carriageway, a
#'   service road, a second loop) is split in two at its middle vertex, or
#'   at its midpoint when it is a single segment, through a node of its own:
#'   routes do not change, and every edge has its own pair of end nodes. A
#'   closed line (first vertex equal to its last) becomes a loop that leads
#'   nowhere, with a warning. The lines are kept with the network, so that
#'   points can be snapped onto its edges (see [vcovConley()]).
#' @export
network_from_lines <- function(lines, directed = FALSE) {
  check_flag(directed)
  check_projected(lines, "lines")
  if (!is_sf_like(lines) && !(is.data.frame(lines) && !is.null(lines$line))) {
    abort_arg("lines", "an sf (MULTI)LINESTRING object or a data frame of segments with a `line` column",
              lines)
  }
  s <- line_segments(lines, by_part = TRUE)
  # A segment with a missing or infinite vertex has no finite length.
  suspect <- which(!is.finite(s$length))
  bad <- suspect[!is.finite(s$x1[suspect]) | !is.finite(s$y1[suspect]) |
                   !is.finite(s$x2[suspect]) | !is.finite(s$y2[suspect])]
  if (length(bad)) {
    stop(sprintf("`lines` must not have missing or infinite coordinates; line %s has one.",
                 format(attr(s, "ids")[s$line[bad[1]]])), call. = FALSE)
  }
  first <- which(s$segment == 1L)
  last <- c(first[-1L] - 1L, length(s$line))[seq_along(first)]
  # Nodes numbered by first appearance among the lines' ends, start before
  # end: lines whose ends coincide exactly share a node.
  node <- line_end_nodes(s$x1[first], s$y1[first], s$x2[last], s$y2[last])
  from <- node$from
  to <- node$to
  closed <- sum(from == to)
  if (closed) {
    warning(sprintf("`lines` holds %d closed line%s (first vertex equal to the last); each becomes a loop that joins no other road. Polygon boundaries are not road networks.",
                    closed, if (closed > 1) "s" else ""), call. = FALSE)
  }
  split <- split_parallel_lines(s, from, to, node$repeated, last, length(node$x))
  s <- split$segments
  e <- split$edges
  net <- build_network(e$from, e$to, e$weight, seq_len(length(node$x) + split$new_nodes),
                       directed)
  net$edges$line <- attr(s, "ids")[e$line]
  net$node_x <- c(node$x, split$node_x)
  net$node_y <- c(node$y, split$node_y)
  net$segments <- s
  if (is_sf_like(lines) && !is.na(sf::st_crs(lines))) net$crs <- sf::st_crs(lines)
  net
}

# Gives every line its own pair of end nodes: a line that is `repeated` (its
# unordered pair of end nodes an earlier line already joins) is cut in two
# through a new node, at the interior vertex nearest its middle, or at its
# midpoint when it is one segment. `last` is each line's last segment. Returns
# the segments with the edge each belongs to (`edge`) and the distance from
# the edge's start (`edge_start`), the edges (from, to, weight, line) and the
# new nodes' coordinates.
split_parallel_lines <- function(s, from, to, repeated, last, n_nodes) {
  n_lines <- length(from)
  s$edge <- s$line
  s$edge_start <- s$start
  cut <- which(repeated)
  node_x <- node_y <- numeric()
  if (length(cut)) {
    # Single-segment lines first get a vertex at their midpoint.
    single <- cut[tabulate(s$line, n_lines)[cut] == 1]
    if (length(single)) {
      r <- which(s$line %in% single)
      mx <- (s$x1[r] + s$x2[r]) / 2
      my <- (s$y1[r] + s$y2[r]) / 2
      first_half <- lapply(s, `[`, r)
      second_half <- first_half
      first_half$x2 <- mx
      first_half$y2 <- my
      second_half$x1 <- mx
      second_half$y1 <- my
      o <- order(c(seq_along(s$line)[-r], r, r + 0.5))
      s <- measure_segments(segment_table(
        lapply(stats::setNames(nm = names(s)), function(col) {
          c(s[[col]][-r], first_half[[col]], second_half[[col]])[o]
        }),
        ids = attr(s, "ids")))
      s$edge <- s$line
      s$edge_start <- s$start
    }
    last_of_line <- last_in_run(s$line)
    total <- numeric(n_lines)
    total[s$line[last_of_line]] <- s$start[last_of_line] + s$length[last_of_line]
    # The cut goes before the segment (not the first) whose start is nearest
    # the middle of its line.
    in_cut <- which(s$line %in% cut & s$segment > 1L)
    off_middle <- abs(s$start[in_cut] - total[s$line[in_cut]] / 2)
    pick <- in_cut[order(s$line[in_cut], off_middle)]
    pick <- pick[!duplicated(s$line[pick])]
    new_edge <- n_lines + seq_along(pick)
    new_node <- n_nodes + seq_along(pick)
    after <- match(s$line, s$line[pick])
    moved <- which(!is.na(after) & s$segment >= s$segment[pick][after])
    s$edge[moved] <- new_edge[after[moved]]
    s$edge_start[moved] <- s$start[moved] - s$start[pick][after[moved]]
    node_x <- s$x1[pick]
    node_y <- s$y1[pick]
    lines_cut <- s$line[pick]
    to <- c(to, to[lines_cut])
    to[lines_cut] <- new_node
    from <- c(from, new_node)
  }
  edge_line <- c(seq_len(n_lines), if (length(cut)) lines_cut)
  # An edge's segments are consecutive, and its last one ends it.
  if (length(cut)) last <- last_in_run(s$edge)
  weight <- numeric(length(edge_line))
  weight[s$edge[last]] <- s$edge_start[last] + s$length[last]
  list(segments = s, edges = data.frame(from = from, to = to, weight = weight, line = edge_line),
       new_nodes = length(node_x), node_x = node_x, node_y = node_y)
}

build_network <- function(from, to, weight, nodes, directed) {
  n <- length(nodes)
  arcs <- network_arcs(as.integer(from), as.integer(to), weight, n, directed)
  structure(list(
    offset = arcs$offset,
    head = arcs$head,
    weight = arcs$weight,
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
  i <- match(node_ids(ids), network$nodes)
  if (anyNA(i)) {
    bad <- unique(node_ids(ids)[is.na(i)])
    stop(sprintf("`%s` holds ids that are not nodes of the network: %s.", arg,
                 paste(utils::head(node_labels(bad), 5), collapse = ", ")), call. = FALSE)
  }
  i
}

# Labels of node ids for dimnames and messages: one label per distinct id,
# numbers with the digits that tell them apart.
node_labels <- function(ids) {
  if (is.double(ids)) exact_number(ids) else as.character(ids)
}
