#' Shortest distances along a network
#'
#' `network_distances()` gives the matrix of shortest distances from sources
#' to targets, `network_pairs()` the sparse table of source-target pairs
#' closer than a cutoff, and `nearest_source()` the nearest source for every
#' target.
#'
#' A target is a node, or a group of nodes when `to` is a list: the distance
#' to a group is the distance to its nearest node. Sources are searched
#' independently, in chunks of `chunk_size`; between chunks R can be
#' interrupted and a progress bar advances. With `parallel = TRUE` the chunks
#' are spread over the workers of the current `future::plan()` through
#' `future.apply`; the results are identical to a sequential run.
#'
#' @param network A network from [network_from_edges()] or
#'   [network_from_lines()].
#' @param from,sources Source node ids, as given when the network was built.
#' @param to The targets: `NULL` (every node), a vector of node ids (each its
#'   own target), or a list of node id vectors (each a group; its names name
#'   the targets). A node may belong to one group only.
#' @param cutoff The largest distance of interest. `network_distances()`
#'   reports targets up to and including it (others are `Inf`);
#'   `network_pairs()` lists pairs strictly closer than it.
#' @param chunk_size Number of sources per call of the compiled routine.
#' @param progress Show a progress bar (it appears only when the work takes
#'   more than a couple of seconds). Defaults to `TRUE` in interactive
#'   sessions.
#' @param parallel Run the chunks through `future.apply::future_lapply()`;
#'   with the progressr package, each chunk then reports a step of progress
#'   to the handlers the user enabled.
#' @return `network_distances()`: a numeric matrix with one row per source
#'   and one column per target, named by the ids (or group names).
#'   `network_pairs()`: a data frame with columns `from`, `to` and
#'   `distance`, ordered by source (in the order given) and then target.
#'   `nearest_source()`: a data frame with one row per target: `to`, the
#'   nearest `source` (`NA` when no source reaches it) and its `distance`.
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
network_distances <- function(network, from, to = NULL, cutoff = Inf, chunk_size = 256,
                              progress = interactive(), parallel = FALSE) {
  run <- search_chunks(dijkstra_distances, network, from, to, cutoff, chunk_size, progress,
                       parallel)
  targets <- run$targets
  d <- do.call(rbind, run$parts)
  if (is.null(d)) d <- matrix(numeric(), 0, targets$n_targets)
  d <- d[, targets$column, drop = FALSE]
  dimnames(d) <- list(node_labels(node_ids(from)), target_labels(targets$labels[targets$column]))
  d
}

#' @rdname network_distances
#' @export
network_pairs <- function(network, from, to = NULL, cutoff = Inf, chunk_size = 256,
                          progress = interactive(), parallel = FALSE) {
  run <- search_chunks(dijkstra_pairs, network, from, to, cutoff, chunk_size, progress,
                       parallel)
  targets <- run$targets
  parts <- run$parts
  # Source positions restart at 1 in every chunk; all chunks but the last are full.
  for (k in seq_along(parts)) parts[[k]]$i <- parts[[k]]$i + (k - 1L) * as.integer(chunk_size)
  i <- unlist(lapply(parts, `[[`, "i"), use.names = FALSE)
  node <- unlist(lapply(parts, `[[`, "node"), use.names = FALSE)
  dist <- unlist(lapply(parts, `[[`, "dist"), use.names = FALSE)
  keep <- which(node <= length(targets$labels))
  data.frame(from = from[i[keep]], to = targets$labels[node[keep]],
             distance = as.numeric(dist[keep]), stringsAsFactors = FALSE)
}

#' @rdname network_distances
#' @export
nearest_source <- function(network, sources, to = NULL) {
  check_network(network)
  src <- node_index(network, sources, "sources") - 1L
  targets <- target_map(network, to)
  r <- dijkstra_nearest(network$offset, network$head, network$weight, network$n_nodes,
                        src, targets$node_target, targets$n_targets)
  k <- targets$column
  data.frame(to = targets$labels[k], source = sources[ifelse(r$src[k] == 0L, NA, r$src[k])],
             distance = r$dist[k], stringsAsFactors = FALSE)
}

# Runs one of the per-source routines over the sources in chunks.
search_chunks <- function(routine, network, from, to, cutoff, chunk_size, progress, parallel) {
  check_network(network)
  src <- node_index(network, from, "from") - 1L
  targets <- target_map(network, to)
  check_cutoff(cutoff)
  parts <- run_chunks(length(src), chunk_size, progress, parallel, function(i) {
    routine(network$offset, network$head, network$weight, network$n_nodes, src[i],
            targets$node_target, targets$n_targets, cutoff)
  })
  list(parts = parts, targets = targets)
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

# The target map of the compiled routines: every node gets a 0-based target;
# nodes outside the requested targets share one extra target whose results
# are dropped. `labels` names the distinct targets (node ids or group
# names), `column` maps each requested target, in the order asked, to its
# position in `labels`.
target_map <- function(network, to) {
  n <- network$n_nodes
  if (is.null(to)) {
    return(list(node_target = seq_len(n) - 1L, n_targets = n, labels = network$nodes,
                column = seq_len(n)))
  }
  if (is.list(to)) {
    members <- lapply(to, function(ids) unique(node_index(network, ids, "to")))
    labels <- if (is.null(names(to))) seq_along(to) else names(to)
    column <- seq_along(to)
  } else {
    idx <- node_index(network, to, "to")
    members <- unique(idx)
    labels <- network$nodes[members]
    column <- match(idx, members)
  }
  flat <- unlist(members, use.names = FALSE)
  if (anyDuplicated(flat)) stop("`to` must not put a node into more than one group.", call. = FALSE)
  k <- length(members)
  node_target <- rep(k, n)
  node_target[flat] <- rep(seq_len(k) - 1L, lengths(members))
  list(node_target = as.integer(node_target), n_targets = k + 1L, labels = labels,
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
