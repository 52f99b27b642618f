# HAC cross-products: planar grid against a dense base-R computation and a
# sparse weight matrix from sf, and the network version on a table from
# dijkstra_pairs. Usage: Rscript bench/hac.R
source("bench/common.R")
need(c("sf", "Matrix"))

k <- 5
neighbours <- 50

cat(sprintf("hac_euclidean, k = %d, ~%d neighbours per point\n", k, neighbours))
cat(sprintf("%8s %-32s %10s %10s\n", "n", "method", "seconds", "peak_MB"))
report <- function(n, method, t) cat(sprintf("%8g %-32s %10.3f %10.0f\n", n, method, t[1], t[2]))
for (n in c(1e4, 1e5, 1e6)) {
  set.seed(n)
  side <- sqrt(n)  # unit density: a cutoff of sqrt(50 / pi) gives ~50 neighbours
  x <- runif(n, 0, side); y <- runif(n, 0, side)
  cutoff <- sqrt(neighbours / pi)
  s <- matrix(rnorm(n * k), n)
  ours <- q$hac_euclidean(x, y, s, cutoff)
  report(n, "quorlan::hac_euclidean", measure(q$hac_euclidean(x, y, s, cutoff)))
  if (n <= 1e5) {
    stopifnot(isTRUE(all.equal(ours, grid_sparse_hac(x, y, s, cutoff))))
    report(n, "base R cell grid + Matrix", measure(grid_sparse_hac(x, y, s, cutoff), reps = 1))
  }
  if (n <= 1e4) {
    report(n, "dense base R", measure({
      w <- pmax(1 - as.matrix(dist(cbind(x, y))) / cutoff, 0)
      crossprod(s, w %*% s)
    }, reps = 1))
    report(n, "sf within-distance + Matrix", measure({
      p <- sf::st_as_sf(data.frame(x = x, y = y), coords = c("x", "y"))
      nb <- sf::st_is_within_distance(p, p, cutoff)
      i <- rep(seq_along(nb), lengths(nb)); j <- unlist(nb)
      w <- 1 - sqrt((x[i] - x[j])^2 + (y[i] - y[j])^2) / cutoff
      W <- Matrix::sparseMatrix(i = i, j = j, x = w, dims = c(n, n))
      crossprod(s, as.matrix(W %*% s))
    }, reps = 1))
  }
}

net <- street_grid(100)
pairs <- q$dijkstra_pairs(net$offset, net$node, net$weight, net$n, seq_len(net$n) - 1L,
                          seq_len(net$n) - 1L, net$n, 6)
cat(sprintf("\nhac_network on a %d-node street grid, %d table rows (cutoff 6)\n",
            net$n, length(pairs$i)))
for (n in c(1e4, 1e5)) {
  set.seed(3)
  e <- sample(length(net$from), n, replace = TRUE)
  pos <- runif(n) * net$len[e]
  acc <- runif(n, 0, 0.1)
  s <- matrix(rnorm(n * k), n)
  args <- list(net$from[e], net$to[e], pos, net$len[e] - pos, acc)
  ours <- do.call(q$hac_network, c(args, list(pairs$i, pairs$node, pairs$dist, net$n, s, 6)))
  report(n, "quorlan::hac_network", measure(
    do.call(q$hac_network, c(args, list(pairs$i, pairs$node, pairs$dist, net$n, s, 6)))))
  if (n <= 1e4) {
    stopifnot(isTRUE(all.equal(ours, do.call(join_hac_network, c(args, list(pairs, s, 6))))))
    report(n, "base R sparse join + Matrix",
           measure(do.call(join_hac_network, c(args, list(pairs, s, 6))), reps = 1))
  }
}
