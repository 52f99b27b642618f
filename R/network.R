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
#'   vector such as `sf::st_length()` returns, whose unit is dropped); or an
#'   igraph graph whose `weight` edge attribute holds the lengths (its
#'   vertex names, or vertex numbers when it has none, are the node ids,
#'   and every vertex is a node, with edges or not).
#' @param directed If `FALSE` (the default), each edge can be travelled both
#'   ways and is stored as two arcs. For an igraph graph, the graph's own
#'   direction unless given.
#' @return A `quorlan_network` object: a list holding the compressed arrays,
#'   the original node ids (`nodes`, in ascending order for
#'   `network_from_edges()`, character ids by their bytes as in the C locale,
#'   whatever the session's locale), the edges as 1-based node indices with their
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
#'
#' # Road lines: a jittered street grid whose streets meet at shared vertices.
#' city <- simulate_city(blocks = 4, n = 50)
#' streets <- network_from_lines(city$streets)
#' summary(streets)
#' nearest_source(streets, sources = city$obs[1:3, c("x", "y")], to = city$obs[4:8, c("x", "y")])
network_from_edges <- function(edges, directed = FALSE) {
  vertices <- NULL
  if (inherits(edges, "igraph")) {
    g <- igraph_edges(edges)
    if (missing(directed)) directed <- g$directed
    edges <- g$edges
    vertices <- g$nodes
  }
  if (!is.data.frame(edges)) {
    abort_arg("edges", "a data frame with columns `from`, `to` and `weight`, or an igraph graph", edges)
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
  # A radix sort orders character ids by their bytes, the same in every locale.
  nodes <- sort(unique(c(from, to, vertices)), method = "radix")
  build_network(match(from, nodes), match(to, nodes), as.numeric(w), nodes, directed)
}

# Node ids as given, factors by their labels.
node_ids <- function(x) {
  if (is.factor(x)) as.character(x) else x
}

#' @rdname network_from_edges
#' @param lines The road lines: an
#'   sfnetwork (its edges are the lines), an sf
#'   object or sfc of LINESTRING and MULTILINESTRING geometries (each part of
#'   a MULTILINESTRING is a line of its own; empty geometries are skipped;
#'   Z and M values are ignored), or a data frame of segments with columns
#'   `x1`, `y1`, `x2`, `y2` and `line` as for [snap_to_lines()]. The edge
#'   weight is the planar length along the line in a projected CRS (or a
#'   segment table); for sf lines in longitude/latitude (a geographic CRS),
#'   each segment is the great-circle arc between its vertices and the
#'   weight its length in metres on a sphere of radius 6371 km (as
#'   [vcovConley()] uses for great-circle distances, where sf's s2 takes
#'   6371.0088 km). Pieces of line that join
#'   the same two nodes (a road drawn twice, a dual carriageway, the two
#'   halves of a roundabout) are parallel edges between those nodes, each
#'   with its own geometry. A vertex repeated right after itself cuts
#'   nothing. A closed line that touches no other line becomes a loop that
#'   leads nowhere, with a warning. The lines are kept with the network, so
#'   that points can be snapped onto its edges (see [vcovConley()]).
#' @param junctions Where lines meet. `"vertices"` (the default): at every
#'   vertex that two or more lines share (coordinates exactly equal, `-0`
#'   equal to `0`), at a vertex that one line passes twice, and at the
#'   lines' end points; each line is cut into edges between consecutive
#'   junctions along it. This is how road layers such as OpenStreetMap's are
#'   drawn: ways meet at shared vertices, often in the middle of a way.
#'   `"ends"`: only at the lines' first and last vertices, each line one
#'   edge, for layers where lines cross at shared vertices without meeting
#'   (a bridge over a road drawn with a vertex in common).
#' @param weight `NULL` (the default) weighs each edge by its length. A
#'   one-sided formula evaluated in the attributes of each line of an sf
#'   layer gives the line's cost instead (travel time, say), with `length`
#'   the line's length (metres for lines in longitude/latitude, otherwise
#'   the CRS's unit): `~ length / (maxspeed / 3.6) / 60` gives minutes from
#'   a speed in km/h. Each edge cut from the line costs its share of the
#'   line's length, so the cost per metre is the line's along its whole
#'   length. Every line must get one finite positive cost; missing or
#'   non-positive costs are an error that names the line. The edges keep
#'   their length in `edges$length`; distances and cutoffs are then in the
#'   unit of the costs.
#' @param oneway `NULL` (the default), the name of a column of the lines'
#'   attributes, or a one-sided formula evaluated in them: whether each line
#'   is one-way, read as OpenStreetMap tags it: `"yes"`, `"true"`, `"1"` or
#'   `TRUE` along the line's direction (first vertex to last); `"-1"` or
#'   `"reverse"` against it; `"no"`, `"false"`, `"0"`, `FALSE` or missing both
#'   ways. The network is directed where any line is one-way.
#' @export
network_from_lines <- function(lines, directed = FALSE, junctions = c("vertices", "ends"),
                               weight = NULL, oneway = NULL) {
  check_flag(directed)
  junctions <- match.arg(junctions)
  if (inherits(lines, "sfnetwork")) lines <- sf::st_as_sf(lines, "edges")
  lines <- from_sp(lines, "lines")
  if (!is_sf_like(lines) && !(is.data.frame(lines) && !is.null(lines$line))) {
    abort_arg("lines", "an sf (MULTI)LINESTRING object or a data frame of segments with a `line` column",
              lines)
  }
  if (!is.null(weight) && !inherits(weight, "formula")) {
    abort_arg("weight", "NULL or a one-sided formula such as `~ length / speed`", weight)
  }
  if ((!is.null(weight) || !is.null(oneway)) && !inherits(lines, "sf")) {
    stop(sprintf("`%s` is read from the lines' attributes: `lines` must be an sf layer.",
                 if (!is.null(weight)) "weight" else "oneway"), call. = FALSE)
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
  s <- drop_repeated_vertices(s)
  # Nodes numbered by first appearance among the lines' ends, start before
  # end: lines whose ends coincide exactly share a node. Each line (piece)
  # is one edge; parallel roads are parallel edges between the same nodes.
  if (junctions == "vertices") {
    node <- cpp_line_pieces(s$x1, s$y1, s$x2, s$y2, s$line)
    s <- cut_at_junctions(s, node$piece)
  }
  first <- which(s$segment == 1L)
  last <- c(first[-1L] - 1L, length(s$line))[seq_along(first)]
  if (junctions == "ends") node <- cpp_line_end_nodes(s$x1[first], s$y1[first], s$x2[last], s$y2[last])
  warn_isolated_loops(node$from, node$to, junctions)
  s$edge <- s$line
  s$edge_start <- s$start
  crs <- if (is_sf_like(lines) && !is.na(sf::st_crs(lines))) sf::st_crs(lines)
  edge_length <- s$start[last] + s$length[last]
  feature <- attr(s, "ids")
  attributes <- if (!is.null(weight) || !is.null(oneway)) sf::st_drop_geometry(lines)
  cost <- edge_length
  if (!is.null(weight)) {
    per_line <- line_costs(weight, attributes, rowsum(edge_length, feature, reorder = FALSE), feature)
    cost <- per_line$cost_per_unit[feature] * edge_length
  }
  direction <- if (!is.null(oneway)) oneway_directions(oneway, attributes)[feature]
  if (!is.null(direction) && any(direction != 0)) directed <- TRUE
  if (directed && is.null(direction)) direction <- rep(1L, length(feature))
  build_network(node$from, node$to, cost, seq_along(node$x), directed,
                line = feature, node_x = node$x, node_y = node$y, segments = s,
                crs = crs, length = if (!is.null(weight)) edge_length, direction = direction,
                cost = if (!is.null(weight)) deparse1(weight))
}

# Each line's cost from the formula, evaluated in the lines' attributes with
# `length` the line's length, and its cost per unit of length. `lengths`
# holds the summed lengths of the lines that have edges (rownames: their
# rows).
line_costs <- function(weight, attributes, lengths, feature) {
  line_length <- numeric(nrow(attributes))
  line_length[as.integer(rownames(lengths))] <- lengths[, 1]
  env <- environment(weight) %||% parent.frame()
  cost <- tryCatch(eval(weight[[2]], c(list(length = line_length), as.list(attributes)), env),
                   error = function(e) {
                     stop(sprintf("`weight` (%s) could not be evaluated in the lines' attributes: %s",
                                  deparse1(weight), conditionMessage(e)), call. = FALSE)
                   })
  if (inherits(cost, "units")) cost <- as.numeric(cost)
  if (is.numeric(cost) && length(cost) == 1) cost <- rep(cost, nrow(attributes))
  if (!is.numeric(cost) || length(cost) != nrow(attributes)) {
    stop(sprintf("`weight` (%s) must give one number per line (%d), not %s.", deparse1(weight),
                 nrow(attributes), describe(cost)), call. = FALSE)
  }
  used <- sort(unique(feature))
  bad <- used[is.na(cost[used]) | !is.finite(cost[used]) | !(cost[used] > 0)]
  if (length(bad)) {
    stop(sprintf("`weight` (%s) must give every line a finite positive cost; line %d has %s%s.",
                 deparse1(weight), bad[1], format(cost[bad[1]]),
                 if (length(bad) > 1) sprintf(" (and %d more lines)", length(bad) - 1) else ""),
         call. = FALSE)
  }
  # A line of length 0 costs 0 per unit: its edges have no length.
  list(cost = cost, cost_per_unit = ifelse(line_length > 0, cost / line_length, 0))
}

# Each line's direction from its oneway tag, as OpenStreetMap writes them:
# 1 along the line, -1 against it, 0 both ways.
oneway_directions <- function(oneway, attributes) {
  tags <- if (inherits(oneway, "formula")) {
    tryCatch(eval(oneway[[2]], attributes, environment(oneway)), error = function(e) {
      stop(sprintf("`oneway` (%s) could not be evaluated in the lines' attributes: %s",
                   deparse1(oneway), conditionMessage(e)), call. = FALSE)
    })
  } else if (is.character(oneway) && length(oneway) == 1 && !is.na(oneway)) {
    if (!oneway %in% names(attributes)) {
      stop(sprintf("`oneway` names a column that the lines do not have: \"%s\".", oneway),
           call. = FALSE)
    }
    attributes[[oneway]]
  } else {
    abort_arg("oneway", "NULL, the name of a column of the lines or a one-sided formula", oneway)
  }
  if (length(tags) == 1) tags <- rep(tags, nrow(attributes))
  if (length(tags) != nrow(attributes)) {
    stop(sprintf("`oneway` must give one value per line (%d), not %d.", nrow(attributes),
                 length(tags)), call. = FALSE)
  }
  text <- tolower(trimws(as.character(tags)))
  direction <- rep(NA_integer_, length(text))
  direction[is.na(text) | text %in% c("no", "false", "0", "")] <- 0L
  direction[text %in% c("yes", "true", "1")] <- 1L
  direction[text %in% c("-1", "reverse")] <- -1L
  bad <- which(is.na(direction))
  if (length(bad)) {
    stop(sprintf("`oneway` must read as yes / no / -1 (OpenStreetMap's tags); line %d has \"%s\".",
                 bad[1], as.character(tags[bad[1]])), call. = FALSE)
  }
  direction
}

# The arcs of edges travelled as `direction` says: 0 both ways, 1 from
# `from` to `to`, -1 the other way; `edge`, the edge each arc runs along.
edge_arcs <- function(from, to, weight, direction) {
  ahead <- direction >= 0
  back <- direction <= 0
  list(from = c(from[ahead], to[back]), to = c(to[ahead], from[back]),
       weight = c(weight[ahead], weight[back]), edge = c(which(ahead), which(back)))
}

# How each edge of a network is travelled, as edge_arcs() reads it: both
# ways on an undirected network, else its direction (1 where the network
# states none).
edge_ways <- function(network) {
  e <- network$edges
  if (!network$directed) return(rep(0L, nrow(e)))
  e$direction %||% rep(1L, nrow(e))
}

# The segment table with its lines cut into pieces (cpp_line_pieces()): each
# piece becomes a line of its own, whose id is the id of the line it is cut
# from.
cut_at_junctions <- function(s, piece) {
  n <- length(piece)
  if (!n || piece[n] == s$line[n]) return(s)
  ids <- attr(s, "ids")[s$line[first_in_run(piece)]]
  measure_segments(segment_table(list(x1 = s$x1, y1 = s$y1, x2 = s$x2, y2 = s$y2, line = piece),
                                 ids = ids, longlat = is_longlat_table(s)))
}

# A closed line that touches no other line is a loop that no route enters.
warn_isolated_loops <- function(from, to, junctions) {
  loops <- which(from == to)
  if (!length(loops)) return(invisible())
  ends <- tabulate(c(from, to))
  isolated <- sum(ends[from[loops]] == 2L)
  if (!isolated) return(invisible())
  warning(sprintf("`lines` holds %d closed line%s (first vertex equal to the last) sharing no %s with any other line; each becomes a loop that no route enters.",
                  isolated, if (isolated > 1) "s" else "",
                  if (junctions == "ends") "end point" else "vertex"),
          call. = FALSE)
}

# A repeated vertex cuts nothing: zero-length segments are dropped, except
# from a line that has no other (a line drawn as one point).
drop_repeated_vertices <- function(s) {
  zero <- s$x1 == s$x2 & s$y1 == s$y2
  if (!any(zero)) return(s)
  keep <- !zero | !(s$line %in% s$line[!zero])
  measure_segments(segment_table(lapply(s[c("x1", "y1", "x2", "y2", "line")], `[`, keep),
                                 ids = attr(s, "ids"), longlat = is_longlat_table(s)))
}

# Builds the network from its edges (1-based node indices) and what the
# builder knows of its geometry.
build_network <- function(from, to, weight, nodes, directed, line = NULL, node_x = NULL,
                          node_y = NULL, segments = NULL, crs = NULL, length = NULL,
                          direction = NULL, cost = NULL) {
  n <- length(nodes)
  from <- as.integer(from)
  to <- as.integer(to)
  arcs <- if (directed && !is.null(direction) && any(direction != 1L)) {
    a <- edge_arcs(from, to, weight, direction)
    cpp_network_arcs(a$from, a$to, a$weight, n, TRUE)
  } else {
    cpp_network_arcs(from, to, weight, n, directed)
  }
  edges <- data.frame(from = from, to = to, weight = weight)
  if (!is.null(line)) edges$line <- line
  if (!is.null(length)) edges$length <- length
  if (directed && !is.null(direction)) edges$direction <- as.integer(direction)
  new_quorlan_network(list(
    offset = arcs$offset,
    head = arcs$head,
    weight = arcs$weight,
    n_nodes = n,
    nodes = nodes,
    edges = edges,
    directed = directed,
    component = ranked_components(from, to, weight, n),
    node_x = node_x,
    node_y = node_y,
    segments = segments,
    crs = crs,
    cost = cost
  ))
}

# Connected components (ignoring direction), numbered by total edge length,
# largest first; ties by node count, then by lowest node.
ranked_components <- function(from, to, weight, n) {
  comp <- cpp_node_components(from, to, n)
  k <- if (n) max(comp) else 0L
  # One component (most road networks) needs no lengths to rank.
  if (k == 1L) return(comp)
  length_of <- numeric(k)
  if (length(from)) {
    sums <- rowsum(weight, comp[from])
    length_of[as.integer(rownames(sums))] <- sums[, 1]
  }
  rank <- integer(k)
  rank[order(-length_of, -tabulate(comp, k), seq_len(k))] <- seq_len(k)
  rank[comp]
}

# The class's constructor: the fields every network has, then those that
# network_from_lines() adds (edge lines, node coordinates, segments, CRS).
new_quorlan_network <- function(x) {
  x <- x[!vapply(x, is.null, TRUE)]
  validate_quorlan_network(structure(x, class = "quorlan_network"))
}

validate_quorlan_network <- function(x) {
  n <- x$n_nodes
  fail <- function(what) stop("invalid quorlan_network: ", what, ".", call. = FALSE)
  if (!is.integer(x$offset) || length(x$offset) != n + 1) fail("`offset` must hold n_nodes + 1 offsets")
  if (!is.integer(x$head) || length(x$head) != length(x$weight) || x$offset[n + 1] != length(x$head))
    fail("`head` and `weight` must hold one value per arc")
  if (length(x$nodes) != n) fail("`nodes` must hold one id per node")
  if (!is.data.frame(x$edges) || !all(c("from", "to", "weight") %in% names(x$edges)))
    fail("`edges` must be a data frame with columns from, to and weight")
  if (length(x$head) != sum(2 - abs(edge_ways(x))))
    fail("the arcs must be the edges, twice when travelled both ways")
  if (!is.integer(x$component) || length(x$component) != n) fail("`component` must number every node")
  if (!is.null(x$node_x) && (length(x$node_x) != n || length(x$node_y) != n))
    fail("`node_x` and `node_y` must hold one coordinate per node")
  x
}

#' Inspect a road network
#'
#' `print()` shows what to check first in a network: its nodes, edges
#' (an undirected edge counts once), connected components and the share of
#' the total length in the largest, whether it is directed, and its
#' coordinate reference system when known. `summary()` returns those figures
#' as a list. `plot()` draws the edges of a network built from lines, each
#' component in its own colour (the largest in dark grey), with optional
#' points on top.
#'
#' Components are connected ignoring the direction of edges and numbered by
#' their total length, largest first. The network stores each node's
#' component in `component`; `sf::st_as_sf()` (when sf is installed)
#' returns the edges, or with `what = "nodes"` the nodes, of a network built
#' from lines as an sf layer with their components.
#'
#' @param x,object A network from [network_from_lines()] or
#'   [network_from_edges()].
#' @param points Points to draw on top: anything [snap_to_lines()] takes as
#'   points (a two-column matrix, a data frame with `x` and `y`, sf points).
#' @param col Colours of the components, recycled; by default dark grey for
#'   the largest and a qualitative palette for the others.
#' @param nodes Draw the nodes (junctions and line ends) as small dots in
#'   their component's colour.
#' @param legend With more than one component, a legend of their colours
#'   (the first five, then the rest together).
#' @param what For `sf::st_as_sf()`: `"edges"` (LINESTRINGs with `from`,
#'   `to`, `weight`, `line` and `component`) or `"nodes"` (POINTs with
#'   `node` and `component`).
#' @param ... Graphical parameters passed to [graphics::plot()] by `plot()`;
#'   ignored by the others.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` a list
#'   of class `summary.quorlan_network` with `nodes`, `edges`, `arcs`,
#'   `components`, `largest_share` (the largest component's share of the
#'   total length, or of the nodes when no edge has a length), `length` (the
#'   total edge length), `cost` (on a network of costs, the edges' total
#'   cost; otherwise `NULL`), `directed`, `crs` (a description, or `NA`),
#'   `edge_length` (the shortest, median and longest edge), `junctions`
#'   (nodes with three or more edge ends), `dead_ends` (one edge end),
#'   `isolated` (none) and `by_component` (a data frame of each component's
#'   `nodes`, `edges`, `length` and `share`, largest first); it prints these
#'   below what `print()` shows.
#' @family network
#' @name quorlan_network
#' @examples
#' roads <- data.frame(x1 = c(0, 5, 10, 20), y1 = c(0, 0, 0, 0),
#'                     x2 = c(5, 10, 5, 25), y2 = c(0, 0, 5, 0),
#'                     line = c(1, 1, 2, 3))
#' net <- network_from_lines(roads)
#' net
#' summary(net)
#' plot(net, points = cbind(c(2, 22), c(1, 1)))
NULL

#' @rdname quorlan_network
#' @export
print.quorlan_network <- function(x, ...) {
  cat(network_headline(x), sep = "\n")
  invisible(x)
}

# The lines print() shows: size, direction, connectedness and CRS.
network_headline <- function(x) {
  count <- function(v) format(v, big.mark = ",", scientific = FALSE)
  comp <- x$component
  k <- if (length(comp)) max(comp) else 0L
  out <- sprintf("<quorlan_network> %s nodes, %s edges, %s", count(x$n_nodes),
                 count(nrow(x$edges)), if (x$directed) "directed" else "undirected")
  if (k > 1) {
    out <- c(out, sprintf("%s connected components; the largest holds %.1f%% of the length",
                          count(k), 100 * largest_share(x)))
  } else if (k == 1) {
    out <- c(out, "connected")
  }
  if (!is.null(x$crs)) out <- c(out, sprintf("CRS: %s", network_crs(x)))
  if (!is.null(x$cost)) {
    out <- c(out, sprintf("edge weights: costs %s per line, in its unit; lengths in `edges$length`",
                          x$cost))
  }
  if (!is.null(x$edges$direction)) {
    way <- tabulate(x$edges$direction + 2L, 3)
    out <- c(out, sprintf("%s one-way edges (%s against their line's direction), %s both ways",
                          format(way[1] + way[3], big.mark = ","), format(way[1], big.mark = ","),
                          format(way[2], big.mark = ",")))
  }
  out
}

# The network's CRS and the unit of its lengths.
network_crs <- function(x) {
  if (network_is_longlat(x)) {
    sprintf("%s; lengths in metres along great circles", crs_name(x$crs))
  } else {
    crs_description(x$crs)
  }
}

# The edges' lengths: their weights, unless the weights are costs.
edge_lengths <- function(x) x$edges$length %||% x$edges$weight

# The largest component's share of the total length, or of the nodes when
# no edge has a length.
largest_share <- function(x) {
  w <- edge_lengths(x)
  total <- sum(w)
  if (total > 0) sum(w[x$component[x$edges$from] == 1L]) / total else mean(x$component == 1L)
}

#' @rdname quorlan_network
#' @export
summary.quorlan_network <- function(object, ...) {
  comp <- object$component
  k <- if (length(comp)) max(comp) else 0L
  e <- object$edges
  w <- edge_lengths(object)
  # Degrees count edge ends, loops twice, ignoring direction.
  degree <- tabulate(c(e$from, e$to), object$n_nodes)
  by_comp <- data.frame(
    component = seq_len(k),
    nodes = tabulate(comp, k),
    edges = tabulate(comp[e$from], k),
    length = as.numeric(vapply(split(w, factor(comp[e$from], seq_len(k))), sum, 0))
  )
  by_comp$share <- if (sum(w) > 0) by_comp$length / sum(w) else by_comp$nodes / object$n_nodes
  structure(list(nodes = object$n_nodes, edges = nrow(e), arcs = length(object$head),
                 components = k, largest_share = if (k) by_comp$share[1] else NA_real_,
                 length = sum(w), cost = if (!is.null(e$length)) sum(e$weight),
                 directed = object$directed,
                 crs = if (is.null(object$crs)) NA_character_ else network_crs(object),
                 edge_length = if (length(w)) stats::quantile(w, c(0, 0.5, 1), names = FALSE),
                 dead_ends = sum(degree == 1L), junctions = sum(degree >= 3L),
                 isolated = sum(degree == 0L), by_component = by_comp,
                 headline = network_headline(object)),
            class = "summary.quorlan_network")
}

#' @export
print.summary.quorlan_network <- function(x, ...) {
  count <- function(v) format(v, big.mark = ",", scientific = FALSE)
  cat(x$headline, sep = "\n")
  if (x$edges) {
    cat(sprintf("Total length %s; edges from %s to %s, median %s%s\n", format(signif(x$length, 6)),
                format(signif(x$edge_length[1], 4)), format(signif(x$edge_length[3], 4)),
                format(signif(x$edge_length[2], 4)),
                if (!is.null(x$cost)) sprintf("; total cost %s", format(signif(x$cost, 6))) else ""))
  }
  cat(sprintf("Nodes: %s junctions (3 or more edge ends), %s dead ends, %s without edges\n",
              count(x$junctions), count(x$dead_ends), count(x$isolated)))
  if (x$components > 1) {
    shown <- utils::head(x$by_component, 5)
    shown$length <- format(signif(shown$length, 6), big.mark = ",", scientific = FALSE)
    shown$share <- sprintf("%.1f%%", 100 * shown$share)
    cat("Largest components:\n")
    print(shown, row.names = FALSE)
    if (x$components > 5) cat(sprintf("... and %s more\n", count(x$components - 5)))
  }
  invisible(x)
}

crs_description <- function(crs) {
  unit <- crs_unit(crs)
  sprintf("%s, in %s", crs_name(crs), if (unit == "m") "metres" else unit)
}

#' @rdname quorlan_network
#' @export
plot.quorlan_network <- function(x, points = NULL, col = NULL, nodes = TRUE, legend = TRUE, ...) {
  s <- x$segments
  if (is.null(s)) {
    stop("`x` must be built by `network_from_lines()` to be drawn: a network from an edge list has no geometry.",
         call. = FALSE)
  }
  check_flag(nodes)
  check_flag(legend)
  k <- max(x$component)
  if (is.null(col)) col <- c("grey25", grDevices::hcl.colors(max(k - 1, 1), "Dark 3"))
  col <- rep_len(col, k)
  # Points are checked before anything is drawn, as the distance functions
  # check them: points in another CRS would fall outside the plot unseen.
  p <- if (!is.null(points)) read_points(points)
  if (!is.null(p)) check_points_on_network(x, p, "points")
  ylim <- range(s$y1, s$y2)
  longlat <- network_is_longlat(x)
  # A degree of longitude is cos(latitude) of one of latitude on the ground.
  asp <- if (longlat) 1 / max(cos(mean(ylim) * pi / 180), 1e-3) else 1
  graphics::plot(NA, xlim = range(s$x1, s$x2), ylim = ylim, asp = asp,
                 xlab = if (longlat) "longitude" else "x", ylab = if (longlat) "latitude" else "y",
                 ...)
  graphics::segments(s$x1, s$y1, s$x2, s$y2, col = col[x$component[x$edges$from[s$edge]]])
  if (nodes) graphics::points(x$node_x, x$node_y, pch = 20, cex = 0.5, col = col[x$component])
  if (!is.null(p)) graphics::points(p$x, p$y, pch = 20, col = "firebrick")
  if (legend && k > 1) {
    shown <- seq_len(min(k, 6))
    labels <- c("largest component", paste("component", shown[-1]))
    if (k > 6) labels[6] <- sprintf("components 6-%d", k)
    graphics::legend("topright", legend = labels, col = col[shown], lwd = 2, bty = "n",
                     cex = 0.8)
  }
  invisible(x)
}

#' @rdname quorlan_network
#' @exportS3Method sf::st_as_sf
st_as_sf.quorlan_network <- function(x, what = c("edges", "nodes"), ...) {
  what <- match.arg(what)
  if (is.null(x$segments)) {
    stop("`x` must be built by `network_from_lines()`: a network from an edge list has no geometry.",
         call. = FALSE)
  }
  crs <- if (is.null(x$crs)) sf::NA_crs_ else x$crs
  if (what == "nodes") {
    geom <- sf::st_sfc(lapply(seq_len(x$n_nodes), function(v) {
      sf::st_point(c(x$node_x[v], x$node_y[v]))
    }), crs = crs)
    return(sf::st_sf(node = seq_len(x$n_nodes), component = x$component, geometry = geom))
  }
  s <- x$segments
  # An edge's segments are consecutive in the table.
  by_edge <- split(seq_along(s$edge), s$edge)
  geom <- sf::st_sfc(lapply(by_edge, function(r) {
    last <- r[length(r)]
    sf::st_linestring(cbind(c(s$x1[r], s$x2[last]), c(s$y1[r], s$y2[last])))
  }), crs = crs)
  e <- x$edges[as.integer(names(by_edge)), , drop = FALSE]
  sf::st_sf(from = e$from, to = e$to, weight = e$weight, line = e$line,
            component = x$component[e$from], geometry = unname(geom))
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
