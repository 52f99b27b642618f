# Data shared by the Conley tests: simulated fits, a road, points over the
# globe, panels and their dense reference.

sim <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n, 0, 100), y = runif(n, -5, 5))
  d$z <- sin(d$x / 10) + rnorm(n)
  d$w <- 1 + 0.5 * d$z + cos(d$x / 15) + rnorm(n)
  d$count <- rpois(n, exp(0.2 + 0.3 * d$z))
  d
}

# A straight road along y = 0 from x = 0 to 100, cut into two edges at x = 50.
road <- data.frame(x1 = c(0, 25, 50), y1 = 0, x2 = c(25, 50, 100), y2 = 0, line = c(1, 1, 2))

# Points on both sides of the antimeridian, near the north pole and spread
# over the globe.
globe <- function(seed) {
  set.seed(seed)
  d <- data.frame(lon = c(runif(60, 178, 180), runif(60, -180, -178), runif(40, -180, 180),
                          runif(40, 0, 360)),
                  lat = c(runif(120, -3, 3), runif(40, 86, 90), runif(40, -60, 60)))
  d$z <- rnorm(200)
  d$w <- d$z + rnorm(200)
  d
}

# Dense panel reference: spatial weights within a period, serial weights
# within a unit (lags up to `lag`), each observation's own term once.
dense_panel <- function(model, D, cutoff, unit, time, lag) {
  same_time <- outer(time, time, "==")
  gap <- abs(outer(time, time, "-"))
  serial <- outer(unit, unit, "==") * (gap <= lag) * (1 - gap / (lag + 1))
  diag(serial) <- 0
  S <- sandwich::estfun(model)
  B <- sandwich::bread(model)
  W <- pmax(1 - D / cutoff, 0) * same_time + serial
  V <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  (V + t(V)) / 2
}

panel <- function(seed, years = c(2001:2004, 2006)) {
  set.seed(seed)
  p <- expand.grid(id = 1:30, year = years)
  p$x <- runif(30, 0, 10)[p$id]
  p$y <- runif(30, 0, 10)[p$id]
  p$lon <- 20 + p$x / 5
  p$lat <- 50 + p$y / 5
  p$z <- rnorm(nrow(p)) + p$x / 5
  p$w <- p$z + rnorm(nrow(p)) + sin(p$y)
  p
}
