# The site grid behind the planar and great-circle sums: sites and site
# groups, lanes, slices, outliers, clusters and crowded cubes, each against a
# dense sum or the same sums on other thread counts and lane widths.

test_that("sites and site groups stay whole across the blocks points are formed in", {
  set.seed(5)
  # Many more points than one block of the preparation, at few locations:
  # blocks begin inside sites and inside their site groups. The pairs at
  # one place (each point with itself included) are the squares of the
  # counts of its periods.
  n <- 60000
  at <- sample(2500, n, replace = TRUE)
  place_lon <- runif(2500, -30, 30)
  place_lat <- runif(2500, -20, 20)
  lon <- place_lon[at]
  lat <- place_lat[at]
  group <- sample(1:2, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  sums <- lapply(1:2, function(threads) {
    r <- quorlan:::cpp_hac_sphere(lon, lat, group, s, 300, 1L, threads, integer(), 0L)[[1]]
    expect_identical(attr(r, "pairs") - attr(r, "distinct_pairs"), sum(table(at, group)^2))
    r
  })
  expect_identical(sums[[2]], sums[[1]])
  # The same sums from the scores summed per place and period and the
  # Bartlett weights of every two places.
  w <- pmax(1 - haversine(place_lon, place_lat) / 300, 0)
  dense <- Reduce(`+`, lapply(1:2, function(g) {
    in_g <- group == g
    per_place <- rowsum(s[in_g, ], at[in_g])
    summed <- matrix(0, 2500, 2)
    summed[as.integer(rownames(per_place)), ] <- per_place
    crossprod(summed, w %*% summed)
  }))
  expect_lt(max(abs(unname(sums[[1]][, ]) - unname(dense))) / max(abs(dense)), 1e-12)
  # Every point at its own place: the pairs at distinct places are those
  # the haversine distances put within the cutoff.
  m <- 1500
  lon <- runif(m, -30, 30)
  lat <- runif(m, -20, 20)
  r <- quorlan:::cpp_hac_sphere(lon, lat, rep(1L, m), s[1:m, ], 300, 1L, 2L, integer(), 0L)[[1]]
  d <- haversine(lon, lat)
  expect_identical(attr(r, "distinct_pairs"), as.numeric(sum(d < 300) - m))
  expect_identical(attr(r, "pairs") - attr(r, "distinct_pairs"), as.numeric(m))
})

test_that("four lanes at a time give the sums of two lanes at a time", {
  # Where the processor has AVX2, candidates are tested and weighed, score
  # products folded and the robust meat's columns multiplied four at a
  # time; QUORLAN_LANES=2 keeps two. Cubes of one to a few sites leave
  # every remainder of four, and cutoffs beyond the weights' series range
  # mix candidates on the series with those off it.
  sums <- quote({
    set.seed(33)
    n <- 6000
    lon <- c(runif(n / 2, -10, 10), runif(n / 2, 170, 190) %% 360 - 180)
    lat <- c(runif(n / 2, 40, 50), runif(n / 2, -89, 89))
    at <- c(seq_len(n - 600), sample(n - 600, 600, replace = TRUE))
    lon <- lon[at]
    lat <- lat[at]
    group <- sample(1:2, n, replace = TRUE)
    s <- matrix(rnorm(3 * n), n)
    wide <- matrix(rnorm(14 * n), n)
    wide[sample(length(wide), length(wide) %/% 4)] <- 0
    q <- asNamespace("quorlan")
    c(lapply(c(15, 90, 400, 2500), function(h) {
      lapply(1:5, function(kernel) q$cpp_hac_sphere(lon, lat, group, s, h, kernel, 2L, integer(), 0L)[[1]])
    }),
    lapply(1:2, function(kernel) q$cpp_hac_plane(lon, lat, group, s, 0.7, kernel, 2L, integer(), 0L)[[1]]),
    list(q$cpp_hac_plane(lon, lat, group, wide, 0.7, 1L, 2L, integer(), 0L)[[1]],
         q$cpp_score_crossprod(wide[-1, ], 2L)),
    list(q$cpp_residual_bins_sphere(lon, lat, group, s[, 1], c(20, 80, 300), 2L),
         q$cpp_residual_bins_plane(lon, lat, group, s[, 1], c(0.1, 0.5, 2), 2L)))
  })
  code <- paste0(".libPaths(", deparse1(.libPaths()), "); saveRDS(",
                 paste(deparse(sums), collapse = "\n"), ", commandArgs(TRUE)[1])")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, out),
                    env = "QUORLAN_LANES=2")
  expect_identical(status, 0L)
  expect_identical(eval(sums), readRDS(out))
})

test_that("every column of a wide score matrix is weighed, on the sphere and in the plane", {
  # Score columns are summed several at a time, and their outer products
  # folded in tiles of rows and columns: one to fourteen columns take each
  # path and each ragged edge of a tile, and zero scores skip their rows.
  # Shared locations with one period make sites of several points; with
  # three periods, sites whose periods agree pair site group to site group
  # and the others by their periods.
  set.seed(27)
  n <- 400
  at <- sample(150, n, replace = TRUE)
  lon <- runif(150, 5, 8)[at]
  lat <- runif(150, 45, 47)[at]
  periods <- list(rep(1L, n), sample(1:3, n, replace = TRUE))
  on_sphere <- pmax(1 - haversine(lon, lat) / 120, 0)
  in_plane <- pmax(1 - as.matrix(dist(cbind(lon, lat))) / 0.8, 0)
  for (k in c(1, 2, 6, 9, 11, 14)) {
    s <- matrix(rnorm(n * k), n)
    s[sample(n * k, n * k %/% 4)] <- 0
    for (group in periods) {
      same <- outer(group, group, "==")
      sphere <- quorlan:::cpp_hac_sphere(lon, lat, group, s, 120, 1L, 1L, integer(), 0L)[[1]]
      ref <- crossprod(s, (on_sphere * same) %*% s)
      expect_lt(max(abs(sphere - ref)) / max(abs(ref)), 1e-12)
      plane <- quorlan:::cpp_hac_plane(lon, lat, group, s, 0.8, 1L, 1L, integer(), 0L)[[1]]
      ref <- crossprod(s, (in_plane * same) %*% s)
      expect_lt(max(abs(plane - ref)) / max(abs(ref)), 1e-12)
    }
  }
})

test_that("large inputs are sorted in slices on several threads into the same grid", {
  # Enough points for the preparation to sort in slices and merge them;
  # shared locations and periods make ties that only the input order breaks.
  set.seed(24)
  n <- 140000
  at <- sample(50000, n, replace = TRUE)
  x <- round(runif(50000, 0, 300), 1)[at]
  y <- round(runif(50000, 0, 300), 1)[at]
  group <- sample(1:3, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::cpp_hac_plane(x, y, group, s, 0.5, 1L, 1L, integer(), 0L)[[1]]
  for (threads in unique(test_threads(2:3))) {
    expect_identical(quorlan:::cpp_hac_plane(x, y, group, s, 0.5, 1L, threads, integer(), 0L)[[1]], one)
  }
})

test_that("observations at shared sites sum their scores once, with the same answer", {
  set.seed(55)
  # 600 observations at 12 sites, over three periods; planar and lon/lat.
  site <- sample(12, 600, replace = TRUE)
  sx <- runif(12, 0, 20)
  sy <- runif(12, 0, 20)
  d <- data.frame(x = sx[site], y = sy[site], lon = 5 + sx[site] / 10, lat = 45 + sy[site] / 10,
                  period = sample(2001:2003, 600, replace = TRUE), z = rnorm(600))
  d$w <- d$z + site / 10 + rnorm(600)
  fit <- lm(w ~ z, data = d)
  same <- outer(d$period, d$period, "==")
  for (case in list(list(d[c("x", "y")], as.matrix(dist(d[c("x", "y")])), 8),
                    list(d[c("lon", "lat")], haversine(d$lon, d$lat), 150))) {
    ref <- dense_conley(fit, ifelse(same, case[[2]], Inf), case[[3]])
    v <- vcovConley(fit, case[[1]], case[[3]], time = d$period)
    expect_equal(vcov_plain(fit, case[[1]], case[[3]], time = d$period), ref, tolerance = 1e-12)
    # Neighbours: the others within the cutoff in the same period.
    expect_equal(attr(v, "neighbours"), (sum(same & case[[2]] < case[[3]]) - 600) / 600)
  }
  # Along a network, too, two observations of one site are 0 apart, however
  # far the site lies from the road: even at a cutoff below twice its access
  # distance, its own pairs weigh fully.
  roads <- branching_roads()
  rx <- sx * 15
  ry <- sy * 12
  D <- dense_network_distances(roads, rx, ry)[site, site]
  access <- snap_to_lines(cbind(rx, ry), roads)$distance
  expect_true(all(D[outer(site, site, "==")] == 0))
  net <- network_from_lines(roads)
  p <- data.frame(x = rx[site], y = ry[site])
  for (h in c(40, 250)) {
    v <- vcovConley(fit, p, h, network = net, time = d$period)
    expect_equal(vcov_plain(fit, p, h, network = net, time = d$period),
                 dense_conley(fit, ifelse(same, D, Inf), h), tolerance = 1e-12)
    expect_equal(attr(v, "neighbours"), (sum(same & D < h) - 600) / 600)
  }
  expect_true(any(2 * access > 40))
})

test_that("planar sums are scale-free and the same for every thread count", {
  set.seed(58)
  n <- 20000
  x <- c(runif(n - 50, 0, 100), rep(3, 50))
  y <- c(runif(n - 50, 0, 100), rep(4, 50))
  group <- sample(1:3, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::cpp_hac_plane(x, y, group, s, 1.5, 1L, 1L, integer(), 0L)[[1]]
  expect_identical(quorlan:::cpp_hac_plane(x, y, group, s, 1.5, 1L, 2L, integer(), 0L)[[1]], one)
  expect_identical(quorlan:::cpp_hac_plane(x, y, group, s, 1.5, 1L, 3L, integer(), 0L)[[1]], one)
  # Powers of two scale every distance and the cutoff exactly, even where
  # squares would overflow or underflow.
  for (scale in c(2^-600, 2^530)) {
    expect_identical(quorlan:::cpp_hac_plane(x * scale, y * scale, group, s, 1.5 * scale, 1L, 2L, integer(), 0L)[[1]], one)
  }
  # The planar kernel agrees with the exact planar routine per period.
  exact <- Reduce(`+`, lapply(1:3, function(g) {
    i <- group == g
    call_routine("hac_euclidean", x[i], y[i], s[i, ], 1.5)
  }))
  expect_lt(max(abs(one - exact)) / max(abs(exact)), 1e-12)
})

test_that("a far outlier leaves the grid of the others as fine as their cutoff", {
  # An extent a million times wider than the grid's cubes can number, and
  # the rest crowded into one widened cube: the occupied cubes are numbered
  # alone, so the pairs and sums are exactly those of the cluster, the
  # outlier pairing with nothing.
  set.seed(72)
  n <- 1500
  x <- c(round(runif(n - 1, 0, 30)), 1e9)
  y <- c(round(runif(n - 1, 0, 30)), 5)
  s <- matrix(rnorm(2 * n), n)
  D <- as.matrix(dist(cbind(x, y)))
  W <- pmax(1 - D / 2, 0)
  one <- quorlan:::cpp_hac_plane(x, y, rep(1L, n), s, 2, 1L, 1L, integer(), 0L)[[1]]
  expect_lt(max(abs(one - crossprod(s, W %*% s))) / max(abs(one)), 1e-12)
  expect_identical(attr(one, "pairs"), as.numeric(sum(D <= 2)))
  expect_identical(quorlan:::cpp_hac_plane(x, y, rep(1L, n), s, 2, 1L, 2L, integer(), 0L)[[1]], one)
  # On the sphere: a 10 cm cutoff in a 1 m patch, one point across the globe.
  lon <- c(10 + runif(n - 1, 0, 1e-5), -170)
  lat <- c(50 + runif(n - 1, 0, 1e-5), -50)
  W <- pmax(1 - haversine(lon, lat) / 1e-4, 0)
  one <- quorlan:::cpp_hac_sphere(lon, lat, rep(1L, n), s, 1e-4, 1L, 1L, integer(), 0L)[[1]]
  expect_lt(max(abs(one - crossprod(s, W %*% s))) / max(abs(one)), 1e-9)
  expect_identical(attr(one, "pairs"), as.numeric(sum(W > 0)))
  expect_identical(quorlan:::cpp_hac_sphere(lon, lat, rep(1L, n), s, 1e-4, 1L, 2L, integer(), 0L)[[1]], one)
})

test_that("a dense cluster with a tiny cutoff and a huge thread count give exact answers", {
  set.seed(63)
  n <- 2500
  # 2,500 points in a 5 m box, cutoff 2 m: the grid follows the cluster, and
  # the sites fill two blocks of work, merged in block order.
  g <- data.frame(lon = 10 + runif(n, 0, 5e-5), lat = 50 + runif(n, 0, 5e-5), z = rnorm(n))
  g$w <- g$z + rnorm(n)
  fit <- lm(w ~ z, data = g)
  ref <- dense_conley(fit, haversine(g$lon, g$lat), 2e-3)
  v <- vcov_plain(fit, g[c("lon", "lat")], 2e-3)
  expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
  withr_threads <- options(quorlan.threads = test_threads(1000))
  on.exit(options(withr_threads))
  expect_identical(vcov_plain(fit, g[c("lon", "lat")], 2e-3), v)
})

test_that("clusters over a sparse or a compact extent find every pair within reach", {
  # The same clusters of points, once spread so widely that the grid has far
  # more cubes than points, once packed close, in the plane and on the
  # sphere; points sit at cube corners too (multiples of the cutoff).
  dense_meat <- function(D, s, cutoff) {
    W <- D
    W[] <- pmax(0, 1 - D / cutoff)
    structure(crossprod(s, W %*% s), pairs = sum(D <= cutoff))
  }
  check <- function(meat, D, s, cutoff) {
    ref <- dense_meat(D, s, cutoff)
    expect_lt(max(abs(meat - ref)) / max(abs(ref)), 1e-12)
    expect_identical(attr(meat, "pairs"), as.numeric(attr(ref, "pairs")))
  }
  set.seed(71)
  n <- 600
  cluster <- rep(1:30, each = 20)
  dx <- round(runif(n, -3, 3)); dy <- round(runif(n, -3, 3))
  s <- matrix(rnorm(2 * n), n)
  for (spread in c(1e5, 40)) {
    x <- round(runif(30, 0, spread))[cluster] * 2 + dx
    y <- round(runif(30, 0, spread))[cluster] * 2 + dy
    for (threads in 1:2) {
      meat <- quorlan:::cpp_hac_plane(x, y, rep(1L, n), s, 2, 1L, threads, integer(), 0L)[[1]]
      check(meat, as.matrix(dist(cbind(x, y))), s, 2)
    }
  }
  for (spread in c(170, 0.5)) {
    lon <- runif(30, -spread, spread)[cluster] + dx * 0.01
    lat <- runif(30, -spread / 2, spread / 2)[cluster] + dy * 0.01
    meat <- quorlan:::cpp_hac_sphere(lon, lat, rep(1L, n), s, 5, 1L, 2L, integer(), 0L)[[1]]
    check(meat, haversine(lon, lat), s, 5)
  }
})

test_that("several cutoffs in one pass give each cutoff's sums and pairs", {
  set.seed(77)
  n <- 900
  lon <- runif(n, 10, 14)
  lat <- runif(n, 45, 48)
  # Shared locations, and sites that hold one period or both.
  at <- c(seq_len(n - 150), sample(n - 150, 150, replace = TRUE))
  lon <- lon[at]
  lat <- lat[at]
  s <- matrix(rnorm(3 * n), n)
  q <- asNamespace("quorlan")
  sphere <- function(h, kernel, group, threads) {
    q$cpp_hac_sphere(lon, lat, group, s, h, kernel, threads, integer(), 0L)
  }
  plane <- function(h, kernel, group, threads) {
    q$cpp_hac_plane(lon, lat, group, s, h, kernel, threads, integer(), 0L)
  }
  cases <- list(
    list(routine = sphere, cutoffs = c(60, 15, 120, 60, 35)),
    list(routine = plane, cutoffs = c(0.5, 0.12, 1.1, 0.5, 0.3))
  )
  groups <- list(one = rep(1L, n), periods = sample(1:2, n, replace = TRUE),
                 panel = rep(1:3, length.out = n))
  for (case in cases) for (kernel in 1:5) for (group in groups) {
    together <- case$routine(case$cutoffs, kernel, group, 1L)
    expect_length(together, length(case$cutoffs))
    expect_identical(case$routine(case$cutoffs, kernel, group, 3L), together)
    for (c in seq_along(case$cutoffs)) {
      alone <- case$routine(case$cutoffs[c], kernel, group, 1L)[[1]]
      expect_identical(attributes(together[[c]]), attributes(alone))
      expect_equal(together[[c]], alone, tolerance = 1e-13)
    }
    # The largest cutoff's pairs are summed in the same order as alone.
    largest <- which.max(case$cutoffs)
    expect_identical(together[[largest]], case$routine(max(case$cutoffs), kernel, group, 1L)[[1]])
  }
  expect_identical(sphere(numeric(), 1L, groups$one, 1L), list())
})
