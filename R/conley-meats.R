# The meat of the Conley covariance: spatial pairs (planar, great-circle or
# along a network, through the compiled routines), serial pairs within a
# unit, and where observations attach to a network.

# Where each observation lies on the network: the edge it snaps onto, its
# distances along the edge from both ends and its access distance to the
# road.
network_attachments <- function(network, x, y, threads = 1L) {
  if (network$directed) {
    stop("`network` must be undirected: Conley distances are symmetric. Build it with `directed = FALSE`.",
         call. = FALSE)
  }
  at <- snap_to_network(network, x, y, "observations", "observation %d of `coords`", threads)
  e <- network$edges
  # Components are ranked from 1: a network of one needs no look.
  if (length(at$edge) && max(network$component) > 1L) {
    note_components(network$component[e$from[at$edge]])
  }
  list(edge = at$edge, edge_from = e$from, edge_to = e$to, pos_from = at$along,
       pos_to = at$to_end, access = at$access)
}

# Observations on separate components of the network are never paired:
# right for islands, but often a sign of roads that should meet.
note_components <- function(component) {
  if (!length(component) || min(component) == max(component)) return(invisible())
  on <- unique(component)
  main <- min(on)
  off <- sum(component != main)
  message(sprintf("%d of %d observations lie off the largest network component that holds observations, on %d other component%s; pairs across components get no weight.",
                  off, length(component), length(on) - 1, if (length(on) > 2) "s" else ""))
}

# The kernels in the order of their numbers in the compiled routines.
conley_kernels <- c("bartlett", "uniform", "epanechnikov", "parzen", "biweight", "wendland",
                    "gaussian")

# The kernel asked for, in any case ("Bartlett", as the literature writes
# it), by the rules of match.arg().
match_kernel <- function(kernel) {
  if (is.character(kernel) && length(kernel) == 1 && !is.na(kernel)) kernel <- tolower(kernel)
  match.arg(kernel, conley_kernels)
}

# The meat for each cutoff: spatial pairs within each period, plus the
# serial pairs of each unit; each observation's own term counts once. With
# a cluster, a pair of one period weighs the larger of its kernel weight
# and 1 for sharing a cluster. Each meat carries, as attribute "pairs", the
# ordered pairs of observations its spatial part weighs: all (each
# observation with itself included) and those at distinct locations (with
# a cluster, those of distinct observations in one cluster count too).
conley_meats <- function(prep, cutoffs, kernel) {
  s <- prep$scores
  group <- prep$panel$group
  serial <- serial_meat(s, prep$panel$serial)
  spatial <- spatial_meats(prep, s, cutoffs, kernel, group)
  if (!is.null(prep$cluster)) spatial <- or_same_cluster(prep, s, cutoffs, kernel, spatial)
  across <- if (isTRUE(prep$cluster_across)) cluster_across_periods(prep, s)
  lapply(spatial, function(m) {
    pairs <- c(all = attr(m, "pairs"), distinct = attr(m, "distinct_pairs")) +
      (attr(across, "pairs") %||% 0)
    attributes(m) <- attributes(m)["dim"]
    structure(m + serial + (across %||% 0), pairs = pairs)
  })
}

# The kernel-weighted sums of the scores over the pairs of one `group`
# (periods, or periods within clusters), for each cutoff.
spatial_meats <- function(prep, s, cutoffs, kernel, group) {
  code <- match(kernel, conley_kernels)
  if (!is.null(prep$pairs)) return(given_meats(prep, s, cutoffs, code, group))
  if (!is.null(prep$network)) return(network_meats(prep, s, cutoffs, kernel, group))
  if (prep$parallel) {
    prep$panel$group <- group
    return(conley_tiles(prep, cutoffs, code, prep$tile_size))
  }
  grid <- prep$lattice
  if (!is.null(grid) && lattice_fills(grid, group)) {
    return(lattice_meats(prep, grid, group, s, cutoffs, code))
  }
  # One pass over the pairs within the largest cutoff serves them all.
  routine <- if (prep$longlat) cpp_hac_sphere else cpp_hac_plane
  routine(prep$x, prep$y, group, s, cutoffs, code, prep$threads, integer(), 0L)
}

# The kernel-weighted sums of `scores` over the pairs of one `group` on
# the raster's grid that the observations of `where` lie on, for each cutoff.
lattice_meats <- function(where, grid, group, scores, cutoffs, code) {
  cpp_hac_lattice(grid$col, grid$row, c(grid$nx, grid$ny, grid$circle),
                  c(grid$dx, grid$dy, grid$y0), where$longlat, group, scores, cutoffs, code,
                  where$threads)
}

# The sums over given pairs of one group, with each observation's own term,
# the robust meat.
given_meats <- function(prep, s, cutoffs, code, group) {
  p <- prep$pairs
  same <- group[p$i] == group[p$j]
  own <- unname(prep$hc0_meat)
  lapply(cpp_hac_pairs(p$i[same], p$j[same], p$d[same], s, cutoffs, code, prep$threads),
         function(m) {
           structure(m + own, pairs = attr(m, "pairs") + nrow(s),
                     distinct_pairs = attr(m, "distinct_pairs"))
         })
}

# max(K, 1[same cluster]) as K + C - K C: the kernel's sums, plus the
# clusters' own sums, less the kernel's sums over the pairs within one
# cluster, which the clusters already weigh fully.
or_same_cluster <- function(prep, s, cutoffs, kernel, spatial) {
  within <- composite_ids(prep$panel$group, prep$cluster)
  inside <- spatial_meats(prep, s, cutoffs, kernel, within)
  summed <- rowsum(s, within, reorder = FALSE)
  clusters <- crossprod(summed)
  size <- as.numeric(tabulate(within))
  Map(function(all, part) {
    m <- all - part + clusters
    attr(m, "pairs") <- attr(all, "pairs") - attr(part, "pairs") + sum(size^2)
    attr(m, "distinct_pairs") <- attr(all, "distinct_pairs") - attr(part, "distinct_pairs") +
      sum(size^2) - sum(size)
    m
  }, spatial, inside)
}

# The pairs of one cluster in different periods, each weighing 1: the
# clusters' sums over all periods, less their sums within each period.
# Serial pairs of one unit in one cluster are among them, and weigh 1 in
# place of their lag weight, so the serial sums over those pairs come off
# once. The count of these ordered pairs is attribute "pairs".
cluster_across_periods <- function(prep, s) {
  cluster <- prep$cluster
  period_cluster <- composite_ids(prep$panel$group, cluster)
  m <- crossprod(rowsum(s, cluster, reorder = FALSE)) -
    crossprod(rowsum(s, period_cluster, reorder = FALSE))
  serial <- prep$panel$serial
  if (!is.null(serial)) {
    # The serial structure's rows, by unit within cluster and then time.
    unit_cluster <- composite_ids(serial$unit, cluster[serial$order])
    o <- order(unit_cluster, serial$time)
    m <- m - serial_meat(s, list(unit = unit_cluster[o], time = serial$time[o],
                                 order = serial$order[o], lag = serial$lag))
  }
  pairs <- sum(as.numeric(tabulate(cluster))^2) - sum(as.numeric(tabulate(period_cluster))^2)
  dimnames(m) <- NULL
  structure(m, pairs = pairs)
}

# Ids 1, 2, ... of the distinct pairs (a[i], b[i]) of positive whole numbers.
composite_ids <- function(a, b) {
  key <- (as.numeric(a) - 1) * (max(b) + 1) + b
  match(key, unique(key))
}

# The spatial sums of `scores` (one row per observation of `where`, from
# locate_observations()) along the network, for each cutoff, within
# periods. One pass serves every cutoff: the searches along the network are
# the costly part. Observations at one location (coordinates exactly equal)
# are 0 apart along the network, whatever their distance to the road.
network_meats <- function(where, scores, cutoffs, kernel, group = where$panel$group) {
  net <- where$network
  a <- where$attachments
  cpp_hac_network_edges(net$offset, net$head, net$weight, a$edge_from, a$edge_to, a$edge,
                        a$pos_from, a$pos_to, a$access, cpp_location_ids(where$x, where$y),
                        group, scores, cutoffs, match(kernel, conley_kernels),
                        where$threads)
}

# Mean number of spatial neighbours per observation (others within the
# cutoff in the same period).
mean_neighbours <- function(meat, n) {
  (attr(meat, "pairs")[["all"]] - n) / n
}

# A cutoff in the wrong unit leaves either no pair of distinct locations
# (metres given where kilometres were meant: the result is HC0, or the
# serial part alone) or every pair (every pair weighs). Both are said.
warn_cutoff_reach <- function(prep, meat, cutoff, unit, type) {
  pairs <- attr(meat, "pairs")
  if (!nrow(prep$scores)) return(invisible())
  # All at one location (finite coordinates: their least and greatest agree):
  # every pair weighs fully, whatever the cutoff.
  spans <- prep$spans
  if (length(prep$x) && spans$x[1] == spans$x[2] && spans$y[1] == spans$y[2]) {
    if (length(prep$x) > 1) {
      warning(sprintf("All %d observations lie at one location, so every pair of them weighs 1: the result is the %s covariance of a single cluster, whatever the cutoff. Are `coords` the observations' locations?",
                      length(prep$x), type), call. = FALSE)
    }
    return(invisible())
  }
  size <- as.numeric(tabulate(prep$panel$group))
  what <- sprintf("`cutoff` = %s %s", format(cutoff), unit)
  serial <- if (is.null(prep$panel$serial)) "" else " plus the serial part"
  ask <- sprintf("Is the cutoff in the unit of the %s distances (%s)?", prep$distance, unit)
  if (pairs[["distinct"]] == 0 && pairs[["all"]] == nrow(prep$scores)) {
    warning(sprintf("No two observations lie within %s, so no pair is weighed: the result is the %s covariance%s. %s",
                    what, type, serial, ask), call. = FALSE)
  } else if (pairs[["distinct"]] == 0) {
    # Co-located observations are still paired, with weight 1.
    warning(sprintf("No two distinct locations lie within %s: only observations at the same location are paired, so the result is the %s covariance clustered by location%s. %s",
                    what, type, serial, ask), call. = FALSE)
  } else if (pairs[["all"]] == sum(size^2) && nrow(prep$scores) > 1) {
    warning(sprintf("%s reaches every pair of observations%s: it exceeds the data's whole extent. Is the cutoff in the unit of the %s distances (%s)?",
                    what, if (length(size) > 1) " in each period" else "", prep$distance, unit),
            call. = FALSE)
  }
}

# Sum over ordered pairs (i, j), i != j, of one unit with |t_i - t_j| <= lag,
# of (1 - |t_i - t_j| / (lag + 1)) s_i s_j'.
serial_meat <- function(s, serial) {
  if (is.null(serial)) return(0)
  meat <- cpp_hac_serial(serial$unit, serial$time, s[serial$order, , drop = FALSE], serial$lag)
  dimnames(meat) <- list(colnames(s), colnames(s))
  meat
}
