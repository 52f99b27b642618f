# The package's main job on a small built-in example: installs quorlan into
# the checkout's library and runs each compiled routine, printing the results.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
invisible(install_quorlan())
library(quorlan)
q <- asNamespace("quorlan")

section <- function(title) cat("\n==", title, "==\n")

# A district: a 4 x 4 square with a 2 x 2 hole.
section("Which points lie in the district (square with a hole)?")
rings <- data.frame(x = c(0, 4, 4, 0, 1, 3, 3, 1), y = c(0, 0, 4, 4, 1, 1, 3, 3),
                    ring = rep(1:2, each = 4))
pts <- data.frame(x = c(0.5, 2, 3.5, 5), y = c(0.5, 2, 3.9, 1))
pts$inside <- q$points_in_rings(pts$x, pts$y, rings$x, rings$y, rings$ring)
print(pts)

# A toy road network: a 3 x 3 street grid, 100 m blocks, two arcs per street.
section("Snapping points onto the streets of a 3 x 3 grid")
node_xy <- expand.grid(x = c(0, 100, 200), y = c(0, 100, 200))
edges <- rbind(
  data.frame(from = c(1, 2, 4, 5, 7, 8), to = c(2, 3, 5, 6, 8, 9)),
  data.frame(from = 1:6, to = 4:9)
)
segs <- data.frame(x1 = node_xy$x[edges$from], y1 = node_xy$y[edges$from],
                   x2 = node_xy$x[edges$to], y2 = node_xy$y[edges$to])
homes <- data.frame(x = c(30, 140, 190, 60), y = c(12, 95, 170, 60))
snap <- q$nearest_segment(homes$x, homes$y, segs$x1, segs$y1, segs$x2, segs$y2)
print(cbind(homes, segment = snap$seg, distance = round(snap$dist, 2), along = round(snap$t, 3)))

section("Street distances between the grid's corners (metres)")
len <- sqrt((segs$x2 - segs$x1)^2 + (segs$y2 - segs$y1)^2)
from0 <- c(edges$from, edges$to) - 1L
to0 <- c(edges$to, edges$from) - 1L
o <- order(from0)
offset <- c(0L, cumsum(tabulate(from0 + 1L, 9L)))
corners <- c(1L, 3L, 7L, 9L)
d <- q$dijkstra_distances(offset, to0[o], c(len, len)[o], 9L, corners - 1L, 0:8, 9L, Inf)
d <- d[, corners]
dimnames(d) <- list(from = paste0("node", corners), to = paste0("node", corners))
print(d)

section("Nearest corner for every node, and corner pairs within 250 m")
near <- q$dijkstra_nearest(offset, to0[o], c(len, len)[o], 9L, corners - 1L, 0:8, 9L)
print(data.frame(node = 1:9, nearest_corner = corners[near$src], metres = near$dist))
pairs <- q$dijkstra_pairs(offset, to0[o], c(len, len)[o], 9L, corners - 1L, 0:8, 9L, 250)
print(data.frame(corner = corners[pairs$i], node = pairs$node, metres = pairs$dist))

section("Bartlett cross-products of scores (planar and along the streets)")
set.seed(1)
scores <- cbind(intercept = rnorm(4), slope = rnorm(4))
planar <- q$hac_euclidean(homes$x, homes$y, scores, 150)
dimnames(planar) <- list(colnames(scores), colnames(scores))
print(round(planar, 4))
all_pairs <- q$dijkstra_pairs(offset, to0[o], c(len, len)[o], 9L, 0:8, 0:8, 9L, Inf)
e <- edges[snap$seg, ]
network <- q$hac_network(e$from, e$to, snap$t * len[snap$seg], (1 - snap$t) * len[snap$seg],
                         snap$dist, all_pairs$i, all_pairs$node, all_pairs$dist, 9L, scores, 150)
dimnames(network) <- dimnames(planar)
print(round(network, 4))
