# HAC cross-products: planar grid against a dense base-R computation and a
# sparse weight matrix from sf, and the network version on a table from
# dijkstra_pairs. Usage: Rscript bench/hac.R
source("bench/common.R")
need_all(c("sf", "Matrix"))

k <- 5
neighbours <- 50

# Peer: candidate pairs from a cell grid in vectorised base R, Bartlett
# weights in a Matrix sparse matrix, then two sparse-dense products.
grid_sparse_hac <- function(x, y, s, cutoff) {
  n <- length(x)
  cx <- floor((x - min(x)) / cutoff); cy <- floor((y - min(y)) / cutoff)
  ncx <- max(cx) + 1
  cell <- cy * ncx + cx + 1
  o <- order(cell)
  count <- tabulate(cell, nbins = ncx * (max(cy) + 1))
  start <- cumsum(count) - count
  i <- j <- integer()
  for (dx in -1:1) for (dy in -1:1) {
    nx <- cx + dx; ny <- cy + dy
    ok <- nx >= 0 & nx < ncx & ny >= 0 & ny <= max(cy)
    jj <- which(ok)
    c2 <- (ny[jj] * ncx + nx[jj] + 1)
    m <- count[c2]
    j <- c(j, rep(jj, m))
    i <- c(i, o[start[rep(c2, m)] + sequence(m)])
  }
  d <- sqrt((x[i] - x[j])^2 + (y[i] - y[j])^2)
  keep <- d < cutoff
  W <- Matrix::sparseMatrix(i = i[keep], j = j[keep], x = 1 - d[keep] / cutoff, dims = c(n, n))
  crossprod(s, as.matrix(W %*% s))
}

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

# Network: points on a street grid, node table from dijkstra_pairs, against
# a sparse join in base R (attachments x table x attachments, minimum per
# pair, same-edge shortcut, Matrix product).
join_hac_network <- function(from, to, pos_from, pos_to, access, tab, s, cutoff) {
  n <- length(from)
  att <- data.frame(p = rep(seq_len(n), 2), node = c(from, to), off = c(pos_from, pos_to))
  a <- merge(att, data.frame(node = tab$i, dest = tab$node, d = tab$dist), by = "node")
  b <- merge(a, data.frame(dest = att$node, i = att$p, off_i = att$off), by = "dest")
  key <- (b$p - 1) * n + b$i
  best <- tapply(b$off_i + (b$d + b$off), key, min)
  j <- (as.numeric(names(best)) - 1) %/% n + 1
  i <- (as.numeric(names(best)) - 1) %% n + 1
  w_dist <- as.vector(best)
  same <- from[i] == from[j] & to[i] == to[j]
  w_dist[same] <- pmin(w_dist[same], abs(pos_from[j][same] - pos_from[i][same]))
  z <- ifelse(i == j, 0, access[j] + access[i] + w_dist)
  w <- 1 - z / cutoff
  keep <- w > 0
  W <- Matrix::sparseMatrix(i = j[keep], j = i[keep], x = w[keep], dims = c(n, n))
  crossprod(s, as.matrix(W %*% s))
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
