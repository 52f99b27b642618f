# Conley covariances along a network: dense shortest-path references, the
# cutoff's edge, parallel and repeated roads, lines in longitude/latitude.

test_that("network covariance matches a dense computation along the road", {
  d <- sim(40, 4)
  net <- network_from_lines(road)
  # Along the road, two observations are |x_i - x_j| apart plus both access
  # distances |y|; an observation is 0 from itself.
  D <- abs(outer(d$x, d$x, "-")) + outer(abs(d$y), abs(d$y), "+")
  diag(D) <- 0
  fit <- lm(w ~ z, data = d)
  for (h in c(4, 15, 40)) {
    v <- vcov_plain(fit, d[c("x", "y")], h, network = net)
    expect_equal(v, dense_conley(fit, D, h), tolerance = 1e-12)
    expect_identical(vcov_plain(fit, d[c("x", "y")], h, network = net, threads = 2), v)
  }
  expect_equal(suppressWarnings(vcov_plain(fit, d[c("x", "y")], 1e-9, network = net)),
               sandwich::vcovHC(fit, type = "HC0"), tolerance = 1e-12)
  expect_error(vcov_plain(fit, d[c("x", "y")], 5, network = network_from_edges(fixture_edges)),
               "built by `network_from_lines\\(\\)`")
})

test_that("pairs at exactly the cutoff weigh under the uniform kernel along a network", {
  # Observations at the junctions of a grid of 100 m blocks: network
  # distances are whole blocks, and many pairs lie at exactly the cutoff.
  steps <- seq(0, 300, by = 100)
  lines <- do.call(rbind, c(
    lapply(seq_along(steps), function(i) data.frame(x1 = steps[-4], y1 = steps[i], x2 = steps[-1], y2 = steps[i], line = i)),
    lapply(seq_along(steps), function(i) data.frame(x1 = steps[i], y1 = steps[-4], x2 = steps[i], y2 = steps[-1], line = 4 + i))
  ))
  net <- network_from_lines(lines)
  set.seed(75)
  d <- expand.grid(x = steps, y = steps)
  d$z <- rnorm(16)
  d$w <- d$z + rnorm(16)
  fit <- lm(w ~ z, data = d)
  D <- as.matrix(dist(d[c("x", "y")], method = "manhattan"))
  for (h in c(100, 200, 300)) {
    # Uniform weights need not give a positive semi-definite estimate.
    expect_equal(suppressWarnings(vcov_plain(fit, ~ x + y, h, network = net, kernel = "uniform")),
                 dense_conley(fit, D, h, "uniform"), tolerance = 1e-12, label = paste("cutoff", h))
  }
  # Two observations 2 apart along one road, cutoff 2: neighbours, as on the plane.
  two <- data.frame(x = c(1, 3), y = 0, z = c(1, 2), w = c(0, 3))
  road2 <- data.frame(x1 = 0, y1 = 0, x2 = 10, y2 = 0, line = 1)
  tfit <- lm(w ~ 1, data = two)
  expect_identical(attr(suppressWarnings(vcovConley(tfit, ~ x + y, 2, network = network_from_lines(road2),
                                                    kernel = "uniform")), "neighbours"), 1)
})

test_that("network covariance on a branching network matches dense shortest paths", {
  roads <- branching_roads()
  set.seed(22)
  d <- data.frame(x = runif(70, -20, 360), y = runif(70, -40, 260))
  d$z <- rnorm(70)
  d$w <- d$z + sin(d$x / 50) + rnorm(70)
  # Two observations at one place, one on the dead end, and two on either
  # side of a road that snap to one position but stay twice 10 apart.
  d[2, c("x", "y")] <- d[1, c("x", "y")]
  d[3, c("x", "y")] <- c(330, 252)
  d[4, c("x", "y")] <- c(150, 110)
  d[5, c("x", "y")] <- c(150, 90)
  fit <- lm(w ~ z, data = d)
  D <- dense_network_distances(roads, d$x, d$y)
  expect_identical(c(D[1, 2], D[4, 5]), c(0, 20))
  net <- network_from_lines(roads)
  for (h in c(15, 60, 180, 500)) {
    # Within 15 only the observations at one place pair, and the user hears so.
    if (h == 15) {
      expect_warning(v <- vcov_plain(fit, d[c("x", "y")], h, network = net),
                     "No two distinct locations lie within `cutoff` = 15")
    } else {
      v <- vcov_plain(fit, d[c("x", "y")], h, network = net)
    }
    expect_equal(v, dense_conley(fit, D, h), tolerance = 1e-10)
  }
})

test_that("parallel roads are different roads: cutting one at a vertex changes nothing", {
  A <- data.frame(x1 = c(0, 0, 5), y1 = c(0, 0, 10), x2 = c(10, 5, 10), y2 = c(0, 10, 0),
                  line = c(1, 2, 2))
  B <- transform(A, line = c(1, 2, 3))
  set.seed(13)
  d <- data.frame(x = c(1, 4, 9, 2, 3, 7, 8, 5), y = c(0.2, -0.1, 0.1, 4.2, 6, 6.1, 3.9, 9.8))
  d$z <- rnorm(8)
  d$w <- d$z + rnorm(8)
  fit <- lm(w ~ z, data = d)
  expect_equal(vcov_plain(fit, d[c("x", "y")], 12, network = network_from_lines(A)),
               vcov_plain(fit, d[c("x", "y")], 12, network = network_from_lines(B)),
               tolerance = 1e-12)
})

test_that("a road drawn twice is two parallel edges, and observations on it behave as on one", {
  # A slanted road: a point cut into a copy of it would not lie on it exactly.
  a <- c(0.1, 0.3)
  b <- c(9.7, 7.3)
  once <- data.frame(x1 = a[1], y1 = a[2], x2 = b[1], y2 = b[2], line = 1)
  twice <- rbind(once, transform(once, line = 2))
  net <- network_from_lines(twice)
  len <- sqrt(sum((b - a)^2))
  expect_identical(net$edges[c("from", "to", "line")],
                   data.frame(from = c(1L, 1L), to = c(2L, 2L), line = c(1, 2)))
  expect_identical(net$edges$weight[1], net$edges$weight[2])
  set.seed(76)
  t <- runif(300)
  off <- runif(300, -0.5, 0.5)
  normal <- c(-(b - a)[2], (b - a)[1]) / len
  d <- data.frame(x = a[1] + t * (b - a)[1] + off * normal[1],
                  y = a[2] + t * (b - a)[2] + off * normal[2], z = rnorm(300))
  d$w <- d$z + sin(3 * t) + rnorm(300)
  fit <- lm(w ~ z, data = d)
  expect_identical(unique(snap_to_lines(d[c("x", "y")], twice)$line), 1)
  # Along one road the distance is the gap along it plus both access distances.
  D <- abs(outer(t, t, "-")) * len + outer(abs(off), abs(off), "+")
  diag(D) <- 0
  for (kernel in c("bartlett", "uniform")) {
    ref <- dense_conley(fit, D, 0.8, kernel)
    for (lines in list(once, twice)) {
      v <- suppressWarnings(vcov_plain(fit, ~ x + y, 0.8, network = network_from_lines(lines),
                                       kernel = kernel))
      expect_equal(v, ref, tolerance = 1e-12, label = paste(kernel, nrow(lines)))
    }
  }
})

test_that("a vertex repeated at a line's end adds no loop edge", {
  for (junctions in c("vertices", "ends")) {
    net <- network_from_lines(data.frame(x1 = c(0, 1), y1 = 0, x2 = c(1, 1), y2 = 0, line = 1),
                              junctions = junctions)
    expect_identical(net$edges[c("from", "to", "weight")],
                     data.frame(from = 1L, to = 2L, weight = 1), label = junctions)
  }
  # A closed ring drawn with its last vertex twice still warns that it leads nowhere.
  ring <- data.frame(x1 = c(0, 1, 1, 0), y1 = c(0, 0, 1, 0), x2 = c(1, 1, 0, 0), y2 = c(0, 1, 0, 0),
                     line = 1)
  expect_warning(network_from_lines(ring), "1 closed line .* sharing no vertex")
})

test_that("network covariance along lines in longitude/latitude weighs great-circle route lengths", {
  skip_if_not_installed("sf")
  # The branching layer shrunk to about 250 m near Münster, in degrees.
  b <- branching_roads()
  deg <- function(v, at) at + v * 1e-5
  lines <- sf::st_sf(line = unique(b$line), geometry = sf::st_sfc(lapply(split(b, b$line), function(s) {
    sf::st_linestring(cbind(deg(c(s$x1, s$x2[nrow(s)]), 7.6), deg(c(s$y1, s$y2[nrow(s)]), 51.9)))
  }), crs = 4326))
  net <- network_from_lines(lines)
  set.seed(23)
  d <- data.frame(lon = deg(runif(60, -20, 360), 7.6), lat = deg(runif(60, -40, 260), 51.9))
  d[2, ] <- d[1, ]
  d$z <- rnorm(60)
  d$w <- d$z + rnorm(60)
  fit <- lm(w ~ z, data = d)
  D <- unname(network_distances(net, d[c("lon", "lat")], d[c("lon", "lat")]))
  expect_identical(D[1, 2], 0)
  for (h in c(10, 30)) {
    expect_equal(vcov_plain(fit, d[c("lon", "lat")], h, network = net), dense_conley(fit, D, h),
                 tolerance = 1e-10)
  }
  expect_identical(vcov_plain(fit, ~ lon + lat, units::set_units(0.03, "km"), network = net),
                   vcov_plain(fit, ~ lon + lat, 30, network = net))
  expect_error(vcovConley(fit, data.frame(x = d$lon, y = d$lat), 30, network = net),
               "`coords` are in planar coordinates, but the network is in longitude/latitude")
})
