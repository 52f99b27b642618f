pir <- function(px, py, rx, ry, ring_id) call_routine("points_in_rings", px, py, rx, ry, ring_id)

unit_square <- list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1))

test_that("the unit square's boundary points follow the half-open rule", {
  cases <- data.frame(
    x = c(0.5, 0, 0.5, 0, 1, 0.5, 1, 1, 0, 2, -1),
    y = c(0.5, 0.5, 0, 0, 0.5, 1, 1, 0, 1, 0.5, 0.5),
    inside = c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE)
  )
  open <- pir(cases$x, cases$y, unit_square$x, unit_square$y, rep(1L, 4))
  closed <- pir(cases$x, cases$y, c(unit_square$x, 0), c(unit_square$y, 0), rep(1L, 5))
  expect_identical(open, cases$inside)
  expect_identical(closed, cases$inside)
})

test_that("rings combine under the even-odd rule", {
  outer <- list(x = c(0, 4, 4, 0), y = c(0, 0, 4, 4))
  hole <- list(x = c(1, 3, 3, 1), y = c(1, 1, 3, 3))
  expect_identical(
    pir(c(2, 0.5, 5), c(2, 0.5, 5), c(outer$x, hole$x), c(outer$y, hole$y),
        rep(1:2, each = 4)),
    c(FALSE, TRUE, FALSE))
  # Two overlapping squares: the overlap is outside.
  a <- list(x = c(0, 2, 2, 0), y = c(0, 0, 2, 2))
  b <- list(x = c(1, 3, 3, 1), y = c(1, 1, 3, 3))
  expect_identical(
    pir(c(1.5, 0.5, 2.5), c(1.5, 0.5, 2.5), c(a$x, b$x), c(a$y, b$y), rep(1:2, each = 4)),
    c(FALSE, TRUE, TRUE))
})

test_that("a ring is a run of equal ids, not a value", {
  # Three triangles; ids 1,1,1,2,2,2,1,1,1 are three rings. Read as two rings
  # (ids 1 joined), the point in the third triangle would get another answer.
  tri <- function(dx) list(x = c(0, 2, 1) + dx, y = c(0, 0, 2))
  t1 <- tri(0); t2 <- tri(10); t3 <- tri(20)
  rx <- c(t1$x, t2$x, t3$x); ry <- c(t1$y, t2$y, t3$y)
  px <- c(1, 11, 21, 15); py <- c(0.5, 0.5, 0.5, 0.5)
  expect_identical(pir(px, py, rx, ry, c(1L, 1L, 1L, 2L, 2L, 2L, 1L, 1L, 1L)),
                   c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(pir(px, py, rx, ry, c(NA, NA, NA, 5L, 5L, 5L, NA, NA, NA)),
                   c(TRUE, TRUE, TRUE, FALSE))
})

test_that("degenerate inputs give the defined answers", {
  sq <- unit_square
  expect_identical(pir(numeric(), numeric(), sq$x, sq$y, rep(1L, 4)), logical())
  expect_identical(pir(c(0.5, 3), c(0.5, 3), numeric(), numeric(), integer()), c(FALSE, FALSE))
  expect_identical(pir(c(NA, 0.5, NaN), c(0.5, NA, 0.5), sq$x, sq$y, rep(1L, 4)),
                   c(FALSE, FALSE, FALSE))
  # A single-vertex ring adds no crossing.
  expect_identical(pir(c(0.5, 5), c(0.5, 5), c(sq$x, 6), c(sq$y, 5), c(rep(1L, 4), 2L)),
                   c(TRUE, FALSE))
  # A NaN vertex silences both of its edges: the square becomes a triangle.
  expect_identical(pir(c(0.5, 0.9), c(0.5, 0.9), c(0, 1, 1, NaN), c(0, 0, 1, 1), rep(1L, 4)),
                   slow_points_in_rings(c(0.5, 0.9), c(0.5, 0.9), c(0, 1, 1, NaN), c(0, 0, 1, 1),
                                        rep(1L, 4)))
  expect_identical(pir(0.5, 0.5, sq$x, c(0, 0, NaN, 1), rep(1L, 4)),
                   slow_points_in_rings(0.5, 0.5, sq$x, c(0, 0, NaN, 1), rep(1L, 4)))
})

test_that("short parallel vectors are refused before any point is read", {
  sq <- unit_square
  expect_error(pir(c(1, 2), 1, sq$x, sq$y, rep(1L, 4)),
               "`py` must have at least as many elements as `px` \\(2\\), not 1", class = "error")
  expect_error(pir(1, 1, sq$x, sq$y[1:3], rep(1L, 4)), "`ry` .* `rx` \\(4\\), not 3")
  expect_error(pir(1, 1, sq$x, sq$y, 1L), "`ring_id` .* `rx` \\(4\\), not 1")
  # Longer vectors are fine: the extra elements are ignored.
  expect_identical(pir(0.5, c(0.5, 99), sq$x, c(sq$y, 7), c(rep(1L, 4), 9L)), TRUE)
})

test_that("random rings agree bit for bit with a slow scan", {
  set.seed(42)
  for (trial in 1:30) {
    m <- sample(1:25, 1)
    # Integer coordinates put many points exactly on edges and vertices.
    rx <- sample(0:6, m, replace = TRUE) + if (trial %% 2) 0 else runif(m)
    ry <- sample(0:6, m, replace = TRUE)
    ring_id <- sort(sample(1:3, m, replace = TRUE))
    if (trial %% 5 == 0) ry[sample(m, 1)] <- NaN
    px <- c(sample(0:6, 40, replace = TRUE), runif(40, -1, 7))
    py <- c(sample(0:6, 40, replace = TRUE), runif(40, -1, 7))
    expect_identical(pir(px, py, rx, ry, ring_id),
                     slow_points_in_rings(px, py, rx, ry, ring_id))
  }
})

test_that("large and degenerate rings agree bit for bit with a slow scan", {
  set.seed(43)
  for (trial in 1:12) {
    m <- sample(c(9, 40, 300), 1)
    # Integer vertices put points exactly on vertices, edges and band
    # borders, and make many horizontal edges.
    rx <- sample(0:20, m, replace = TRUE) + if (trial %% 3 == 0) runif(m) else 0
    ry <- sample(0:20, m, replace = TRUE) + 0
    ring_id <- sort(sample(1:4, m, replace = TRUE))
    if (trial %% 4 == 1) {
      ry[sample(m, 2)] <- NaN
      rx[sample(m, 1)] <- NaN
    }
    if (trial == 6) ry[sample(m, 3)] <- c(Inf, -Inf, 1e300)
    if (trial == 7) rx[sample(m, 2)] <- c(Inf, -Inf)
    px <- c(sample(0:20, 100, replace = TRUE), runif(100, -2, 22), NA, rx[1:5])
    py <- c(sample(0:20, 100, replace = TRUE), runif(100, -2, 22), 3, ry[1:5])
    expect_identical(pir(px, py, rx, ry, ring_id), slow_points_in_rings(px, py, rx, ry, ring_id))
  }
})
