# Many origins to many destinations on the jittered street grid of 1001 x 1001
# nodes (about 10^6), at 2 threads: network_distances() from 1,000 sources to
# 1,000 targets against cppRouting's get_distance_matrix() on its plain graph
# (a Dijkstra search per source, multithreaded), both medians of 3 after one
# untimed call; dodgr::dodgr_dists() (2 threads) and igraph::distances() (one
# thread) from the first 100 of the sources, one run each, their time scaled
# by 10 to the 1,000 sources (each source is its own search, so time grows
# linearly with sources). Then the contraction hierarchy: cppRouting's
# cpp_contract() on the 401 x 401 grid, and its many-to-many query (mch) for
# 200 x 200, against network_distances() on the same grid. Run by hand from
# the root of a checkout:
#   Rscript bench/routing.R [side] [ch_side]
source(file.path(getwd(), "bench", "common.R"))
need(c("igraph", "cppRouting", "dodgr", "RcppParallel"))

args <- commandArgs(trailingOnly = TRUE)
side <- if (length(args) >= 1) as.integer(args[1]) else 1001L
ch_side <- if (length(args) >= 2) as.integer(args[2]) else 401L
threads <- 2L
RcppParallel::setThreadOptions(numThreads = threads)

both_ways <- function(g) {
  data.frame(from = c(g$from, g$to), to = c(g$to, g$from), d = c(g$len, g$len))
}

g <- street_grid(side)
cat(sprintf("street grid: %d nodes, %d edges; %d threads\n", g$n, length(g$from), threads))
net <- network_from_edges(data.frame(from = g$from, to = g$to, weight = g$len))
set.seed(3)
from <- sample(g$n, 1000)
to <- sample(g$n, 1000)
few <- from[1:100]

ours <- measure(d <- network_distances(net, from, to, progress = FALSE, threads = threads),
                warmup = 1)
cr <- cppRouting::makegraph(both_ways(g), directed = TRUE)
crt <- measure(dc <- cppRouting::get_distance_matrix(cr, from = from, to = to), warmup = 1)
dg <- both_ways(g)
names(dg) <- c("from", "to", "d")
dg$from <- as.character(dg$from)
dg$to <- as.character(dg$to)
dgt <- measure(dd <- dodgr::dodgr_dists(dg, from = as.character(few), to = as.character(to),
                                        parallel = TRUE), reps = 1)
ig <- igraph::graph_from_edgelist(cbind(g$from, g$to), directed = FALSE)
igt <- measure(di <- igraph::distances(ig, v = few, to = to, weights = g$len), reps = 1)

rel <- function(a, b) max(abs(unname(a) - unname(b)) / pmax(unname(b), 1e-300))
tab <- data.frame(
  method = c("quorlan network_distances()", "cppRouting get_distance_matrix(), plain graph",
             "dodgr dodgr_dists() (100 sources, x 10)", "igraph distances(), 1 thread (100 sources, x 10)"),
  seconds = c(ours[["seconds"]], crt[["seconds"]], 10 * dgt[["seconds"]], 10 * igt[["seconds"]]),
  peak_mb = c(ours[["peak_mb"]], crt[["peak_mb"]], dgt[["peak_mb"]], igt[["peak_mb"]]),
  max_rel_diff = c(0, rel(dc, d), rel(dd, d[1:100, ]), rel(di, d[1:100, ])))
tab$ratio_to_quorlan <- tab$seconds / tab$seconds[1]
print_table(tab, sprintf("1,000 x 1,000 distances, %d-node street grid, %d threads", g$n, threads))

# The contraction hierarchy: what it costs to build and what each query saves.
h <- street_grid(ch_side)
hnet <- network_from_edges(data.frame(from = h$from, to = h$to, weight = h$len))
hfrom <- sample(h$n, 200)
hto <- sample(h$n, 200)
plain <- measure(hd <- network_distances(hnet, hfrom, hto, progress = FALSE, threads = threads),
                 warmup = 1)
hcr <- cppRouting::makegraph(both_ways(h), directed = TRUE)
build <- measure(ch <- cppRouting::cpp_contract(hcr, silent = TRUE), reps = 1)
mch <- measure(hm <- cppRouting::get_distance_matrix(ch, from = hfrom, to = hto, algorithm = "mch"),
               warmup = 1)
phast <- measure(cppRouting::get_distance_matrix(ch, from = hfrom, to = hto, algorithm = "phast"),
                 warmup = 1)
saved <- plain[["seconds"]] - mch[["seconds"]]
print_table(data.frame(
  step = c("quorlan network_distances(), 200 x 200", "cppRouting cpp_contract()",
           "cppRouting mch query, 200 x 200", "cppRouting phast query, 200 x 200"),
  seconds = c(plain[["seconds"]], build[["seconds"]], mch[["seconds"]], phast[["seconds"]]),
  max_rel_diff = c(0, NA, rel(hm, hd), NA)),
  sprintf("contraction hierarchy on the %d-node grid, %d threads", h$n, threads))
cat(sprintf("queries of 200 x 200 before the hierarchy pays for itself: %.0f\n",
            build[["seconds"]] / saved))
