# Helpers shared by the benchmark scripts. Run the scripts by hand from the
# root of a checkout, e.g. `Rscript bench/network.R`; they install quorlan and
# the peer packages they compare against into `.rlib/` when missing.

script_dir <- file.path(getwd(), "tools")
source(file.path(script_dir, "setup.R"))
invisible(install_quorlan())
library(quorlan)
q <- asNamespace("quorlan")

# Median wall time in seconds over `reps` runs, and the peak resident memory
# of the process during those runs (Linux: VmHWM after resetting it), after
# `warmup` runs that are not timed.
measure <- function(expr, reps = 3, warmup = 0) {
  expr <- substitute(expr)
  env <- parent.frame()
  for (i in seq_len(warmup)) eval(expr, env)
  reset_peak()
  times <- vapply(seq_len(reps), function(i) {
    gc(verbose = FALSE)
    system.time(eval(expr, env))[["elapsed"]]
  }, 0)
  c(seconds = stats::median(times), peak_mb = peak_mb())
}

reset_peak <- function() {
  f <- "/proc/self/clear_refs"
  if (file.exists(f)) try(writeLines("5", f), silent = TRUE)
}

peak_mb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep("^VmHWM", readLines(f), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# A road-like network: a side x side grid of jittered nodes, each street an
# undirected edge (two arcs) whose length is the distance between its ends.
street_grid <- function(side, seed = 1) {
  set.seed(seed)
  n <- side * side
  x <- rep(seq_len(side), times = side) + runif(n, -0.3, 0.3)
  y <- rep(seq_len(side), each = side) + runif(n, -0.3, 0.3)
  id <- matrix(seq_len(n), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  len <- sqrt((x[from] - x[to])^2 + (y[from] - y[to])^2)
  arc_from <- c(from, to) - 1L
  arc_to <- c(to, from) - 1L
  o <- order(arc_from)
  list(n = n, x = x, y = y, from = from, to = to, len = len,
       offset = c(0L, cumsum(tabulate(arc_from + 1L, n))),
       node = arc_to[o], weight = c(len, len)[o])
}

print_table <- function(df, title) {
  cat("\n##", title, "\n")
  print(df, row.names = FALSE, digits = 4)
}

# A jittered street grid cut into segments: about m segments over a square.
street_segments <- function(m) {
  g <- street_grid(ceiling(sqrt(m / 2)) + 1)
  data.frame(x1 = g$x[g$from], y1 = g$y[g$from], x2 = g$x[g$to], y2 = g$y[g$to])
}
as_sf_lines <- function(seg) {
  sf::st_sfc(lapply(seq_len(nrow(seg)), function(i) {
    sf::st_linestring(matrix(c(seg$x1[i], seg$x2[i], seg$y1[i], seg$y2[i]), 2))
  }))
}

# A wavy ring of 5 x 10^4 vertices around a circular hole of as many: ring
# table (x, y, ring id) and the same polygon in sf.
wavy_polygon <- function() {
  angle <- seq(0, 2 * pi, length.out = 5e4 + 1)[-1]
  radius <- 10 + sin(angle * 40)
  outer <- cbind(radius * cos(angle), radius * sin(angle))
  hole <- cbind(3 * cos(rev(angle)), 3 * sin(rev(angle)))
  list(x = c(outer[, 1], hole[, 1]), y = c(outer[, 2], hole[, 2]),
       ring = rep(1:2, each = nrow(outer)),
       sf = sf::st_sfc(sf::st_polygon(list(rbind(outer, outer[1, ]), rbind(hole, hole[1, ])))))
}

# North Carolina's counties from sf's nc.shp merged into one polygon: ring
# table (x, y, ring id) and its bounding box.
nc_merged <- function() {
  nc <- sf::st_union(sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE))
  xy <- sf::st_coordinates(sf::st_cast(nc, "MULTIPOLYGON"))
  list(x = xy[, "X"], y = xy[, "Y"],
       ring = cumsum(c(TRUE, diff(xy[, "L1"]) != 0 | diff(xy[, "L2"]) != 0)),
       bbox = sf::st_bbox(nc))
}

# Point-in-polygon parity the sp way: sp::point.in.polygon ring by ring,
# behind a bounding-box prefilter.
sp_ring_parity <- function(px, py, vx, vy, ring) {
  parity <- logical(length(px))
  for (r in split(seq_along(vx), ring)) {
    x <- vx[r]; y <- vy[r]
    cand <- which(px >= min(x) & px <= max(x) & py >= min(y) & py <= max(y))
    hit <- sp::point.in.polygon(px[cand], py[cand], x, y) > 0
    parity[cand[hit]] <- !parity[cand[hit]]
  }
  parity
}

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

# Network HAC as a sparse join in base R: attachments x node table x
# attachments, minimum per pair, the same-edge shortcut, a Matrix product.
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


# A balanced panel for the Conley benchmarks: 10^4 units fixed in a 20 x 20
# degree window at 40-60 N (about 250 neighbours per observation and
# period), 10 periods, k = 5 regressors x1..x5, outcome y with unit effects.
conley_panel <- function(units_n = 1e4, seed = 2) {
  set.seed(seed)
  site <- data.frame(lon = runif(units_n, 0, 20), lat = runif(units_n, 40, 60))
  p <- expand.grid(id = seq_len(units_n), year = 2001:2010)
  p <- cbind(p, site[p$id, ])
  X <- matrix(rnorm(nrow(p) * 5), nrow(p), dimnames = list(NULL, paste0("x", 1:5)))
  p <- cbind(p, X)
  p$y <- drop(X %*% rep(0.2, 5)) + cos(p$lat) + p$id %% 7 + rnorm(nrow(p))
  p
}

# n points uniform on the sphere with k regressors and a fixest fit of them
# (demeaned = TRUE, as fastconley asks): the Conley benches' workload.
sphere_fit <- function(n = 1e6, k = 10, seed = 1) {
  set.seed(seed)
  d <- data.frame(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
  X <- matrix(rnorm(n * k), n, dimnames = list(NULL, paste0("x", seq_len(k))))
  d <- cbind(d, X)
  d$y <- drop(X %*% rep(0.1, k)) + sin(d$lon / 10) + rnorm(n)
  fit <- fixest::feols(stats::as.formula(paste("y ~", paste(colnames(X), collapse = " + "))), d,
                       demeaned = TRUE, notes = FALSE)
  list(d = d, fit = fit)
}
