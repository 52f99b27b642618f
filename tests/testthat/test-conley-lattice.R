# Conley sums on a lattice (rasters' cells): against the general path and a
# dense reference, the grid's detection, and the choice of path.

# The lattice's sums for points (x, y), found on their grid, beside the
# general path's, for each cutoff.
lattice_and_general <- function(x, y, sphere, cutoffs, kernel, group = rep(1L, length(x)),
                                k = 2, threads = 2L) {
  s <- matrix(rnorm(length(x) * k), ncol = k)
  grid <- quorlan:::cpp_lattice_of(x, y, sphere)
  general <- if (sphere) quorlan:::cpp_hac_sphere else quorlan:::cpp_hac_plane
  list(grid = grid, scores = s,
       lattice = quorlan:::cpp_hac_lattice(grid$col, grid$row, c(grid$nx, grid$ny, grid$circle),
                                           c(grid$dx, grid$dy, grid$y0), sphere, group, s,
                                           cutoffs, kernel, threads),
       general = general(x, y, group, s, cutoffs, kernel, threads, integer(), 0L))
}

test_that("lattice sums equal the general path's for every kernel, layout and cutoff", {
  set.seed(41)
  holed <- function(g, drop) g[-sample(nrow(g), drop), ]
  layouts <- list(
    # Integer steps: offsets (3, 4) lie exactly at the cutoff 5.
    "planar, holes" = list(g = holed(expand.grid(x = 0:29, y = 0:19), 150), sphere = FALSE,
                           cutoffs = c(5, 3.5, 1)),
    "planar, one row" = list(g = expand.grid(x = seq(10, 60, by = 0.5), y = 7), sphere = FALSE,
                             cutoffs = c(4, 1)),
    "planar, one column" = list(g = expand.grid(x = -3, y = seq(0, 40, by = 2)), sphere = FALSE,
                                cutoffs = 6),
    "lon/lat, holes" = list(g = holed(expand.grid(x = seq(-100, -90, by = 0.25),
                                                  y = seq(30, 40, by = 0.25)), 300),
                            sphere = TRUE, cutoffs = c(150, 60)),
    "global, across the antimeridian and near the poles" =
      list(g = expand.grid(x = seq(-175, 175, by = 10), y = seq(-85, 85, by = 10)),
           sphere = TRUE, cutoffs = c(3000, 1200)),
    "regional, across the antimeridian" =
      list(g = expand.grid(x = c(seq(170, 179.5, by = 0.5), seq(-180, -170, by = 0.5)),
                           y = seq(60, 70, by = 0.5)), sphere = TRUE, cutoffs = 200),
    "longitudes in [0, 360)" = list(g = expand.grid(x = seq(150, 250, by = 2.5),
                                                   y = seq(-10, 10, by = 2.5)),
                                    sphere = TRUE, cutoffs = 700)
  )
  for (case in names(layouts)) {
    l <- layouts[[case]]
    for (kernel in seq_along(quorlan:::conley_kernels)) {
      r <- lattice_and_general(l$g$x, l$g$y, l$sphere, l$cutoffs, kernel)
      expect_false(is.null(r$grid), label = case)
      for (c in seq_along(l$cutoffs)) {
        a <- r$lattice[[c]]
        b <- r$general[[c]]
        expect_lt(max(abs(a - b)) / max(abs(b)), 1e-12,
                  label = sprintf("%s, kernel %d, cutoff %g", case, kernel, l$cutoffs[c]))
        expect_identical(attributes(a)[c("pairs", "distinct_pairs")],
                         attributes(b)[c("pairs", "distinct_pairs")],
                         label = sprintf("%s, kernel %d, pairs", case, kernel))
      }
    }
  }
})

test_that("lattice sums equal a dense reference, cells at the cutoff included", {
  set.seed(42)
  g <- expand.grid(x = 0:11, y = 0:8)[-c(5, 17, 40, 41, 90), ]
  D <- as.matrix(dist(g))
  for (kernel in c("uniform", "bartlett", "wendland")) {
    r <- lattice_and_general(g$x, g$y, FALSE, 5, match(kernel, quorlan:::conley_kernels))
    W <- dense_conley_weights(D, 5, kernel)
    expect_lt(max(abs(r$lattice[[1]] - crossprod(r$scores, W %*% r$scores))) /
                max(abs(r$lattice[[1]])), 1e-12, label = kernel)
    expect_identical(attr(r$lattice[[1]], "pairs"), as.numeric(sum(D <= 5)))
  }
  # On the sphere, with the haversine distances of the cells' centres.
  gl <- expand.grid(x = seq(178, 182, by = 0.5), y = seq(-89, -85, by = 0.5))
  gl$x[gl$x > 180] <- gl$x[gl$x > 180] - 360
  D <- haversine(gl$x, gl$y)
  r <- lattice_and_general(gl$x, gl$y, TRUE, 120, 1L)
  expect_lt(max(abs(r$lattice[[1]] - crossprod(r$scores, dense_conley_weights(D, 120) %*% r$scores))) /
              max(abs(r$lattice[[1]])), 1e-12)
})

test_that("lattice sums keep periods apart and are identical for every thread count", {
  set.seed(43)
  g <- expand.grid(x = seq(0, 3000, by = 100), y = seq(0, 2000, by = 100), t = 1:3)
  g <- g[-sample(nrow(g), 400), ]
  s <- matrix(rnorm(3 * nrow(g)), ncol = 3)
  grid <- quorlan:::cpp_lattice_of(g$x, g$y, FALSE)
  run <- function(threads, kernel) {
    quorlan:::cpp_hac_lattice(grid$col, grid$row, c(grid$nx, grid$ny, grid$circle),
                              c(grid$dx, grid$dy, grid$y0), FALSE, g$t, s, c(450, 250), kernel,
                              threads)
  }
  for (kernel in 1:2) {
    one <- run(1L, kernel)
    expect_identical(run(2L, kernel), one)
    expect_identical(run(5L, kernel), one)
    general <- quorlan:::cpp_hac_plane(g$x, g$y, g$t, s, c(450, 250), kernel, 2L, integer(), 0L)
    expect_lt(max(abs(one[[1]] - general[[1]])) / max(abs(general[[1]])), 1e-12)
  }
})

test_that("only coordinates on a regular grid are taken for one", {
  g <- expand.grid(x = seq(0, 9, by = 0.1), y = seq(5, 8, by = 0.1))
  found <- quorlan:::cpp_lattice_of(g$x, g$y, FALSE)
  expect_identical(c(found$nx, found$ny), c(91L, 31L))
  expect_equal(c(found$dx, found$dy), c(0.1, 0.1), tolerance = 1e-12)
  # A missing column beside the first leaves the step to the others.
  gap <- g[abs(g$x - 0.1) > 1e-9, ]
  expect_identical(quorlan:::cpp_lattice_of(gap$x, gap$y, FALSE)$nx, 91L)
  # One cell moved off the grid, by much or by little, or a grid too sparse
  # for its cells to be worth visiting.
  jitter <- g
  jitter$x[7] <- jitter$x[7] + 0.003
  expect_null(quorlan:::cpp_lattice_of(jitter$x, jitter$y, FALSE))
  jitter$x[7] <- g$x[7] + 1e-7
  expect_null(quorlan:::cpp_lattice_of(jitter$x, jitter$y, FALSE))
  expect_null(quorlan:::cpp_lattice_of(c(0, 1, 1000), c(0, 0, 0), FALSE))
  # Longitudes more than half a circle apart, with no whole circle of
  # columns to go round, are not a lattice; with one they are.
  expect_null(quorlan:::cpp_lattice_of(seq(-170, 30, by = 200 / 7), rep(0, 8), TRUE))
  round <- quorlan:::cpp_lattice_of(c(170, 175, -180, -175), rep(0, 4), TRUE)
  expect_identical(c(round$nx, round$circle), c(4L, 72L))
})

test_that("vcovConley() and conley_profile() detect a raster, and `lattice` chooses the path", {
  set.seed(44)
  d <- expand.grid(lon = seq(10, 14, by = 0.1), lat = seq(45, 48, by = 0.1), year = 1:3)
  d <- d[-sample(nrow(d), 300), ]
  d$id <- match(paste(d$lon, d$lat), unique(paste(d$lon, d$lat)))
  d$z <- sin(3 * d$lon) + rnorm(nrow(d))
  d$w <- d$z + cos(5 * d$lat) + rnorm(nrow(d))
  fit <- lm(w ~ z, data = d)
  args <- list(fit, ~ lon + lat, cutoff = 40, unit = ~ id, time = ~ year, lag_cutoff = 2)
  general <- do.call(vcov_plain, c(args, lattice = FALSE))
  for (kernel in c("bartlett", "uniform", "parzen")) {
    on_grid <- do.call(vcov_plain, c(args, kernel = kernel))
    expect_lt(max(abs(on_grid - do.call(vcov_plain, c(args, kernel = kernel, lattice = FALSE)))) /
                max(abs(on_grid)), 1e-12, label = kernel)
  }
  expect_identical(do.call(vcov_plain, c(args, lattice = TRUE)), do.call(vcov_plain, args))
  p <- conley_profile(fit, ~ lon + lat, cutoffs = c(20, 40), unit = ~ id, time = ~ year,
                      lag_cutoff = 2, lattice = TRUE)
  expect_equal(p$se[2, ], sqrt(diag(general)), tolerance = 1e-12)
  # The problem carries the grid only where it was detected.
  setup <- function(coords, lattice) {
    quorlan:::conley_setup(fit, coords, NULL, NULL, ~ year, 0, 1L, NULL, "auto", FALSE, 1e6,
                           lattice = lattice)
  }
  expect_false(is.null(setup(~ lon + lat, NULL)$lattice))
  expect_null(setup(~ lon + lat, FALSE)$lattice)
  moved <- cbind(lon = d$lon + c(0.001, rep(0, nrow(d) - 1)), lat = d$lat)
  expect_null(setup(moved, NULL)$lattice)
  expect_error(setup(moved, TRUE), "`lattice = TRUE` needs coordinates on a regular grid")
  # With a cluster, the pairs within clusters take the general path.
  clustered <- vcov_plain(fit, ~ lon + lat, cutoff = 40, time = ~ year, cluster = ~ id)
  expect_lt(max(abs(clustered - vcov_plain(fit, ~ lon + lat, cutoff = 40, time = ~ year,
                                           cluster = ~ id, lattice = FALSE))) /
              max(abs(clustered)), 1e-12)
})

test_that("conley_correlogram() bins a raster's pairs on its grid as the general path does", {
  set.seed(45)
  cases <- list(
    # Integer steps put many pairs exactly at bin edges.
    planar = list(g = expand.grid(x = 0:39, y = 0:29), max = 12, bins = 12),
    across = list(g = expand.grid(lon = c(seq(175, 179.5, by = 0.5), seq(-180, -176, by = 0.5)),
                                  lat = seq(60, 66, by = 0.5)), max = 300, bins = 10)
  )
  for (case in names(cases)) {
    g <- cases[[case]]$g
    g <- g[-sample(nrow(g), nrow(g) %/% 10), ]
    e <- rnorm(nrow(g))
    period <- sample(2, nrow(g), replace = TRUE)
    for (time in list(NULL, period)) {
      args <- list(e, g, max_distance = cases[[case]]$max, bins = cases[[case]]$bins, time = time)
      on_grid <- do.call(conley_correlogram, c(args, lattice = TRUE))
      general <- do.call(conley_correlogram, c(args, lattice = FALSE))
      expect_identical(on_grid$bins$pairs, general$bins$pairs, label = case)
      expect_equal(on_grid$bins[c("distance", "covariance")], general$bins[c("distance", "covariance")],
                   tolerance = 1e-12, label = case)
      expect_equal(do.call(conley_correlogram, args)$bins, on_grid$bins)
    }
  }
  expect_error(conley_correlogram(e, cbind(x = runif(nrow(g)), y = runif(nrow(g))), 1,
                                  lattice = TRUE), "`lattice = TRUE` needs coordinates on a regular grid")
})

test_that("`lattice` is checked", {
  fit <- lm(dist ~ speed, cars)
  xy <- cbind(x = seq_len(50), y = 0)
  expect_error(vcovConley(fit, xy, cutoff = 2, lattice = "yes"), "`lattice`")
  expect_error(vcovConley(fit, xy, cutoff = 2, lattice = NA), "`lattice`")
  expect_error(vcovConley(fit, xy, cutoff = 2, lattice = TRUE, parallel = TRUE),
               "`parallel = TRUE`")
  expect_error(vcovConley(fit, distances = as.matrix(dist(xy)), cutoff = 2, lattice = TRUE),
               "given distances and networks have no grid")
  sparse <- cbind(x = c(seq_len(49), 1e4), y = 0)
  expect_error(vcovConley(fit, sparse, cutoff = 2, lattice = TRUE), "at most 4 cells per observation")
  # Periods multiply the cells visited.
  expect_error(vcovConley(fit, xy, cutoff = 2, time = seq_len(50), lattice = TRUE),
               "more than 4 per observation")
})
