# Shortest-path routines against igraph, cppRouting and dodgr on a road-like
# grid. Usage: Rscript bench/network.R [side]   (side 1000 = 10^6 nodes)
source("bench/common.R")
need(c("igraph", "cppRouting", "dodgr"))

args <- commandArgs(trailingOnly = TRUE)
side <- if (length(args)) as.integer(args[1]) else 1000L
net <- street_grid(side)
cat(sprintf("network: %d nodes, %d arcs\n", net$n, length(net$node)))

ig <- igraph::graph_from_edgelist(cbind(net$from, net$to), directed = FALSE)
igraph::E(ig)$weight <- net$len
df <- data.frame(from = c(net$from, net$to), to = c(net$to, net$from), d = c(net$len, net$len))
cr <- cppRouting::makegraph(df, directed = TRUE)
dg <- data.frame(from_id = as.character(df$from), to_id = as.character(df$to), d = df$d)
RcppParallel::setThreadOptions(numThreads = 1)

set.seed(2)
srcs <- sample(net$n, 5)
all_nodes <- seq_len(net$n)
per_source <- function(t, k = length(srcs)) t / k

ours <- measure(q$dijkstra_distances(net$offset, net$node, net$weight, net$n, srcs - 1L,
                                     all_nodes - 1L, net$n, Inf), reps = 1)
igt <- measure(igraph::distances(ig, v = srcs, to = igraph::V(ig), algorithm = "dijkstra"), reps = 1)
crt <- measure(cppRouting::get_distance_matrix(cr, from = srcs, to = all_nodes,
                                               algorithm = "Dijkstra"), reps = 1)
dgt <- measure(dodgr::dodgr_dists(dg, from = as.character(srcs), to = as.character(all_nodes),
                                  parallel = FALSE), reps = 1)
unb <- data.frame(
  method = c("quorlan::dijkstra_distances", "igraph::distances", "cppRouting::get_distance_matrix",
             "dodgr::dodgr_dists"),
  sec_per_source = per_source(c(ours[1], igt[1], crt[1], dgt[1])))
unb$ratio_to_quorlan <- unb$sec_per_source / unb$sec_per_source[1]
print_table(unb, sprintf("one unbounded source, %d nodes", net$n))

# A cutoff reaching about 1,000 nodes: on this grid a disc of radius ~18.
check <- q$dijkstra_pairs(net$offset, net$node, net$weight, net$n, srcs[1] - 1L,
                          all_nodes - 1L, net$n, 18)
cat(sprintf("cutoff 18 reaches %d nodes\n", length(check$i)))
many <- sample(net$n, 2000)
bounded <- measure(q$dijkstra_distances(net$offset, net$node, net$weight, net$n, many[1:200] - 1L,
                                        rep(0L, net$n), 1L, 18))
cat(sprintf("bounded dijkstra_distances: %.3g ms per source (unbounded: %.3g ms)\n",
            bounded[1] / 200 * 1e3, ours[1] * 1e3 / length(srcs)))

pairs_rows <- list()
for (s in unique(c(100L, side))) {
  g <- street_grid(s)
  src <- sample(g$n, min(2000L, g$n)) - 1L
  t <- measure(q$dijkstra_pairs(g$offset, g$node, g$weight, g$n, src, seq_len(g$n) - 1L, g$n, 18))
  pairs_rows[[length(pairs_rows) + 1]] <- data.frame(nodes = g$n, sources = length(src),
                                                     ms_per_source = t[1] / length(src) * 1e3)
}
print_table(do.call(rbind, pairs_rows), "dijkstra_pairs, cutoff 18 (~1,000 nodes reached)")

# Nearest of 1,000 sources on 10^5 nodes: one multi-seed search against a
# full distance matrix and a column-wise minimum.
g5 <- street_grid(316)
src <- sample(g5$n, 1000)
ig5 <- igraph::graph_from_edgelist(cbind(g5$from, g5$to), directed = FALSE)
igraph::E(ig5)$weight <- g5$len
near <- measure(q$dijkstra_nearest(g5$offset, g5$node, g5$weight, g5$n, src - 1L,
                                   seq_len(g5$n) - 1L, g5$n))
one <- measure(q$dijkstra_distances(g5$offset, g5$node, g5$weight, g5$n, src[1] - 1L,
                                    seq_len(g5$n) - 1L, g5$n, Inf))
ign <- measure(apply(igraph::distances(ig5, v = src, algorithm = "dijkstra"), 2, min), reps = 1)
nr <- data.frame(method = c("quorlan::dijkstra_nearest", "quorlan, one unbounded source",
                            "igraph::distances + min"),
                 seconds = c(near[1], one[1], ign[1]))
nr$ratio_to_quorlan <- nr$seconds / nr$seconds[1]
print_table(nr, sprintf("nearest of 1,000 sources, %d nodes", g5$n))
