# HAC cross-products: planar grid against a dense base-R computation and a
# sparse weight matrix from sf, and the network version on a table from
# dijkstra_pairs. Usage: Rscript bench/hac.R
source("bench/common.R")
need_all(c("sf", "Matrix"))

k <- 5
neighbours <- 50
rows <- list()
for (n in c(1e4, 1e5, 1e6)) {
  set.seed(n)
  side <- sqrt(n)  # unit density: a cutoff of sqrt(50 / pi) gives ~50 neighbours
  x <- runif(n, 0, side); y <- runif(n, 0, side)
  cutoff <- sqrt(neighbours / pi)
  s <- matrix(rnorm(n * k), n)
  t <- measure(q$hac_euclidean(x, y, s, cutoff))
  rows[[length(rows) + 1]] <- data.frame(n = n, method = "quorlan::hac_euclidean",
                                         seconds = t[1], peak_mb = t[2])
  if (n <= 1e4) {
    t <- measure({
      d <- as.matrix(dist(cbind(x, y)))
      w <- pmax(1 - d / cutoff, 0)
      crossprod(s, w %*% s)
    }, reps = 1)
    rows[[length(rows) + 1]] <- data.frame(n = n, method = "dense base R",
                                           seconds = t[1], peak_mb = t[2])
  }
  if (n <= 1e5) {
    t <- measure({
      p <- sf::st_as_sf(data.frame(x = x, y = y), coords = c("x", "y"))
      nb <- sf::st_is_within_distance(p, p, cutoff)
      i <- rep(seq_along(nb), lengths(nb)); j <- unlist(nb)
      w <- 1 - sqrt((x[i] - x[j])^2 + (y[i] - y[j])^2) / cutoff
      W <- Matrix::sparseMatrix(i = i, j = j, x = w, dims = c(n, n))
      crossprod(s, as.matrix(W %*% s))
    }, reps = 1)
    rows[[length(rows) + 1]] <- data.frame(n = n, method = "sf within-distance + Matrix",
                                           seconds = t[1], peak_mb = t[2])
  }
}
res <- do.call(rbind, rows)
print_table(res, sprintf("hac_euclidean, k = %d, ~%d neighbours per point", k, neighbours))

# Network: points on a street grid, node table from dijkstra_pairs.
net <- street_grid(100)
pairs <- q$dijkstra_pairs(net$offset, net$node, net$weight, net$n, seq_len(net$n) - 1L,
                          seq_len(net$n) - 1L, net$n, 6)
for (n in c(1e4, 1e5)) {
  set.seed(3)
  e <- sample(length(net$from), n, replace = TRUE)
  pos <- runif(n) * net$len[e]
  s <- matrix(rnorm(n * k), n)
  t <- measure(q$hac_network(net$from[e], net$to[e], pos, net$len[e] - pos, runif(n, 0, 0.1),
                             pairs$i, pairs$node, pairs$dist, net$n, s, 6))
  cat(sprintf("hac_network: n = %g, %d table rows: %.3f s, peak %.0f MB\n",
              n, length(pairs$i), t[1], t[2]))
}
