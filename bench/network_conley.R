# Conley covariances along road networks at scale: building the network from
# its lines, the network covariance (default two threads, and one) and the
# planar one on the same observations, on jittered street grids with 150 m
# blocks, medians of 3 after one call that is not timed: the first calls in a
# process pay for memory it has not touched yet, which on some virtual
# machines costs more than the work, and the step timed first would pay it
# for the others (and a round of all steps comes first, for R's heap; see
# below). Run by hand from the root of a checkout:
#   Rscript bench/network_conley.R           # the three cases
#   Rscript bench/network_conley.R 101 1e5   # one grid side and count
source(file.path(getwd(), "bench", "common.R"))
args <- commandArgs(TRUE)
cases <- if (length(args) == 2) {
  data.frame(side = as.numeric(args[1]), n = as.numeric(args[2]))
} else {
  data.frame(side = c(101, 301, 1001), n = c(1e5, 1e6, 1e6))
}

# A side x side grid of crossings, jittered by up to 15% of a block, one
# line per street between two crossings, and n observations a few metres to
# either side of random streets. Memory is linear in the size.
street_city <- function(side, n, block = 150, seed = 1) {
  set.seed(seed)
  nodes <- side * side
  nx <- (rep(seq_len(side), times = side) - 1) * block + runif(nodes, -0.15, 0.15) * block
  ny <- (rep(seq_len(side), each = side) - 1) * block + runif(nodes, -0.15, 0.15) * block
  id <- matrix(seq_len(nodes), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  streets <- data.frame(x1 = nx[from], y1 = ny[from], x2 = nx[to], y2 = ny[to],
                        line = seq_along(from))
  e <- sample(nrow(streets), n, replace = TRUE)
  t <- runif(n)
  dx <- streets$x2[e] - streets$x1[e]
  dy <- streets$y2[e] - streets$y1[e]
  len <- sqrt(dx^2 + dy^2)
  off <- runif(n, 3, 25) * sample(c(-1, 1), n, replace = TRUE)
  obs <- data.frame(x = streets$x1[e] + t * dx - off * dy / len,
                    y = streets$y1[e] + t * dy + off * dx / len, z = rnorm(n))
  obs$w <- obs$z + sin(obs$x / 500) + rnorm(n)
  list(streets = streets, obs = obs)
}

rows <- list()
for (r in seq_len(nrow(cases))) {
  city <- street_city(cases$side[r], cases$n[r])
  fit <- lm(w ~ z, data = city$obs)
  xy <- city$obs[c("x", "y")]
  # One untimed round of every step first: R grows its heap over the first
  # few calls that allocate hundreds of megabytes, and until then collects
  # garbage far more often. Timed in a fresh process, the steps timed first
  # would pay for that and the planar call, timed last, would not.
  net <- network_from_lines(city$streets)
  invisible(vcovConley(fit, xy, 600, network = net))
  invisible(vcovConley(fit, xy, 600))
  build <- measure(net <- network_from_lines(city$streets), reps = 3, warmup = 1)
  along <- measure(v_net <- vcovConley(fit, xy, 600, network = net), reps = 3, warmup = 1)
  along_1 <- measure(v_net_1 <- vcovConley(fit, xy, 600, network = net, threads = 1), reps = 3,
                     warmup = 1)
  stopifnot(identical(v_net, v_net_1))
  planar <- measure(v_plane <- vcovConley(fit, xy, 600), reps = 3, warmup = 1)
  rows[[r]] <- data.frame(
    nodes = net$n_nodes, observations = cases$n[r],
    build_s = build[["seconds"]], network_vcov_s = along[["seconds"]],
    network_vcov_1_thread_s = along_1[["seconds"]],
    build_plus_vcov_s = build[["seconds"]] + along[["seconds"]],
    planar_vcov_s = planar[["seconds"]], network_over_planar = along[["seconds"]] / planar[["seconds"]],
    build_plus_vcov_over_planar = (build[["seconds"]] + along[["seconds"]]) / planar[["seconds"]],
    peak_mb_network = along[["peak_mb"]], peak_mb_planar = planar[["peak_mb"]])
  print(rows[[r]], row.names = FALSE, digits = 4)
}
print_table(do.call(rbind, rows), "Conley along street grids (cutoff 600 m)")
