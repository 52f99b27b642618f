hac_e <- function(x, y, scores, cutoff) call_routine("hac_euclidean", x, y, scores, cutoff)
hac_n <- function(p, tab, n_nodes, scores, cutoff) {
  call_routine("hac_network", p$from, p$to, p$pos_from, p$pos_to, p$access,
               tab$from, tab$to, tab$dist, n_nodes, scores, cutoff)
}

# Planar oracle: the grid visits cells column by column, rows within a
# column, points ascending within a cell; pairs in cells further apart have
# zero weight, so the accumulation order over all points is that order.
slow_hac_euclidean <- function(x, y, scores, cutoff) {
  xr <- diff(range(x)); yr <- diff(range(y))
  span <- if (yr > xr) yr else xr
  cell <- if (cutoff > 0 && span / cutoff <= 4000) cutoff else max(span / 4000, 1e-300)
  cx <- pmin(floor((x - min(x)) / cell), floor(xr / cell))
  cy <- pmin(floor((y - min(y)) / cell), floor(yr / cell))
  visit <- order(cx, cy, seq_along(x))
  slow_hac(function(j, i) sqrt((y[j] - y[i]) * (y[j] - y[i]) + (x[j] - x[i]) * (x[j] - x[i])),
           function(j) visit, length(x), scores, cutoff)
}

# Network oracle: points are reached in the order of their first candidate,
# walking the table rows of each end node in input order and, per
# destination node, the points attached to it in ascending order.
slow_hac_network <- function(p, tab, scores, cutoff) {
  n <- length(p$from)
  reach <- lapply(seq_len(n), function(j) {
    best <- rep(Inf, n); seen <- integer()
    for (e in 1:2) {
      v <- if (e == 1) p$from[j] else p$to[j]
      u <- if (e == 1) p$pos_from[j] else p$pos_to[j]
      for (r in which(tab$from == v)) {
        c <- tab$dist[r] + u
        for (i in seq_len(n)) {
          for (o in c(if (p$from[i] == tab$to[r]) p$pos_from[i],
                      if (p$to[i] == tab$to[r]) p$pos_to[i])) {
            if (best[i] == Inf) seen <- c(seen, i)
            best[i] <- min(best[i], o + c)
          }
        }
      }
    }
    list(best = best, seen = seen)
  })
  dist <- function(j, i) {
    w <- reach[[j]]$best[i]
    if (p$from[i] == p$from[j] && p$to[i] == p$to[j]) {
      w <- min(w, abs(p$pos_from[j] - p$pos_from[i]))
    }
    if (i == j) 0 else (p$access[j] + p$access[i]) + w
  }
  slow_hac(dist, function(j) reach[[j]]$seen, n, scores, cutoff)
}

test_that("planar worked cases hold exactly", {
  s <- matrix(c(1, 2, 3, -1, 0.5, 4), 3)
  # One point: the outer product of its scores.
  expect_identical(hac_e(1, 2, s[1, , drop = FALSE], 3), tcrossprod(s[1, ]))
  # All points at one location: products of column sums.
  expect_identical(hac_e(rep(5, 3), rep(5, 3), s, 1), tcrossprod(colSums(s)))
  # Exactly at the cutoff the weight is 0; slightly closer both cross terms appear.
  two <- matrix(c(1, 2), 2)
  expect_identical(hac_e(c(0, 3), c(0, 4), two, 5), matrix(5))
  w <- 1 - 4.9 / 5
  expect_identical(hac_e(c(0, 2.94), c(0, 3.92), two, 5), matrix(1 + 2 * w * 2 + 4))
  # cutoff 0: every weight is -Inf or NaN.
  expect_identical(hac_e(c(0, 1), c(0, 0), s[1:2, ], 0), matrix(0, 2, 2))
  # n = 0 and k = 0.
  expect_identical(hac_e(numeric(), numeric(), matrix(0, 0, 2), 1), matrix(0, 2, 2))
  expect_identical(hac_e(c(0, 1), c(0, 0), matrix(0, 2, 0), 1), matrix(0, 0, 0))
})

test_that("a zero score skips its row even beside a neighbour's NaN", {
  # Both points score 0 in column 1, so row 1 of Q stays 0 although both
  # accumulators hold the NaN of point 2's second column.
  s <- cbind(c(0, 0), c(1, NaN))
  q <- hac_e(c(0, 0.5), c(0, 0), s, 1)
  expect_identical(q[1, ], c(0, 0))
  expect_true(all(is.nan(q[2, ])))
  expect_identical(q, slow_hac_euclidean(c(0, 0.5), c(0, 0), s, 1))
})

test_that("planar results agree bit for bit with a dense computation", {
  set.seed(3)
  for (trial in 1:24) {
    # Score widths below, at and above the block of eight columns summed at
    # once, and with every remainder size.
    n <- sample(1:60, 1); k <- c(1, 2, 3, 5, 7, 8, 11, 17)[trial %% 8 + 1]
    spread <- c(1, 10, 1e4, 0)[trial %% 4 + 1]
    x <- round(runif(n, 0, spread), 1); y <- round(runif(n, 0, spread), 1)
    s <- matrix(rnorm(n * k), n)
    s[sample(length(s), 3, replace = TRUE)] <- 0
    cutoff <- c(0.5, 2, 3.3)[trial %% 3 + 1]
    expect_identical(hac_e(x, y, s, cutoff), slow_hac_euclidean(x, y, s, cutoff))
  }
})

test_that("planar input outside the contract is refused with the argument named", {
  s <- matrix(1, 2, 1)
  expect_error(hac_e(c(0, 1), 0, s, 1), "`y` must have at least as many elements as `x` \\(2\\), not 1")
  expect_error(hac_e(c(0, 1), c(0, 1), matrix(1), 1), "`scores` must have a row for each of the 2 points, not 1")
  expect_error(hac_e(c(0, NA), c(0, 1), s, 1), "`x` must hold finite numbers only; element 2")
  expect_error(hac_e(c(0, 1), c(0, 1, Inf), s, 1), "`y` .* element 3 is not finite")
  for (bad in list(-1, Inf, NA_real_, NaN)) expect_error(hac_e(c(0, 1), c(0, 1), s, bad), "`cutoff` must be")
  # Longer y moves the grid but keeps the answer; extra score rows are ignored.
  expect_identical(hac_e(c(0, 1), c(0, 1, 50), matrix(1:3, 3), 2), hac_e(c(0, 1), c(0, 1), matrix(1:2), 2))
})

edge_case <- list(
  tab = list(from = c(1L, 2L, 1L, 2L), to = c(1L, 2L, 2L, 1L), dist = c(0, 0, 10, 10)),
  pts = list(from = c(1L, 1L), to = c(2L, 2L), pos_from = c(2, 5), pos_to = c(8, 5), access = c(0, 0))
)

test_that("network worked cases hold exactly", {
  s <- matrix(c(1, 2))
  p <- edge_case$pts; tab <- edge_case$tab
  # Through the nodes 7 apart, along the edge 3: weight 0.5; 1 + 4 + 2 * 0.5 * 2 = 7.
  expect_identical(hac_n(p, tab, 2L, s, 6), matrix(7))
  # The second point given on the reversed edge: no shortcut, distance 7.
  rev <- p; rev$from[2] <- 2L; rev$to[2] <- 1L
  expect_identical(hac_n(rev, tab, 2L, s, 6), matrix(5))
  # Access distances that reach the cutoff remove the pair, not the point itself.
  acc <- p; acc$access <- c(3, 3)
  expect_identical(hac_n(acc, tab, 2L, s, 6), matrix(5))
  # Points on edges sharing node 3, each 1 from it, with a (3, 3, 0) row.
  shared <- list(from = c(1L, 3L), to = c(3L, 2L), pos_from = c(4, 1), pos_to = c(1, 4), access = c(0.5, 0.25))
  q <- hac_n(shared, list(from = 3L, to = 3L, dist = 0), 3L, s, 10)
  expect_identical(q, matrix(1 + 2 * 2 * (1 - 2.75 / 10) + 4))
  # Empty table: nothing reached, not even the point itself; cutoff 0 gives zeros.
  expect_identical(hac_n(p, list(from = integer(), to = integer(), dist = numeric()), 2L, s, 6), matrix(0))
  expect_identical(hac_n(p, tab, 2L, s, 0), matrix(0))
  # n = 0 and k = 0.
  none <- list(from = integer(), to = integer(), pos_from = numeric(), pos_to = numeric(), access = numeric())
  expect_identical(hac_n(none, tab, 2L, matrix(0, 0, 2), 1), matrix(0, 2, 2))
  expect_identical(hac_n(p, tab, 2L, matrix(0, 2, 0), 6), matrix(0, 0, 0))
})

test_that("network input outside the contract is refused with the argument named", {
  p <- edge_case$pts; tab <- edge_case$tab; s <- matrix(c(1, 2))
  with_pt <- function(field, value) { p[[field]] <- value; hac_n(p, tab, 2L, s, 6) }
  with_tab <- function(field, value) { tab[[field]] <- value; hac_n(p, tab, 2L, s, 6) }
  expect_error(with_pt("from", c(1L, 3L)), "`pt_from` must hold ids in \\[1, 2\\]; element 2 is 3")
  expect_error(with_pt("to", c(NA, 2L)), "`pt_to` .* element 1 is NA")
  expect_error(with_tab("from", c(0L, 2L, 1L, 2L)), "`pair_from` .* element 1 is 0")
  expect_error(with_tab("to", c(1L, 2L, 1L, -2L)), "`pair_to` .* element 4 is -2")
  expect_error(with_pt("pos_to", 8), "`pt_pos_to` must have at least as many elements as `pt_from` \\(2\\), not 1")
  expect_error(with_pt("access", 0), "`pt_access` must have at least")
  expect_error(with_tab("dist", c(0, 0, 10)), "`pair_dist` must have at least as many elements as `pair_from` \\(4\\)")
  expect_error(with_tab("to", 1:2), "`pair_to` must have at least")
  expect_error(with_pt("pos_from", c(2, NaN)), "`pt_pos_from` must hold finite numbers only; element 2")
  expect_error(with_pt("access", c(Inf, 0)), "`pt_access` must hold finite")
  expect_error(with_tab("dist", c(0, 0, NA, 10)), "`pair_dist` must hold finite")
  expect_error(hac_n(p, tab, 2L, matrix(1), 6), "`scores` must have a row for each of the 2 points")
  expect_error(hac_n(p, tab, -1L, s, 6), "`n_nodes` must be a non-negative count, not -1")
  expect_error(hac_n(p, tab, 2L, s, -6), "`cutoff` must be")
})

test_that("network results agree bit for bit with a dense computation", {
  set.seed(11)
  for (trial in 1:20) {
    n_nodes <- sample(1:6, 1); n <- sample(0:15, 1); k <- c(1, 2, 3, 5)[trial %% 4 + 1]
    ends <- matrix(sample(n_nodes, 2 * n, replace = TRUE), ncol = 2)
    len <- sample(1:4, n, replace = TRUE)
    pos <- round(runif(n) * len, 1)
    p <- list(from = ends[, 1], to = ends[, 2], pos_from = pos, pos_to = len - pos,
              access = round(runif(n, 0, 0.5), 2))
    m <- sample(0:25, 1)  # a random table: not symmetric, with duplicate rows
    tab <- list(from = sample(n_nodes, m, replace = TRUE), to = sample(n_nodes, m, replace = TRUE),
                dist = sample(0:3, m, replace = TRUE) + 0)
    s <- matrix(round(rnorm(n * k), 2), n)
    cutoff <- c(1.5, 4, 7)[trial %% 3 + 1]
    expect_identical(hac_n(p, tab, n_nodes, s, cutoff), slow_hac_network(p, tab, s, cutoff))
  }
})

# A side x side street grid with random lengths, in compressed form, and n
# points on random edges (some on end nodes, some twins).
grid_with_points <- function(side, n) {
  n_nodes <- side * side
  id <- matrix(seq_len(n_nodes), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  len <- runif(length(from), 0.5, 1.5)
  arc_from <- c(from, to) - 1L
  o <- order(arc_from)
  e <- sample(c(1:5, sample(length(from), n - 5, replace = TRUE)))
  pos <- runif(n) * len[e]
  pos[1:10] <- 0
  e[11:20] <- e[1:10]
  list(n_nodes = n_nodes, from = from, to = to, len = len,
       offset = c(0L, cumsum(tabulate(arc_from + 1L, n_nodes))),
       node = (c(to, from) - 1L)[o], weight = c(len, len)[o],
       e = e, pos = pos, access = runif(n, 0, 0.2))
}

# The edge-grouped routine's matrices without their pair counts.
# Each point is its own place unless `place` says otherwise.
hac_edges <- function(g, group, s, cutoffs, threads = 1L, kernel = 1L, place = seq_along(g$e)) {
  lapply(call_routine("hac_network_edges", g$offset, g$node, g$weight, g$from, g$to, g$e, g$pos,
                      g$len[g$e] - g$pos, g$access, place, group, s, cutoffs, kernel, threads),
         function(m) matrix(m, nrow(m), ncol(m)))
}

# The per-point routine on the rows `rows`, from a table of all node pairs.
hac_points <- function(g, rows, s, cutoff) {
  pairs <- call_routine("dijkstra_pairs", g$offset, g$node, g$weight, g$n_nodes,
                        seq_len(g$n_nodes) - 1L, seq_len(g$n_nodes) - 1L, g$n_nodes, cutoff)
  e <- g$e[rows]
  p <- list(from = g$from[e], to = g$to[e], pos_from = g$pos[rows],
            pos_to = g$len[e] - g$pos[rows], access = g$access[rows])
  hac_n(p, list(from = pairs$i, to = pairs$node, dist = pairs$dist), g$n_nodes,
        s[rows, , drop = FALSE], cutoff)
}

expect_close <- function(new, old) expect_lt(max(abs(new - old)) / max(abs(old)), 1e-12)

test_that("the edge-grouped network routine agrees with the per-point one", {
  set.seed(12)
  g <- grid_with_points(6, 120)
  s <- matrix(rnorm(120 * 3), 120)
  cutoffs <- c(2.5, 0.7, 6)
  all_rows <- seq_len(120)
  new <- hac_edges(g, rep(1L, 120), s, cutoffs)
  for (c in seq_along(cutoffs)) expect_close(new[[c]], hac_points(g, all_rows, s, cutoffs[c]))
  # Long access roads: searches stop well short of the cutoff.
  far <- g
  far$access <- g$access * 8
  new <- hac_edges(far, rep(1L, 120), s, cutoffs)
  for (c in seq_along(cutoffs)) expect_close(new[[c]], hac_points(far, all_rows, s, cutoffs[c]))
  # Pairs count within a group only: the sum of the groups' own sums.
  group <- sample(c(-4L, 7L, 2L), 120, replace = TRUE)
  new <- hac_edges(g, group, s, cutoffs)
  for (c in seq_along(cutoffs)) {
    old <- Reduce(`+`, lapply(split(all_rows, group), hac_points, g = g, s = s,
                              cutoff = cutoffs[c]))
    expect_close(new[[c]], old)
  }
  expect_identical(hac_edges(g, group, s, numeric()), list())
  expect_identical(hac_edges(g, group, s[, 0], 1), list(matrix(0, 0, 0)))
  expect_error(call_routine("hac_network_edges", c(0L, 0L, 0L), integer(), numeric(), 1L, 2L, 2L,
                            0, 1, 0, 1L, 1L, matrix(1), 1, 1L, 1L),
               "`pt_edge` must hold ids in \\[1, 1\\]; element 1 is 2")
  expect_error(call_routine("hac_network_edges", c(0L, 1L), 0L, -1, 1L, 1L, 1L, 0, 0, 0, 1L, 1L,
                            matrix(1), 1, 1L, 1L),
               "`adj_weight` must hold finite non-negative lengths; arc 1 has -1")
  expect_error(hac_edges(g, rep(1L, 120), s, c(1, 0)),
               "`cutoffs` must hold positive finite numbers; element 2 is 0")
})

test_that("distances stay the shortest where arcs differ in length by orders of magnitude", {
  set.seed(21)
  g <- grid_with_points(7, 150)
  # Arcs of length zero up to thousands of times the shortest: nodes one
  # short arc apart are reached at nearly the same distance, some of them
  # first by a longer route.
  g$len <- sample(c(0, 1e-3, 0.01, 0.3, 1, 2.5), length(g$from), replace = TRUE)
  arc_from <- c(g$from, g$to) - 1L
  g$weight <- c(g$len, g$len)[order(arc_from)]
  g$pos <- runif(150) * g$len[g$e]
  g$pos[1:10] <- 0
  s <- matrix(rnorm(150 * 2), 150)
  cutoffs <- c(0.05, 1.2, 40)
  new <- hac_edges(g, rep(1L, 150), s, cutoffs)
  for (c in seq_along(cutoffs)) expect_close(new[[c]], hac_points(g, seq_len(150), s, cutoffs[c]))
  expect_identical(hac_edges(g, rep(1L, 150), s, cutoffs, threads = 2L), new)
  # A cutoff far beyond the network (every node in one search, buckets far
  # wider than the arcs), and lengths in the subnormal range (buckets a few
  # subnormals wide).
  expect_close(hac_edges(g, rep(1L, 150), s, 1e300)[[1]], hac_points(g, seq_len(150), s, 1e300))
  tiny <- g
  for (v in c("len", "weight", "pos", "access")) tiny[[v]] <- g[[v]] * 2^-1060
  expect_close(hac_edges(tiny, rep(1L, 150), s, 2.5 * 2^-1060)[[1]],
               hac_points(tiny, seq_len(150), s, 2.5 * 2^-1060))
})

test_that("a hub whose routes cannot weigh pairs no edges through it", {
  set.seed(15)
  # A star of 40 spokes of length 100, points near the outer ends: at
  # cutoff 10 no route through the hub counts, at 250 every one does.
  m <- 40
  g <- list(n_nodes = m + 1L, from = rep(1L, m), to = seq_len(m) + 1L, len = rep(100, m),
            offset = c(0L, m, m + seq_len(m)), node = c(seq_len(m), rep(0L, m)),
            weight = rep(100, 2 * m), e = rep(seq_len(m), 2),
            pos = c(runif(m, 93, 97), runif(m, 93, 97)), access = runif(2 * m, 0, 3))
  s <- matrix(rnorm(4 * m), 2 * m)
  for (cutoff in c(10, 250)) {
    expect_close(hac_edges(g, rep(1L, 2 * m), s, cutoff)[[1]],
                 hac_points(g, seq_len(2 * m), s, cutoff))
  }
})

test_that("the edge-grouped network routine gives one answer for every thread count", {
  set.seed(14)
  # Enough edges for several blocks of work, with twins of 4000 points at
  # their places, so that the sums inside places are split over blocks too.
  # Twins lie 0 apart; the per-point routine agrees when they sit on the road.
  g <- grid_with_points(80, 30000)
  twin <- seq_len(4000)
  g$access[twin] <- 0
  for (v in c("e", "pos", "access")) g[[v]] <- c(g[[v]], g[[v]][twin])
  n <- length(g$e)
  place <- c(seq_len(30000), twin)
  s <- matrix(rnorm(n * 2), n)
  group <- sample(1:2, 30000, replace = TRUE)
  group <- c(group, group[twin])
  one <- hac_edges(g, group, s, c(1.2, 2), 1L, place = place)
  expect_identical(hac_edges(g, group, s, c(1.2, 2), 2L, place = place), one)
  expect_identical(hac_edges(g, group, s, c(1.2, 2), 3L, place = place), one)
  old <- Reduce(`+`, lapply(split(seq_len(n), group), hac_points, g = g, s = s, cutoff = 2))
  expect_close(one[[2]], old)
})

test_that("a crowded cell far from an outlier keeps the scan's sums exactly", {
  set.seed(13)
  # 600 points in the unit square plus outliers 1e6 away: the cell cap
  # puts the whole cluster in one cell, hundreds of cutoffs wide.
  x <- c(runif(600), 1e6, 0.5 + 1e-7, 1e6 - 1e-4)
  y <- c(runif(600), 1e6, 0.5, 1e6)
  x[1:40] <- x[41:80] + runif(40, -0.01, 0.01)
  s <- matrix(rnorm(length(x) * 3), length(x))
  for (cutoff in c(0.02, 0.003, 1e-4)) {
    expect_identical(hac_e(x, y, s, cutoff), slow_hac_euclidean(x, y, s, cutoff))
  }
})

# A network given by its edges, in compressed form, with points on it.
edge_network <- function(from, to, len, e, pos, access) {
  n_nodes <- max(c(from, to))
  arc_from <- c(from, to) - 1L
  o <- order(arc_from)
  list(n_nodes = n_nodes, from = from, to = to, len = len,
       offset = c(0L, cumsum(tabulate(arc_from + 1L, n_nodes))),
       node = (c(to, from) - 1L)[o], weight = c(len, len)[o], e = e, pos = pos, access = access)
}

test_that("a pair joined through a node without observations and with a long dead end weighs", {
  # Two observations 32 apart: 1 + 10 along their edges, and 5 + 5 through
  # node 3, whose other road is a dead end of 500. A search may stop at a
  # node only when nothing is left within reach beyond it: through node 3
  # the nearest observation is one short road on.
  g <- edge_network(c(1L, 2L, 3L, 4L, 3L), c(2L, 3L, 4L, 5L, 6L), c(100, 5, 5, 100, 500),
                    c(1L, 4L), c(90, 10), c(1, 1))
  s <- matrix(c(1, 2, -3, 4), 2)
  for (cutoff in c(40, 33)) {
    w <- 1 - 32 / cutoff
    hand <- crossprod(s) + w * (tcrossprod(s[1, ], s[2, ]) + tcrossprod(s[2, ], s[1, ]))
    new <- hac_edges(g, c(1L, 1L), s, cutoff)[[1]]
    expect_close(new, hand)
    expect_close(new, hac_points(g, 1:2, s, cutoff))
  }
  expect_equal(hac_edges(g, c(1L, 1L), s, 31.9)[[1]], crossprod(s))
})

test_that("busy edges and hubs weigh the same pairs as the per-point routine", {
  set.seed(62)
  # 600 points in two periods on one long edge closed by a short loop, so
  # that pairs are joined along the edge and around the loop.
  m <- 600
  busy <- edge_network(c(1L, 2L, 3L), c(2L, 3L, 1L), c(50, 3, 3), rep(1L, m),
                       c(runif(m - 10, 0, 50), rep(25, 10)), runif(m, 0, 0.3))
  # A hub of 300 spokes with a point at the hub: most spokes' points are
  # beyond any cutoff from it, a few are near it.
  spokes <- 300
  hub <- edge_network(rep(1L, spokes), seq_len(spokes) + 1L, rep(1, spokes),
                      c(1L, seq_len(spokes)), c(0, runif(spokes, 0.5, 1)), rep(0, spokes + 1))
  hub$pos[2:6] <- 0.05
  # Two edges, the points of one far from the road: some of their pairs lie
  # beyond the largest cutoff (8) on access distances alone, others just
  # within it.
  far <- edge_network(c(1L, 2L), c(2L, 3L), c(10, 10), rep(1:2, each = m / 2),
                      runif(m, 0, 10), c(runif(m / 4, 3.5, 4.2), runif(m / 4, 4.5, 6),
                                         runif(m / 2, 0, 1)))
  for (g in list(busy, hub, far)) {
    n <- length(g$e)
    group <- sample(1:2, n, replace = TRUE)
    s <- matrix(rnorm(2 * n), n)
    cutoffs <- c(0.4, 1.5, 8)
    new <- hac_edges(g, group, s, cutoffs)
    for (c in seq_along(cutoffs)) {
      old <- Reduce(`+`, lapply(split(seq_len(n), group), hac_points, g = g, s = s,
                                cutoff = cutoffs[c]))
      expect_close(new[[c]], old)
    }
    expect_identical(hac_edges(g, group, s, cutoffs, threads = 2L), new)
  }
})
