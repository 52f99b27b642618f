# Points on a network: where they snap onto its edges, and the network with
# the points joined to it as nodes of their own, so that the shortest-path
# routines measure distances between points exactly as between nodes.

# Whether `x` holds points (sf, sp, a data frame or a matrix of
# coordinates) rather than node ids.
is_points_input <- function(x) {
  is.data.frame(x) || is.matrix(x) || inherits(x, c("sf", "sfc", "sfg", "Spatial"))
}

# Where points lie on a network built from lines: the edge each snaps onto,
# its distance along the edge from the edge's start node (`along`) and to
# its end node (`to_end`), and its straight-line distance to the road
# (`access`). `what` names the points in
# messages, `item` one of them (a format for its number); the searches run
# on up to `threads` threads.
snap_to_network <- function(network, x, y, what, item, threads = 1L) {
  if (is.null(network$segments)) {
    stop(sprintf("`network` must be built by `network_from_lines()` to place %s on it: a network from an edge list has no geometry.",
                 what), call. = FALSE)
  }
  s <- network$segments
  box <- segment_box(s)
  hit <- nearest_segment_scaled(x, y, s, threads, box)
  # One pass each over the answers, and the search for the first point lost
  # only when they show one: a sum of distances is finite unless one is not
  # or the sum overflows, which the search then tells apart.
  lost <- if (length(hit$seg) &&
              (anyNA(hit$seg) || min(hit$seg) < 1L || !is.finite(sum(hit$dist)))) {
    which(is.na(hit$seg) | hit$seg == 0L | !is.finite(hit$dist))
  }
  if (length(lost)) {
    stop(sprintf("%s could not be snapped onto the network: it has a missing or infinite coordinate, or its distance to every road is not a finite number.",
                 sprintf(item, lost[1])), call. = FALSE)
  }
  warn_far_from_lines(hit$dist, s, what, "road", box)
  e <- network$edges
  at <- cpp_edge_positions(hit$seg, hit$t, s$edge, s$edge_start, s$length, e$length %||% e$weight)
  at$access <- hit$dist
  if (is.null(e$length)) return(at)
  # On a network of costs, a point's offsets along its edge and its access
  # leg cost what the same length of that edge costs.
  rate <- ifelse(e$length > 0, e$weight / e$length, 0)[at$edge]
  at$along <- at$along * rate
  at$to_end <- e$weight[at$edge] - at$along
  at$access <- at$access * rate
  at
}

# Coordinates of points given to a network function, checked against the
# network's coordinate system, with their labels (row names where the input
# has its own, else row numbers) and whether distances to them carry units.
network_point_set <- function(network, points, arg) {
  p <- read_points(points, arg)
  check_points_on_network(network, p, arg)
  bad <- which(!is.finite(p$x) | !is.finite(p$y))
  if (length(bad)) {
    stop(sprintf("point %d of `%s` has a missing or infinite coordinate; a point needs a place on the network.",
                 bad[1], arg), call. = FALSE)
  }
  p$labels <- point_labels(points, length(p$x))
  p$unit <- if (inherits(p$crs, "crs")) network_unit(network, crs_unit(p$crs))
  p
}

# Points (from read_points()) must be in the network's kind of coordinates
# and, when both state one, its CRS.
check_points_on_network <- function(network, p, arg) {
  if (network_is_longlat(network)) {
    check_longlat_points(p, arg, "the network is")
  } else if (p$kind == "longlat") {
    stop(sprintf("`%s` are longitude/latitude, but the network is in planar coordinates. Project the points and the lines first, e.g. with `sf::st_transform()` to a projected CRS in metres, or build the network from the lines in longitude/latitude.",
                 arg), call. = FALSE)
  }
  if (inherits(p$crs, "crs") && !is.null(network$crs) && !is.na(network$crs) &&
      p$crs != network$crs) {
    stop(sprintf("`%s` and `network` must be in the same coordinate reference system; `%s` is in %s and the network's lines in %s.",
                 arg, arg, crs_name(p$crs), crs_name(network$crs)), call. = FALSE)
  }
}

# Points placed on lines in longitude/latitude must be in degrees too.
check_longlat_points <- function(p, arg, lines_are) {
  if (p$kind == "planar") {
    stop(sprintf("`%s` are in planar coordinates, but %s in longitude/latitude: give the points as longitude/latitude too (columns `lon`, `lat`, or sf in the lines' CRS).",
                 arg, lines_are), call. = FALSE)
  }
  check_longlat(p$x, p$y)
}

network_is_longlat <- function(network) {
  !is.null(network$segments) && is_longlat_table(network$segments)
}

point_labels <- function(points, n) {
  own <- if (is.data.frame(points) && .row_names_info(points) > 0) row.names(points)
         else if (is.matrix(points)) rownames(points)
  if (is.null(own)) seq_len(n) else own
}

# One id per distinct location (coordinates exactly equal, -0 equal to 0),
# numbered in the order of the coordinates, x then y.
place_ids <- function(x, y) {
  o <- order(x, y)
  id <- integer(length(x))
  id[o] <- run_ids(list(x[o], y[o]))
  id
}

# The network with point sets joined to it. Each distinct position on the
# roads becomes a node on its edge, joined to the edge's two ends by its
# offsets from them and to the next position along the same edge by their
# difference; the edge itself stays, so routes through it keep its length.
# Each distinct location (coordinates exactly equal) becomes a node joined to
# its road position by its access distance (or 0 with `access = "none"`):
# points at one location are one node, 0 apart. `sets` is a named list of
# point sets from network_point_set(), snapped on up to `threads` threads;
# returns the joined arrays and, per set, the 1-based node of each point.
join_points <- function(network, sets, access, threads) {
  x <- unlist(lapply(sets, `[[`, "x"), use.names = FALSE)
  y <- unlist(lapply(sets, `[[`, "y"), use.names = FALSE)
  size <- vapply(sets, function(p) length(p$x), 1L)
  owner <- rep(names(sets), size)
  at <- snap_to_network(network, x, y, "points", "point %d", threads)
  n <- network$n_nodes
  e <- network$edges

  o <- order(at$edge, at$along)
  position <- integer(length(x))
  position[o] <- run_ids(list(at$edge[o], at$along[o]))
  starts <- o[first_in_run(position[o])]
  edge <- at$edge[starts]
  along <- at$along[starts]
  n_pos <- length(starts)
  pos_node <- n + seq_len(n_pos)
  next_on_edge <- which(edge[-1L] == edge[-n_pos])

  place <- place_ids(x, y)
  n_place <- if (length(place)) max(place) else 0L
  first_of_place <- match(seq_len(n_place), place)
  place_node <- n + n_pos + seq_len(n_place)
  reach <- if (access == "add") at$access[first_of_place] else numeric(n_place)

  to_end <- e$weight[edge] - along
  step <- along[next_on_edge + 1L] - along[next_on_edge]
  total <- n + n_pos + n_place
  arcs <- if (is.null(e$direction)) {
    from <- c(e$from, e$from[edge], pos_node, pos_node[next_on_edge],
              place_node, if (network$directed) position[first_of_place] + n)
    to <- c(e$to, pos_node, e$to[edge], pos_node[next_on_edge + 1L],
            position[first_of_place] + n, if (network$directed) place_node)
    weight <- c(e$weight, along, to_end, step, reach, if (network$directed) reach)
    cpp_network_arcs(as.integer(from), as.integer(to), weight, total, network$directed)
  } else {
    # Edges of one-way and two-way lines: the pieces of an edge at its points
    # are travelled as the edge is, the access legs both ways.
    way <- e$direction[edge]
    pieces <- edge_arcs(c(e$from, e$from[edge], pos_node, pos_node[next_on_edge]),
                        c(e$to, pos_node, e$to[edge], pos_node[next_on_edge + 1L]),
                        c(e$weight, along, to_end, step),
                        c(e$direction, way, way, way[next_on_edge]))
    legs <- edge_arcs(place_node, position[first_of_place] + n, reach, rep(0L, n_place))
    cpp_network_arcs(as.integer(c(pieces$from, legs$from)), as.integer(c(pieces$to, legs$to)),
                     c(pieces$weight, legs$weight), total, TRUE)
  }
  list(offset = arcs$offset, head = arcs$head, weight = arcs$weight, n_nodes = total,
       point_node = split(place_node[place], factor(owner, levels = names(sets))),
       positions = list(edge = edge, along = along),
       places = list(x = x[first_of_place], y = y[first_of_place],
                     position = position[first_of_place]))
}

# Sources and targets of a network search, from node ids or points: the
# graph to search (the network itself, or the network with the points
# joined to it), the 0-based source nodes with their labels, the target map
# over that graph and the unit distances carry. Points snap on up to
# `threads` threads.
search_ends <- function(network, from, to, access, from_arg, to_arg = "to", threads = 1L) {
  check_network(network)
  access <- match.arg(access, c("add", "none"))
  sets <- list()
  if (is_points_input(from)) sets$from <- network_point_set(network, from, from_arg)
  if (is_points_input(to)) sets$to <- network_point_set(network, to, to_arg)
  graph <- network[c("offset", "head", "weight", "n_nodes")]
  if (length(sets)) {
    joined <- join_points(network, sets, access, threads)
    graph <- joined[c("offset", "head", "weight", "n_nodes")]
  }
  if (is.null(sets$from)) {
    if (is.list(from)) {
      abort_arg(from_arg, paste("node ids (a vector) or points:", points_forms), from)
    }
    src <- node_index(network, from, from_arg)
    src_labels <- from
  } else {
    src <- joined$point_node$from
    src_labels <- sets$from$labels
  }
  targets <- if (is.null(sets$to)) {
    target_map(network, to, graph$n_nodes, to_arg)
  } else {
    point_targets(joined$point_node$to, sets$to$labels, graph$n_nodes)
  }
  units <- unique(unlist(lapply(sets, `[[`, "unit")))
  list(graph = graph, src = src - 1L, src_labels = src_labels, src_points = !is.null(sets$from),
       targets = targets, unit = if (length(units) == 1 && units %in% length_units) units,
       joined = if (length(sets)) joined[c("positions", "places")])
}

# The target map of points: each point its own target (points at one
# location share their node, and so their target).
point_targets <- function(node, labels, n_total) {
  members <- unique(node)
  k <- length(members)
  node_target <- rep(k, n_total)
  node_target[members] <- seq_len(k) - 1L
  list(node_target = as.integer(node_target), n_targets = k + 1L, n_real = k, labels = labels,
       column = match(node, members), points = TRUE)
}

# Distances as the points' coordinate system measures them: a units object
# when that system states its unit.
with_unit <- function(d, unit) {
  if (is.null(unit)) d else units::set_units(d, unit, mode = "standard")
}
