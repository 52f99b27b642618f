# Tiles of locations in futures: their parts add up to the one-process
# covariance, and follow tile_size.

test_that("tiles of locations in futures add up to the one-process covariance", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  g <- globe(81)  # the antimeridian, the pole, the whole globe
  gfit <- lm(w ~ z, data = g)
  p <- panel(82)
  pfit <- lm(w ~ z, data = p)
  cases <- list(
    list(gfit, g[c("lon", "lat")], list(), c(100, 800)),
    list(pfit, p[c("x", "y")], list(unit = p$id, time = p$year, lag_cutoff = 2), c(1.5, 4)),
    list(pfit, p[c("lon", "lat")], list(time = p$year), c(50, 150))
  )
  for (case in cases) {
    call_with <- function(...) {
      do.call(conley_profile, c(list(case[[1]], case[[2]], case[[4]]), case[[3]], list(...)))
    }
    one <- call_with()
    tiled <- call_with(parallel = TRUE, tile_size = 25)
    expect_lt(max(abs(tiled$se - one$se) / one$se), 1e-12)
    expect_identical(tiled$neighbours, one$neighbours)
    v_one <- do.call(vcovConley, c(list(case[[1]], case[[2]], case[[4]][2]), case[[3]]))
    v_tiled <- do.call(vcovConley, c(list(case[[1]], case[[2]], case[[4]][2]), case[[3]],
                                     list(parallel = TRUE, tile_size = 25)))
    expect_lt(max(abs(v_tiled - v_one)) / max(abs(v_one)), 1e-12)
  }
  # Large tiles: most observations lie deep inside theirs, and the halos
  # must still hold every one within the cutoff of a border.
  set.seed(83)
  b <- data.frame(x = runif(3000, 0, 100), y = runif(3000, 0, 100), z = rnorm(3000))
  b$w <- b$z + sin(b$x / 7) + rnorm(3000)
  bfit <- lm(w ~ z, data = b)
  for (h in c(0.5, 4)) {
    one <- vcov_plain(bfit, b[c("x", "y")], h)
    expect_lt(max(abs(vcov_plain(bfit, b[c("x", "y")], h, parallel = TRUE, tile_size = 700) - one)) /
                max(abs(one)), 1e-12)
  }
  # Observations along a line: one axis has no extent to cut.
  b$y <- 5
  one <- vcov_plain(bfit, b[c("x", "y")], 0.2)
  expect_lt(max(abs(vcov_plain(bfit, b[c("x", "y")], 0.2, parallel = TRUE, tile_size = 700) - one)) /
              max(abs(one)), 1e-12)
  # The same tiles give the same sums under any plan.
  ref <- vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 25)
  skip_on_cran()
  future::plan(future::multisession, workers = 2)
  expect_identical(vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 25), ref)
  expect_error(vcovConley(pfit, p[c("x", "y")], 2, network = network_from_lines(road),
                          parallel = TRUE), "along a network the covariance runs in one process")
  expect_error(vcovConley(gfit, g[c("lon", "lat")], 800, parallel = TRUE, tile_size = 0),
               "`tile_size` must be a single number of observations")
})

test_that("tiles follow tile_size when the data lie along an axis", {
  set.seed(77)
  n <- 4000
  d <- data.frame(x = runif(n, 0, 1000), y = 5, z = rnorm(n))
  d$w <- d$z + sin(d$x / 50) + rnorm(n)
  fit <- lm(w ~ z, data = d)
  prep <- quorlan:::conley_setup(fit, ~ x + y, NULL, NULL, NULL, 0, 1L, NULL, "auto", FALSE, 1e6)
  count <- function(tile_size) {
    length(quorlan:::tile_tasks(quorlan:::tile_space(prep, 0.1), prep, tile_size))
  }
  # One tile per cutoff width would make 10,000 here.
  expect_identical(count(1e6), 1L)
  expect_identical(count(1000), 4L)
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  one <- vcov_plain(fit, ~ x + y, 2)
  expect_lt(max(abs(vcov_plain(fit, ~ x + y, 2, parallel = TRUE, tile_size = 1000) - one)) /
              max(abs(one)), 1e-12)
})
