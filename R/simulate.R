#' Simulate a city for Conley examples
#'
#' Builds a jittered street grid, scatters observations a few metres off the
#' streets and draws a regressor and an outcome whose errors are correlated
#' between nearby observations. Used by the vignette and the README demo.
#'
#' The smooth fields are sums of `4 * blocks^2` bumps evaluated at every
#' observation, which takes memory and time in proportion to
#' `n * 4 * blocks^2`: a few seconds and a few hundred MB at `n = 10^4` with
#' 30 blocks. It is meant for examples; `bench/network_conley.R` builds
#' street grids of a million observations in linear memory.
#'
#' @param blocks Number of blocks along each side of the grid.
#' @param n Number of observations.
#' @param block Block length in metres.
#' @param range Distance (metres) over which the errors stay correlated.
#' @param seed Random seed, for a reproducible city.
#' @return A list with `streets` (a segment table with a `line` column, one
#'   line per street between two crossings, ready for
#'   [network_from_lines()]) and `obs` (a data frame with coordinates `x`,
#'   `y`, regressor `z` and outcome `w`; the true slope of `w` on `z` is 1).
#' @family conley
#' @export
#' @examples
#' city <- simulate_city(blocks = 5, n = 100)
#' head(city$obs)
simulate_city <- function(blocks = 12, n = 1500, block = 150, range = 400, seed = 1) {
  blocks <- check_count(blocks)
  n <- check_count(n)
  check_positive(block)
  check_positive(range)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  side <- blocks + 1
  nx <- rep(seq_len(side) - 1, times = side) * block + stats::runif(side^2, -0.15, 0.15) * block
  ny <- rep(seq_len(side) - 1, each = side) * block + stats::runif(side^2, -0.15, 0.15) * block
  id <- matrix(seq_len(side^2), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  streets <- data.frame(x1 = nx[from], y1 = ny[from], x2 = nx[to], y2 = ny[to],
                        line = seq_along(from))
  # Observations a few metres to either side of a random street.
  e <- sample(nrow(streets), n, replace = TRUE)
  t <- stats::runif(n)
  dx <- streets$x2[e] - streets$x1[e]
  dy <- streets$y2[e] - streets$y1[e]
  len <- sqrt(dx^2 + dy^2)
  off <- stats::runif(n, 3, 25) * sample(c(-1, 1), n, replace = TRUE)
  x <- streets$x1[e] + t * dx - off * dy / len
  y <- streets$y1[e] + t * dy + off * dx / len
  # Smooth fields from random bumps: nearby observations share their values.
  field <- function() {
    k <- 4 * blocks^2
    cx <- stats::runif(k, 0, blocks * block)
    cy <- stats::runif(k, 0, blocks * block)
    g <- stats::rnorm(k)
    d2 <- outer(x, cx, "-")^2 + outer(y, cy, "-")^2
    drop(exp(-d2 / (2 * (range / 2)^2)) %*% g)
  }
  z <- field() + stats::rnorm(n, sd = 0.5)
  w <- 1 + z + 2 * field() + stats::rnorm(n)
  list(streets = streets, obs = data.frame(x = x, y = y, z = z, w = w))
}
