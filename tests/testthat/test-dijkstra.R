run <- function(name, g, ...) call_routine(name, g$offset, g$node, g$weight, g$n, ...)

# Arcs as a table (0-based nodes): A = 0, B = 1, ...
arcs <- function(...) {
  a <- matrix(c(...), ncol = 3, byrow = TRUE)
  a
}
graph_of <- function(a, n) csr(as.integer(a[, 1]), as.integer(a[, 2]), a[, 3], n)

test_that("distance matrix folds every reached node into its target", {
  # 0 -2-> 1 -3-> 2 -1-> 3, 0 -10-> 3; node 4 isolated.
  g <- graph_of(arcs(0, 1, 2, 1, 2, 3, 2, 3, 1, 0, 3, 10), 5L)
  ident <- function(src, cutoff) run("dijkstra_distances", g, src, 0:4, 5L, cutoff)
  expect_identical(ident(0L, Inf)[1, ], c(0, 2, 5, 6, Inf))
  # A node exactly at the cutoff counts; just beyond it is never reached.
  expect_identical(ident(0L, 5)[1, ], c(0, 2, 5, Inf, Inf))
  # The source itself counts even under a negative cutoff; NaN bounds nothing.
  expect_identical(ident(0L, -1)[1, ], c(0, Inf, Inf, Inf, Inf))
  expect_identical(ident(0L, NaN), ident(0L, Inf))
  # Repeated sources give repeated rows; no sources give no rows.
  expect_identical(ident(c(1L, 1L), Inf), rbind(c(Inf, 0, 3, 4, Inf), c(Inf, 0, 3, 4, Inf)))
  expect_identical(dim(ident(integer(), Inf)), c(0L, 5L))
  # Groups: a target is the nearest of its nodes; an empty target stays Inf.
  grouped <- run("dijkstra_distances", g, 0L, c(1L, 0L, 1L, 0L, 2L), 4L, Inf)
  expect_identical(grouped, matrix(c(2, 0, Inf, Inf), 1))
})

test_that("NaN and infinite arc lengths are never used", {
  g <- graph_of(arcs(0, 1, NaN, 0, 2, Inf, 1, 2, 1), 3L)
  expect_identical(run("dijkstra_distances", g, 0L, 0:2, 3L, Inf), matrix(c(0, Inf, Inf), 1))
  expect_identical(run("dijkstra_pairs", g, 0L, 0:2, 3L, Inf),
                   list(i = 1L, node = 1L, dist = 0))
})

test_that("nearest source: ties go to the earlier source, then the smaller node", {
  # Sources at 0 and 4 (listed 4 first); node 2 is 2 from both.
  g <- graph_of(arcs(0, 1, 1, 1, 2, 1, 4, 3, 1, 3, 2, 1, 5, 6, 1), 7L)
  res <- run("dijkstra_nearest", g, c(4L, 0L), 0:6, 7L)
  expect_identical(res$dist, c(0, 1, 2, 1, 0, Inf, Inf))
  expect_identical(res$src, c(2L, 2L, 1L, 1L, 1L, 0L, 0L))
  # Target {1, 3}: both at distance 1, node 1 (smaller id) gives source 2.
  res <- run("dijkstra_nearest", g, c(4L, 0L), c(0L, 1L, 2L, 1L, 3L, 4L, 4L), 5L)
  expect_identical(res$src, c(2L, 2L, 1L, 1L, 0L))
  expect_identical(res$dist, c(0, 1, 2, 0, Inf))
  # A repeated source belongs to its first listing; no sources reach nothing.
  expect_identical(run("dijkstra_nearest", g, c(0L, 0L), 0:6, 7L)$src[1:3], c(1L, 1L, 1L))
  expect_identical(run("dijkstra_nearest", g, integer(), 0:6, 7L),
                   list(dist = rep(Inf, 7), src = rep(0L, 7)))
  empty <- list(offset = 0L, node = integer(), weight = numeric(), n = 0L)
  expect_identical(run("dijkstra_nearest", empty, integer(), integer(), 0L),
                   list(dist = numeric(), src = integer()))
})

test_that("zero-length arcs: a node settled early keeps its label", {
  # Seeds 0 (label 1) and 1 (label 2); arc 1 -0-> 2 settles node 2 with
  # label 2 before the equally short path 0 -0-> 3 -0-> 2 is scanned.
  g <- graph_of(arcs(1, 2, 0, 0, 3, 0, 3, 2, 0), 4L)
  res <- run("dijkstra_nearest", g, c(0L, 1L), 0:3, 4L)
  slow <- slow_search(g, c(0L, 1L), 1:2, Inf)
  expect_identical(res$src, slow$label)
  expect_identical(res$src, c(1L, 2L, 2L, 1L))
})

test_that("pairs are strictly below the cutoff, in ascending target order", {
  g <- graph_of(arcs(0, 1, 2, 1, 2, 3, 2, 3, 1, 0, 3, 10), 4L)
  expect_identical(run("dijkstra_pairs", g, 0L, 0:3, 4L, 5),
                   list(i = c(1L, 1L), node = c(1L, 2L), dist = c(0, 2)))
  expect_identical(run("dijkstra_pairs", g, 0L, 0:3, 4L, 5.5)$node, 1:3)
  # Targets hit out of order come back sorted; repeated sources repeat blocks.
  res <- run("dijkstra_pairs", g, c(0L, 0L), c(5L, 1L, 3L, 0L), 6L, Inf)
  expect_identical(res$i, rep(1:2, each = 4))
  expect_identical(res$node, rep(c(1L, 2L, 4L, 6L), 2))
  expect_identical(res$dist, rep(c(6, 2, 5, 0), 2))
  none <- list(i = integer(), node = integer(), dist = numeric())
  expect_identical(run("dijkstra_pairs", g, 0L, 0:3, 4L, 0), none)
  expect_identical(run("dijkstra_pairs", g, 0L, 0:3, 4L, NaN), none)
  expect_identical(run("dijkstra_pairs", g, integer(), 0:3, 4L, 1), none)
})

test_that("invalid graphs, sources and target maps are refused before searching", {
  g <- graph_of(arcs(0, 1, 1, 1, 2, 1), 3L)
  bad <- function(..., offset = g$offset, node = g$node, weight = g$weight, n = g$n,
                  sources = 0L, target = 0:2, n_targets = 3L) {
    call_routine("dijkstra_distances", offset, node, weight, n, sources, target,
                 n_targets, Inf)
  }
  expect_error(bad(offset = g$offset[1:3]), "`adj_offset` must have `n_nodes` \\+ 1 \\(4\\)")
  expect_error(bad(offset = c(0L, 1L, 3L, 3L)), "`adj_offset` gives node 1 the arcs \\[1, 3\\)")
  expect_error(bad(offset = c(-1L, 1L, 2L, 2L)), "node 0 the arcs \\[-1, 1\\)")
  expect_error(bad(offset = c(NA, 1L, 2L, 2L)), "node 0 the arcs")
  expect_error(bad(weight = 1), "outside the 1 arcs")
  expect_error(bad(node = c(1L, 3L)), "`adj_node` .* arc 1 has head 3")
  expect_error(bad(node = c(NA, 1L)), "arc 0 has head NA")
  expect_error(bad(sources = 3L), "`sources` must hold ids in \\[0, 2\\]; element 1 is 3")
  expect_error(bad(sources = c(0L, NA)), "element 2 is NA")
  expect_error(bad(target = 0:1), "`node_target` must have at least .* \\(3\\), not 2")
  expect_error(bad(target = c(0L, 3L, 1L)), "`node_target` .* element 2 is 3")
  expect_error(bad(target = c(0L, -1L, 1L)), "element 2 is -1")
  # Empty and decreasing ranges are nodes without arcs; unread arcs may hold anything.
  ok <- bad(offset = c(0L, 1L, 0L, 0L, 99L), node = c(1L, -7L), weight = c(1, NaN))
  expect_identical(ok, matrix(c(0, 1, Inf), 1))
  # Extra target entries are ignored; negative counts fail as R or the vector allocator say.
  expect_identical(bad(target = c(0:2, 99L)), matrix(c(0, 1, 2), 1))
  expect_error(bad(n = -1L), "cannot create std::vector larger than max_size()",
               class = "std::length_error")
  expect_error(bad(n_targets = -1L))
  expect_error(call_routine("dijkstra_pairs", g$offset, g$node, g$weight, 3L, 0L, 0:2, -1L, 1),
               class = "std::length_error")
  expect_error(call_routine("dijkstra_nearest", g$offset, g$node, g$weight, 3L, 0L, 0:2, -1L))
})

test_that("random directed networks agree bit for bit with a slow search", {
  set.seed(7)
  for (trial in 1:25) {
    n <- sample(1:30, 1)
    g <- random_network(n, sample(0:80, 1), integer_weights = trial %% 3 != 0)
    # Negative arcs take the comparison heap; lengths of every magnitude,
    # subnormal ones included, spread over all the radix heap's buckets.
    if (trial %% 5 == 0) g$weight[seq_along(g$weight) %% 3 == 0] <- -1
    if (trial %% 5 == 1) g$weight <- sample(c(0, 5e-324, 10^runif(length(g$weight), -300, 300)),
                                            length(g$weight), replace = TRUE)
    src <- sample(n, sample(0:5, 1), replace = TRUE) - 1L
    n_targets <- sample(1:n, 1)
    target <- sample(n_targets, n, replace = TRUE) - 1L
    cutoff <- c(Inf, 3, 5.5, runif(1, 0, 4))[trial %% 4 + 1]

    searches <- lapply(src, function(s) slow_search(g, s, 0L, cutoff))
    dm <- matrix(Inf, length(src), n_targets)
    pairs <- list(i = integer(), node = integer(), dist = numeric())
    for (i in seq_along(src)) {
      d <- searches[[i]]$dist
      for (v in searches[[i]]$touched + 1L) {
        dm[i, target[v] + 1L] <- min(dm[i, target[v] + 1L], d[v])
      }
      below <- which(d < cutoff)
      best <- tapply(d[below], target[below], min)
      pairs$i <- c(pairs$i, rep(i, length(best)))
      pairs$node <- c(pairs$node, as.integer(names(best)) + 1L)
      pairs$dist <- c(pairs$dist, as.vector(best))
    }
    expect_identical(run("dijkstra_distances", g, src, target, n_targets, cutoff), dm)
    expect_identical(run("dijkstra_pairs", g, src, target, n_targets, cutoff), pairs)

    all <- slow_search(g, src, seq_along(src), Inf)
    near <- list(dist = rep(Inf, n_targets), src = rep(0L, n_targets))
    for (v in seq_len(n)) {
      t <- target[v] + 1L
      if (all$dist[v] < near$dist[t]) {
        near$dist[t] <- all$dist[v]
        near$src[t] <- all$label[v]
      }
    }
    expect_identical(run("dijkstra_nearest", g, src, target, n_targets), near)
  }
})

test_that("a larger network with many equal distances matches the slow search", {
  set.seed(77)
  # Small integer lengths make many ties, which the queue must break by node id.
  g <- random_network(300, 1500)
  src <- sample(300, 4) - 1L
  slow <- lapply(src, function(s) slow_search(g, s, 0L, Inf))
  expected <- do.call(rbind, lapply(slow, `[[`, "dist"))
  expect_identical(run("dijkstra_distances", g, src, 0:299, 300L, Inf), expected)
  all <- slow_search(g, src, seq_along(src), Inf)
  near <- run("dijkstra_nearest", g, src, 0:299, 300L)
  expect_identical(near$dist, all$dist)
  expect_identical(near$src, ifelse(all$label < 0, 0L, all$label))
})

test_that("character node ids are ordered the same in every locale", {
  edges <- data.frame(from = c("a", "B"), to = c("c", "a"), weight = c(1, 2))
  expect_identical(network_from_edges(edges)$nodes, c("B", "a", "c"))
  # A fresh R under an English collation, which puts "a" before "B".
  skip_if_not(capabilities("ICU"))
  code <- paste0(
    ".libPaths(", deparse1(.libPaths()), "); ",
    "e <- data.frame(from = c('a', 'B'), to = c('c', 'a'), weight = c(1, 2)); ",
    "cat(sort(c('B', 'a')), '|', quorlan::network_from_edges(e)$nodes)")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = c("LC_ALL=C.UTF-8", "R_ICU_LOCALE=en_US"))
  skip_if_not(isTRUE(startsWith(out, "a B")), "no English collation here")
  expect_identical(out, "a B | B a c")
})

test_that("sources searched on threads give the one-thread rows and pairs", {
  set.seed(21)
  for (integer_weights in c(TRUE, FALSE)) {
    g <- random_network(300, 1200, integer_weights)
    # A negative arc no search can follow from the sources keeps the radix
    # queue off for the whole graph.
    if (!integer_weights) g$weight[1] <- -1
    src <- sample.int(300, 70, replace = TRUE) - 1L
    target <- sample.int(40, 300, replace = TRUE) - 1L
    for (cutoff in c(2, Inf)) {
      d <- call_routine("dijkstra_distances", g$offset, g$node, g$weight, g$n, src, target, 40L, cutoff)
      p <- call_routine("dijkstra_pairs", g$offset, g$node, g$weight, g$n, src, target, 40L, cutoff)
      for (threads in c(1L, 3L)) {
        expect_identical(call_routine("distance_rows", g$offset, g$node, g$weight, g$n, src, target,
                                      40L, cutoff, threads), d)
        expect_identical(call_routine("pair_rows", g$offset, g$node, g$weight, g$n, src, target,
                                      40L, cutoff, threads), p)
      }
    }
  }
})
