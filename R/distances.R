#' Shortest distances along a network
#'
#' `network_distances()` gives the matrix of shortest distances from sources
#' to targets, `network_pairs()` the sparse table of source-target pairs
#' closer than a cutoff, and `nearest_source()` the nearest source for every
#' target.
#'
#' A target is a node, a group of nodes when `to` is a list (the distance
#' to a group is the distance to its nearest node), or a point.
#'
#' **Points.** Sources and targets may be points instead of node ids, on a
#' network built by [network_from_lines()]. Each point is snapped onto the
#' nearest road as [snap_to_lines()] does; it then lies on that edge at known
#' offsets from the edge's two ends, and its straight-line distance to the
#' road is its access distance. The distance between two points is the
#' length of the shortest route between their snapped positions (out through
#' either end of the edge, or directly along it when both lie on one edge),
#' plus both access distances with `access = "add"` (the default) or without
#' them with `access = "none"` (the convention of sfnetworks' blending).
#' Points at exactly the same coordinates are 0 apart in both modes. This is
#' the distance that [vcovConley()] uses along a network. The search runs on
#' the network with each point's position and location joined to it as
#' nodes, so the sums are those of the route travelled, and the results
#' follow the tie rules below with the points in the order given. Row and
#' column labels are the points' row names where the data frame or matrix
#' has its own, else their row numbers; distances to or from sf points whose
#' CRS states a unit carry it (a `units` object, as `sf::st_distance()`
#' gives), while node ids give plain numbers. Sources are searched
#' independently, on `threads` threads, and R can be interrupted between
#' searches. With a progress bar, the sources go in chunks of `chunk_size`
#' and the bar advances after each. With `parallel = TRUE` the chunks are
#' spread over the workers of the current `future::plan()` through
#' `future.apply`, one thread each; the results are identical to a
#' sequential run.
#'
#' @param network A network from [network_from_edges()] or
#'   [network_from_lines()].
#' @param from,sources The sources: node ids, as given when the network was
#'   built, or points (sf or sp POINT geometries, a data frame or matrix with
#'   columns `x` and `y` or longitude and latitude, or a two-column numeric
#'   matrix) in the network's coordinates: planar for a network of projected
#'   lines, longitude/latitude for one of lines in longitude/latitude.
#' @param to The targets: `NULL` (every node), a vector of node ids (each its
#'   own target), a list of node id vectors (each a group; its names name
#'   the targets; a node may belong to one group only), or points as for
#'   `from` (each its own target).
#' @param cutoff The largest distance of interest. `network_distances()`
#'   reports targets up to and including it (others are `Inf`);
#'   `network_pairs()` lists pairs strictly closer than it.
#' @param chunk_size Number of sources per chunk where a progress bar is
#'   shown or `parallel` is set (otherwise all sources are searched in one
#'   call).
#' @param progress Show a progress bar (it appears only when the work takes
#'   more than a couple of seconds). Defaults to `TRUE` in interactive
#'   sessions.
#' @param parallel Run the chunks through `future.apply::future_lapply()`;
#'   with the progressr package, each chunk then reports a step of progress
#'   to the handlers the user enabled.
#' @param access For points: `"add"` each point's distance to the road at
#'   both ends of a route, or `"none"` to measure between the snapped
#'   positions only. Ignored for node ids.
#' @param threads Threads for snapping points onto the network and for the
#'   searches from the sources of `network_distances()` and
#'   `network_pairs()`: by default [quorlan_threads()]. `nearest_source()`
#'   searches from all its sources at once, on one thread. Results are
#'   identical for every number of threads.
#' @return `network_distances()`: a numeric matrix with one row per source
#'   and one column per target, named by the ids (or group names).
#'   `network_pairs()`: a data frame with columns `from`, `to` and
#'   `distance`, ordered by source (in the order given) and then target.
#'   `nearest_source()`: a data frame with one row per target: `to`, the
#'   nearest `source` as its position in `sources` (`NA` when no source
#'   reaches it), so that `sources$name[near$source]` names it,
#'   `source_label` (its node id, or the point's label as rows of
#'   `network_distances()` are labelled) and its `distance`.
#'   Ties are broken by a fixed rule, so results are reproducible: a node
#'   that two sources reach at exactly the same distance over edges of
#'   positive length goes to the source listed first; across zero-length
#'   edges a node keeps the source that reached it first in the search. For a
#'   group of nodes, the group's nearest node decides, and among its nodes at
#'   the same distance the one that comes first in the network's node order
#'   (`network$nodes`), even when another of them belongs to a source listed
#'   earlier.
#' @family network
#' @export
#' @examples
#' edges <- data.frame(from = c(1, 2, 3, 4), to = c(2, 3, 4, 1),
#'                     weight = c(100, 250, 100, 250))
#' net <- network_from_edges(edges)
#' network_distances(net, from = c(1, 3))
#' network_distances(net, from = 1, to = list(east = c(2, 3), west = 4))
#' network_pairs(net, from = c(1, 3), cutoff = 200)
#' nearest_source(net, sources = c(1, 3))
#'
#' # Between points: homes and two clinics beside a small street grid of
#' # two blocks, whose streets meet at shared vertices.
#' streets <- data.frame(x1 = c(0, 100, 0, 100, 0, 100, 200),
#'                       y1 = c(0, 0, 100, 100, 0, 0, 0),
#'                       x2 = c(100, 200, 100, 200, 0, 100, 200),
#'                       y2 = c(0, 0, 100, 100, 100, 100, 100), line = 1:7)
#' grid <- network_from_lines(streets)
#' homes <- data.frame(x = c(30, 150, 190), y = c(10, 95, 40))
#' clinics <- data.frame(x = c(5, 120), y = c(60, -8), row.names = c("north", "south"))
#' network_distances(grid, homes, clinics)
#' nearest_source(grid, clinics, homes)
#' network_distances(grid, homes, clinics, access = "none")
network_distances <- function(network, from, to = NULL, cutoff = Inf, chunk_size = 256,
                              progress = interactive(), parallel = FALSE,
                              access = c("add", "none"), threads = quorlan_threads()) {
  # Each source's search covers the network up to its farthest target: on
  # an undirected network, many sources and few targets are searched the
  # other way round, from the targets.
  swap <- searched_from_targets(network, from, to)
  ends <- if (swap) list(to, from, c("to", "from")) else list(from, to, c("from", "to"))
  run <- search_chunks(cpp_distance_rows, network, ends[[1]], ends[[2]], cutoff, chunk_size,
                       progress, parallel, access, threads, args = ends[[3]])
  targets <- run$ends$targets
  d <- do.call(rbind, run$parts)
  if (is.null(d)) d <- matrix(numeric(), 0, targets$n_targets)
  d <- d[, targets$column, drop = FALSE]
  dimnames(d) <- list(source_labels(run$ends), column_labels(targets))
  with_unit(if (swap) t(d) else d, run$ends$unit)
}

# Whether the distances between `from` and `to` are searched from `to`:
# on an undirected network, for fewer targets than sources, each its own
# target (node ids or points, not groups nor every node).
searched_from_targets <- function(network, from, to) {
  check_network(network)
  if (network$directed || is.null(to)) return(FALSE)
  single <- function(x) is_points_input(x) || (is.atomic(x) && !is.null(x))
  single(from) && single(to) && end_count(to) < end_count(from)
}

# The number of points or node ids in a set of ends.
end_count <- function(x) {
  if (inherits(x, "sfg")) return(1L)
  if (is.data.frame(x) || is.matrix(x)) NROW(x) else length(x)
}

#' @rdname network_distances
#' @export
network_pairs <- function(network, from, to = NULL, cutoff = Inf, chunk_size = 256,
                          progress = interactive(), parallel = FALSE,
                          access = c("add", "none"), threads = quorlan_threads()) {
  run <- search_chunks(cpp_pair_rows, network, from, to, cutoff, chunk_size, progress,
                       parallel, access, threads)
  targets <- run$ends$targets
  parts <- run$parts
  # Source positions restart at 1 in every chunk; all chunks but the last are full.
  for (k in seq_along(parts)) parts[[k]]$i <- parts[[k]]$i + (k - 1L) * run$chunk_size
  i <- unlist(lapply(parts, `[[`, "i"), use.names = FALSE)
  node <- unlist(lapply(parts, `[[`, "node"), use.names = FALSE)
  dist <- unlist(lapply(parts, `[[`, "dist"), use.names = FALSE)
  keep <- which(node <= targets$n_real)
  i <- i[keep]
  node <- node[keep]
  dist <- as.numeric(dist[keep])
  to_label <- if (isTRUE(targets$points)) {
    # Each point at a target's location is a target of its own, in the
    # order given.
    at <- split(seq_along(targets$column), targets$column)
    k <- rep(seq_along(node), lengths(at[node]))
    point <- as.integer(unlist(at[node], use.names = FALSE))
    o <- order(i[k], point)
    i <- i[k][o]
    dist <- dist[k][o]
    targets$labels[point[o]]
  } else {
    targets$labels[node]
  }
  data.frame(from = run$ends$src_labels[i], to = to_label,
             distance = with_unit(dist, run$ends$unit), stringsAsFactors = FALSE)
}

#' @rdname network_distances
#' @export
nearest_source <- function(network, sources, to = NULL, access = c("add", "none"),
                           threads = quorlan_threads()) {
  ends <- search_ends(network, sources, to, access, "sources", threads = check_count(threads))
  g <- ends$graph
  targets <- ends$targets
  r <- dijkstra_nearest(g$offset, g$head, g$weight, g$n_nodes, ends$src, targets$node_target,
                        targets$n_targets)
  k <- targets$column
  to_label <- if (isTRUE(targets$points)) targets$labels else targets$labels[k]
  source <- ifelse(r$src[k] == 0L, NA_integer_, r$src[k])
  data.frame(to = to_label, source = source, source_label = ends$src_labels[source],
             distance = with_unit(r$dist[k], ends$unit), stringsAsFactors = FALSE)
}

# Runs one of the per-source routines over the sources in chunks.
search_chunks <- function(routine, network, from, to, cutoff, chunk_size, progress, parallel,
                          access, threads, args = c("from", "to")) {
  # The cheap arguments first: snapping many points costs more than a typo.
  check_cutoff(cutoff)
  check_count(chunk_size)
  check_flag(progress)
  check_flag(parallel)
  threads <- check_count(threads)
  ends <- search_ends(network, from, to, access, args[1], args[2], threads)
  g <- ends$graph
  src <- ends$src
  targets <- ends$targets
  # Chunks only where they serve: a progress bar's steps, or futures (whose
  # workers are the parallel part). One call checks the graph once.
  size <- if (progress || parallel) as.integer(chunk_size) else max(1L, length(src))
  search_threads <- if (parallel) 1L else threads
  parts <- run_chunks(length(src), size, progress, parallel, function(i) {
    routine(g$offset, g$head, g$weight, g$n_nodes, src[i], targets$node_target,
            targets$n_targets, cutoff, search_threads)
  })
  list(parts = parts, ends = ends, chunk_size = size)
}

# Row labels: node ids labelled as in messages, point labels as they are.
source_labels <- function(ends) {
  if (ends$src_points) as.character(ends$src_labels) else node_labels(node_ids(ends$src_labels))
}

# Column labels: one per target asked for, in the order asked.
column_labels <- function(targets) {
  if (isTRUE(targets$points)) as.character(targets$labels)
  else target_labels(targets$labels[targets$column])
}

check_cutoff <- function(cutoff) {
  if (!is.numeric(cutoff) || is.object(cutoff) || length(cutoff) != 1 || is.na(cutoff) ||
      cutoff < 0) {
    abort_arg("cutoff", "a single non-negative number (Inf for no bound)", cutoff)
  }
}

# Column labels: node ids labelled as the rows are, group names as given.
target_labels <- function(labels) {
  if (is.character(labels)) labels else node_labels(labels)
}

# The target map of the compiled routines over a graph of `n_total` nodes
# (the network's, then any joined points'): every node gets a 0-based
# target; nodes outside the requested targets share one extra target whose
# results are dropped. `labels` names the distinct targets (node ids or
# group names), `column` maps each requested target, in the order asked, to
# its position in `labels`.
target_map <- function(network, to, n_total = network$n_nodes, to_arg = "to") {
  n <- network$n_nodes
  if (is.null(to)) {
    extra <- n_total > n
    return(list(node_target = as.integer(c(seq_len(n) - 1L, rep(n, n_total - n))),
                n_targets = n + extra, n_real = n, labels = network$nodes, column = seq_len(n)))
  }
  if (is.list(to)) {
    members <- lapply(to, function(ids) unique(node_index(network, ids, to_arg)))
    labels <- if (is.null(names(to))) seq_along(to) else names(to)
    column <- seq_along(to)
  } else {
    idx <- node_index(network, to, to_arg)
    members <- unique(idx)
    labels <- network$nodes[members]
    column <- match(idx, members)
  }
  flat <- unlist(members, use.names = FALSE)
  if (anyDuplicated(flat)) stop("`to` must not put a node into more than one group.", call. = FALSE)
  k <- length(members)
  node_target <- rep(k, n_total)
  node_target[flat] <- rep(seq_len(k) - 1L, lengths(members))
  list(node_target = as.integer(node_target), n_targets = k + 1L, n_real = k, labels = labels,
       column = column)
}

# Calls `fun` on consecutive chunks of 1..n, sequentially with an optional
# progress bar or through future.apply, and returns the list of results.
run_chunks <- function(n, chunk_size, progress, parallel, fun) {
  chunk_size <- check_count(chunk_size)
  check_flag(progress)
  check_flag(parallel)
  if (n == 0) return(list())
  chunks <- split(seq_len(n), ceiling(seq_len(n) / chunk_size))
  names(chunks) <- NULL
  if (parallel) {
    need_future_apply()
    return(in_futures(chunks, fun))
  }
  out <- vector("list", length(chunks))
  if (progress) {
    bar <- cli::cli_progress_bar("Searching", total = length(chunks), .auto_close = FALSE)
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  for (k in seq_along(chunks)) {
    out[[k]] <- fun(chunks[[k]])
    if (progress) cli::cli_progress_update(id = bar)
  }
  out
}

# Applies fun(chunk, ...) to the points (a list of x and y), whole or, with
# `parallel`, in one chunk per worker of the current future plan. Unlike
# run_chunks(), whose chunk function closes over the whole input, each
# chunk's future carries only its own points and `...`: the point functions
# are meant for more points than a worker should receive. Returns the list
# of results in point order.
over_point_chunks <- function(p, parallel, fun, ...) {
  n <- length(p$x)
  if (!parallel || n == 0) return(list(fun(p, ...)))
  need_future_apply()
  workers <- max(1L, min(as.integer(future::nbrOfWorkers()), n))
  chunk <- ceiling(seq_len(n) * workers / n)
  chunks <- lapply(split(seq_len(n), chunk), function(i) list(x = p$x[i], y = p$y[i]))
  names(chunks) <- NULL
  in_futures(chunks, fun, ...)
}
