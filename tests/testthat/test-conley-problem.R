# The Conley problem as the meats read it: built once, checked once.

test_that("the problem holds one row of every input per observation", {
  set.seed(3)
  d <- data.frame(x = runif(30), y = runif(30), z = rnorm(30))
  d$w <- d$z + rnorm(30)
  fit <- lm(w ~ z, data = d)
  p <- quorlan:::conley_setup(fit, ~ x + y, NULL, NULL, NULL, 0, 1L, NULL, "auto", FALSE, 1e6)
  expect_s3_class(p, "conley_problem")
  expect_identical(nrow(p$scores), 30L)
  expect_identical(p$parallel, FALSE)
  # A reader's assumption broken by a fault of the package is named.
  broken <- unclass(p)
  broken$scores <- broken$scores[-1, ]
  expect_error(quorlan:::validate_conley_problem(broken),
               "Internal error in the Conley problem: `scores` is not a numeric matrix with one row per observation")
  broken <- unclass(p)
  broken$panel$group <- broken$panel$group[-1]
  broken$bread <- broken$bread[1, , drop = FALSE]
  expect_error(quorlan:::validate_conley_problem(broken), "`bread` is not k x k; `panel\\$group`")
})

test_that("cheap arguments are refused before the fit is read", {
  fit <- structure(list(), class = "not_a_fit")
  expect_error(vcovConley(fit, ~ x + y, 1, tile_size = 0), "`tile_size` must be")
  expect_error(vcovConley(fit, ~ x + y, 1, parallel = NA), "`parallel`")
})
