# network_distances() from 200 sources to 200 targets on a jittered street
# grid of 401 x 401 nodes, at 1, 2 and 4 threads (the searches are spread
# over sources), medians of 3 after one untimed call, beside
# igraph::distances() on one thread (a single run). Run by hand from the
# root of a checkout:
#   Rscript bench/network_threads.R
source(file.path(getwd(), "bench", "common.R"))
need("igraph")
g <- street_grid(401)
net <- network_from_edges(data.frame(from = g$from, to = g$to, weight = g$len))
set.seed(2)
from <- sample(g$n, 200)
to <- sample(g$n, 200)
one <- NULL
rows <- lapply(c(1L, 2L, 4L), function(threads) {
  t <- measure(d <- network_distances(net, from, to, progress = FALSE, threads = threads),
               warmup = 1)
  if (is.null(one)) one <<- d
  data.frame(threads = threads, seconds = t[["seconds"]], identical = identical(d, one))
})
ig <- igraph::graph_from_edgelist(cbind(g$from, g$to), directed = FALSE)
peer <- measure(dg <- igraph::distances(ig, v = from, to = to, weights = g$len), reps = 1)
rows <- do.call(rbind, rows)
rows$igraph_s <- peer[["seconds"]]
rows$ratio <- rows$igraph_s / rows$seconds
rows$max_rel_diff <- max(abs(one - dg) / pmax(dg, 1e-300))
print_table(rows, "network_distances(), 200 x 200 on a 160,801-node street grid, against igraph")
