# Slow, independent computations that the compiled routines must match bit for
# bit. Each follows the documented operation order literally, in plain R.

call_routine <- function(name, ...) {
  .Call(paste0("_quorlan_", name), ..., PACKAGE = "quorlan")
}

slow_points_in_rings <- function(px, py, rx, ry, ring_id) {
  m <- length(rx)
  vapply(seq_along(px), function(i) {
    x <- px[i]; y <- py[i]
    parity <- FALSE
    s <- 1L
    while (s <= m) {
      e <- s
      while (e + 1L <= m && identical(ring_id[e + 1L], ring_id[s])) e <- e + 1L
      prev <- e
      for (c in s:e) {
        above_c <- isTRUE(ry[c] > y)
        above_p <- isTRUE(ry[prev] > y)
        if (above_c != above_p) {
          t <- (rx[prev] - rx[c]) * (y - ry[c])
          t <- t / (ry[prev] - ry[c])
          t <- t + rx[c]
          if (isTRUE(t > x)) parity <- !parity
        }
        prev <- c
      }
      s <- e + 1L
    }
    parity
  }, logical(1))
}

# Brute-force scan over all segments: least distance, lowest index on ties.
slow_nearest_segment <- function(px, py, x1, y1, x2, y2) {
  n <- length(px)
  seg <- rep(NA_integer_, n); dist <- rep(NA_real_, n); tt <- rep(NA_real_, n)
  if (length(x1) == 0) return(list(seg = seg, dist = dist, t = tt))
  for (k in seq_len(n)) {
    p <- px[k]; q <- py[k]
    if (!is.finite(p) || !is.finite(q)) next
    best <- Inf; bs <- 0L; bu <- 0
    for (s in seq_along(x1)) {
      dx <- x2[s] - x1[s]; dy <- y2[s] - y1[s]; L <- dx * dx + dy * dy
      u <- 0
      if (isTRUE(L > 0)) {
        w <- ((p - x1[s]) * dx + (q - y1[s]) * dy) / L
        u <- if (isTRUE(0 < w && w < 1)) w else if (isTRUE(w <= 0)) 0 else 1
      }
      ex <- (dx * u + x1[s]) - p; ey <- (dy * u + y1[s]) - q
      d <- sqrt(ex * ex + ey * ey)
      if (isTRUE(d < best)) { best <- d; bs <- s; bu <- u }
    }
    seg[k] <- bs; dist[k] <- best; tt[k] <- bu
  }
  list(seg = seg, dist = dist, t = tt)
}

# Compressed adjacency arrays (0-based) from an arc list (0-based from / to).
csr <- function(from, to, weight, n_nodes) {
  o <- order(from, seq_along(from))
  list(offset = c(0L, cumsum(tabulate(from[o] + 1L, n_nodes))),
       node = as.integer(to[o]), weight = as.numeric(weight[o]), n = n_nodes)
}

random_network <- function(n_nodes, n_arcs, integer_weights = TRUE) {
  from <- sample.int(n_nodes, n_arcs, replace = TRUE) - 1L
  to <- sample.int(n_nodes, n_arcs, replace = TRUE) - 1L
  w <- if (integer_weights) sample(0:5, n_arcs, replace = TRUE) + 0 else runif(n_arcs)
  csr(from, to, w, n_nodes)
}

# Array-scan Dijkstra with labels: settles the unsettled node of least
# (distance, id) each round; same relaxation and label rules as the search.
slow_search <- function(g, seeds, labels, cutoff) {
  n <- g$n
  dist <- rep(Inf, n); lab <- rep(-1L, n); settled <- rep(FALSE, n); touched <- integer()
  for (i in seq_along(seeds)) {
    v <- seeds[i] + 1L
    if (dist[v] == Inf) touched <- c(touched, v - 1L)
    else if (dist[v] <= 0 && lab[v] >= 0) next
    dist[v] <- 0; lab[v] <- labels[i]
  }
  repeat {
    open <- which(!settled & dist < Inf)
    if (!length(open)) break
    v <- open[order(dist[open], open)[1]]
    settled[v] <- TRUE
    d <- dist[v]
    rng <- seq_len(max(0L, g$offset[v + 1L] - g$offset[v])) + g$offset[v]
    for (j in rng) {
      c <- g$weight[j] + d
      if (isTRUE(c > cutoff)) next
      u <- g$node[j] + 1L
      if (settled[u]) next
      if (isTRUE(dist[u] > c)) {
        if (dist[u] == Inf) touched <- c(touched, u - 1L)
        dist[u] <- c; lab[u] <- lab[v]
      } else if (isTRUE(dist[u] == c) && lab[v] < lab[u]) {
        lab[u] <- lab[v]
      }
    }
  }
  list(dist = dist, label = lab, touched = touched)
}

# Dense Bartlett cross-product over all ordered pairs, in the order the grid
# visits them (cells column-major, points ascending within a cell).
slow_hac <- function(dist_fun, order_fun, n, scores, cutoff) {
  k <- ncol(scores)
  Q <- matrix(0, k, k)
  for (j in seq_len(n)) {
    acc <- numeric(k)
    for (i in order_fun(j)) {
      w <- 1 - dist_fun(j, i) / cutoff
      if (isTRUE(w > 0)) for (b in seq_len(k)) acc[b] <- acc[b] + w * scores[i, b]
    }
    for (a in seq_len(k)) {
      s <- scores[j, a]
      if (isTRUE(s == 0)) next
      for (b in seq_len(k)) Q[a, b] <- Q[a, b] + s * acc[b]
    }
  }
  Q
}

# The graph of a layer of lines cut at every vertex and at each point's
# snapped position, by a construction that shares nothing with the
# package's network code: vertices with equal coordinates are one node.
# `lines` is a segment table whose rows of one line come in order. Returns
# the edges (`from`, `to`, `len`, and the `line` each is cut from) between
# node names, each point's node ("p1", "p2", ...), its access distance to
# its line and that line.
cut_graph <- function(lines, px = numeric(), py = numeric()) {
  snap <- if (length(px)) snap_to_lines(cbind(px, py), lines) else data.frame(line = NA)[0, , drop = FALSE]
  key <- function(x, y) sprintf("%a %a", x + 0, y + 0)
  parts <- lapply(unique(lines$line), function(l) {
    s <- lines[lines$line == l, ]
    seg_len <- sqrt((s$x2 - s$x1)^2 + (s$y2 - s$y1)^2)
    on <- which(snap$line == l)
    at <- c(0, cumsum(seg_len), snap$along[on])
    keys <- c(key(s$x1[1], s$y1[1]), key(s$x2, s$y2), paste0("p", on))
    o <- order(at)
    data.frame(from = keys[o][-length(o)], to = keys[o][-1], len = diff(at[o]), line = l)
  })
  list(edges = do.call(rbind, parts), points = paste0("p", seq_along(px)),
       access = snap$distance, line = snap$line)
}

# All shortest distances between the named nodes of such a graph, by
# Floyd-Warshall on the dense matrix (small graphs) or igraph.
graph_distances <- function(g, at, use_igraph = FALSE) {
  e <- g$edges
  nodes <- unique(c(e$from, e$to, at))
  if (use_igraph) {
    ig <- igraph::graph_from_data_frame(data.frame(e[c("from", "to")], weight = e$len),
                                        directed = FALSE, vertices = nodes)
    return(unname(igraph::distances(ig, at, at)))
  }
  D <- matrix(Inf, length(nodes), length(nodes))
  diag(D) <- 0
  i <- match(e$from, nodes)
  j <- match(e$to, nodes)
  for (k in seq_along(i)) D[i[k], j[k]] <- D[j[k], i[k]] <- min(D[i[k], j[k]], e$len[k])
  for (k in seq_along(nodes)) D <- pmin(D, outer(D[, k], D[k, ], "+"))
  p <- match(at, nodes)
  D[p, p]
}

# Distances between points along a network of lines: each point is snapped
# onto its nearest line, the lines are joined wherever they share a vertex,
# and a point's access distance is added at each end of a route. Points at
# the same coordinates are 0 apart.
dense_network_distances <- function(lines, px, py, use_igraph = FALSE) {
  g <- cut_graph(lines, px, py)
  out <- graph_distances(g, g$points, use_igraph) + outer(g$access, g$access, "+")
  out[outer(px, px, "==") & outer(py, py, "==")] <- 0
  out
}

# A small road layer with a bent road, a dead end and a road parallel to
# another between the same two junctions; lines meet only at their ends.
branching_roads <- function() {
  grid <- expand.grid(i = 0:2, j = 0:2)
  h <- grid[grid$i < 2, ]
  v <- grid[grid$j < 2, ]
  segs <- rbind(
    data.frame(x1 = h$i * 100, y1 = h$j * 100, x2 = h$i * 100 + 100, y2 = h$j * 100),
    data.frame(x1 = v$i * 100, y1 = v$j * 100, x2 = v$i * 100, y2 = v$j * 100 + 100)
  )
  segs$line <- seq_len(nrow(segs))
  extra <- data.frame(
    x1 = c(200, 300, 0, 50, 100, 140), y1 = c(200, 250, 0, -30, 100, 150),
    x2 = c(300, 350, 50, 100, 140, 200), y2 = c(250, 250, -30, 0, 150, 200),
    line = nrow(segs) + c(1, 1, 2, 2, 3, 3)
  )
  rbind(segs, extra)
}

# Dense O(n^2) sandwich with the weights of a kernel from a distance
# matrix.
dense_conley <- function(model, D, cutoff, kernel = "bartlett") {
  S <- sandwich::estfun(model)
  B <- sandwich::bread(model)
  W <- dense_conley_weights(D, cutoff, kernel)
  V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  (V + t(V)) / 2
}

# The kernel's weights of the distances D at a cutoff.
dense_conley_weights <- function(D, cutoff, kernel = "bartlett") {
  u <- D / cutoff
  switch(kernel,
    bartlett = pmax(1 - u, 0),
    uniform = (D <= cutoff) + 0,
    epanechnikov = ifelse(u < 1, 1 - u^2, 0),
    parzen = ifelse(u <= 0.5, 1 - 6 * u^2 + 6 * u^3, ifelse(u < 1, 2 * (1 - u)^3, 0)),
    biweight = ifelse(u < 1, (1 - u^2)^2, 0),
    wendland = ifelse(u < 1, (1 - u)^4 * (1 + 4 * u), 0),
    gaussian = ifelse(u <= 1, exp(-u^2 / 2), 0))
}

# vcovConley() without the attributes that describe it (distance, kernel,
# cutoff, unit), for comparisons with plain reference matrices.
vcov_plain <- function(...) {
  v <- vcovConley(...)
  attributes(v) <- attributes(v)[c("dim", "dimnames")]
  v
}

# Great-circle distances (km) by the haversine formula, as a dense matrix.
# Degrees are subtracted before they become radians: the differences of
# nearby coordinates are then exact.
haversine <- function(lon, lat) {
  p <- lat * pi / 180
  h <- sin(outer(lat, lat, "-") * pi / 360)^2 +
    outer(cos(p), cos(p)) * sin(outer(lon, lon, "-") * pi / 360)^2
  2 * 6371 * asin(sqrt(pmin(h, 1)))
}
