# Great-circle distances and weights of the sphere kernel: every quadrant
# and the poles, the cutoff's edge, the antimeridian, many blocks.

test_that("great-circle sums over many blocks are the same for every thread count", {
  set.seed(21)
  # About ten blocks of cubes, in two periods, with points near the pole and
  # across the antimeridian among them.
  n <- 20000
  lon <- c(runif(n - 2000, -20, 20), runif(1000, 179, 181), runif(1000, -180, 180))
  lat <- c(runif(n - 2000, 30, 60), runif(1000, -5, 5), runif(1000, 88, 90))
  lon[lon > 180] <- lon[lon > 180] - 360
  group <- sample(1:2, n, replace = TRUE)
  s <- matrix(rnorm(2 * n), n)
  one <- quorlan:::cpp_hac_sphere(lon, lat, group, s, 150, 1L, 1L, integer(), 0L)[[1]]
  expect_identical(quorlan:::cpp_hac_sphere(lon, lat, group, s, 150, 1L, 2L, integer(), 0L)[[1]], one)
  expect_identical(quorlan:::cpp_hac_sphere(lon, lat, group, s, 150, 1L, 3L, integer(), 0L)[[1]], one)
  # Periods never pair: the sum is that of each period on its own.
  by_period <- lapply(1:2, function(g) {
    i <- group == g
    quorlan:::cpp_hac_sphere(lon[i], lat[i], rep(1L, sum(i)), s[i, ], 150, 1L, 2L, integer(), 0L)[[1]]
  })
  expect_lt(max(abs(one - by_period[[1]] - by_period[[2]])) / max(abs(one)), 1e-12)
})

test_that("points in every quadrant of longitude and near the poles find all their neighbours", {
  set.seed(8)
  # Clusters around each multiple of 45 degrees of longitude over the whole
  # accepted range, some exactly on it, at latitudes from pole to pole.
  n <- 1600
  lon <- sample(seq(-180, 360, by = 45), n, replace = TRUE) +
    ifelse(runif(n) < 0.1, 0, runif(n, -0.6, 0.6))
  lon <- pmin(pmax(lon, -180), 360)
  lat <- sample(c(-89.7, -45, 0, 45, 89.7), n, replace = TRUE) + runif(n, -0.3, 0.3)
  lat[1:20] <- rep(c(-90, 90), 10)
  lon[1:20] <- seq(-180, 360, length.out = 20)
  s <- matrix(rnorm(2 * n), n)
  d <- haversine(lon, lat)
  r <- quorlan:::cpp_hac_sphere(lon, lat, rep(1L, n), s, 60, 1L, 2L, integer(), 0L)[[1]]
  # Points at a pole, whatever their longitude, lie at one place.
  expect_identical(attr(r, "pairs"), as.numeric(sum(d < 60)))
  dense <- crossprod(s, pmax(1 - d / 60, 0) %*% s)
  expect_lt(max(abs(unname(r[, ]) - dense)) / max(abs(dense)), 1e-12)
})

test_that("two points a degree apart on the equator weigh 1 - 111.19 / cutoff", {
  fake <- structure(list(s = matrix(c(1, 2), 2, dimnames = list(NULL, "a")), b = matrix(1)),
                    class = "quorlan_fake_sphere")
  registerS3method("estfun", "quorlan_fake_sphere", function(x, ...) x$s, envir = asNamespace("sandwich"))
  registerS3method("bread", "quorlan_fake_sphere", function(x, ...) x$b, envir = asNamespace("sandwich"))
  w <- 1 - (6371 * pi / 180) / 200
  # meat = 1 + 4 + 2 * w * 1 * 2, scaled by 1 / n^2.
  # Two points: a cutoff that pairs them reaches every pair.
  v <- suppressWarnings(vcov_plain(fake, data.frame(lon = c(-0.5, 0.5), lat = 0), 200))
  expect_equal(v[1, 1], (5 + 4 * w) / 4, tolerance = 1e-14)
  # Across the antimeridian the pair is just as close.
  expect_equal(suppressWarnings(vcov_plain(fake, data.frame(lon = c(179.5, -179.5), lat = 0), 200)), v,
               tolerance = 1e-12)
})

test_that("great-circle distances are exact at short range and at the cutoff's edge", {
  # The haversine distance in the documented order, from coordinates that
  # subtract exactly; cos(latitude) from the complement beyond 45 degrees.
  rad <- pi / 180
  cos_lat <- function(lat) {
    a <- abs(lat)
    ifelse(a <= 45, cos(a * rad), sin((90 - a) * rad))
  }
  exact_km <- function(lat1, lon1, lat2, lon2) {
    s <- sin((lat2 - lat1) * rad / 2)
    t <- sin((lon2 - lon1) * rad / 2)
    2 * 6371 * asin(pmin(1, sqrt(s * s + (cos_lat(lat1) * cos_lat(lat2)) * (t * t))))
  }
  set.seed(74)
  n <- 200
  lat1 <- runif(n, -70, 70)
  lon1 <- runif(n, -180, 180)
  step <- 10^runif(n, -10, -1)  # 0.01 mm to 10 km
  lat2 <- lat1 + step * runif(n, -1, 1)
  lon2 <- lon1 + step * runif(n, -1, 1)
  d <- exact_km(lat1, lon1, lat2, lon2)
  pair <- function(i, cutoff, kernel, scores = diag(2)) {
    call_routine("hac_sphere", c(lon1[i], lon2[i]), c(lat1[i], lat2[i]), c(1L, 1L), scores,
                 cutoff, kernel, 1L, integer(), 0L)[[1]]
  }
  # Uniform: a cutoff equal to the distance includes the pair, as planar
  # distances do; one a rounding step below it does not.
  at_edge <- vapply(seq_len(n), function(i) attr(pair(i, d[i], 2L), "distinct_pairs"), 0)
  expect_identical(at_edge, rep(2, n))
  below <- vapply(seq_len(n), function(i) attr(pair(i, d[i] * (1 - 2^-52), 2L), "distinct_pairs"), 0)
  expect_identical(below, rep(0, n))
  # Bartlett weights to a few ulps at every range: scores (1, 0) and (0, 1)
  # put the weight alone off the diagonal.
  w <- vapply(seq_len(n), function(i) pair(i, d[i] / 0.9, 1L)[1, 2], 0)
  expect_lt(max(abs(w - (1 - d / (d / 0.9)))), 4 * .Machine$double.eps)
})

test_that("great-circle weights keep their precision across the antimeridian and at the poles", {
  # One pair of scores 1 and 1: the meat's off-diagonal is the pair's weight.
  weight <- function(lon, lat, cutoff) {
    meat <- quorlan:::cpp_hac_sphere(lon, lat, c(1L, 1L), matrix(1, 2), cutoff, 1L, 1L, integer(), 0L)[[1]]
    meat[1, 1] / 2 - 1
  }
  # The exact distances, from differences of degrees that subtract exactly.
  km <- function(degrees) 6371 * degrees * pi / 180
  cases <- list(
    antimeridian_22m = list(lon = c(179.9999, -179.9999), lat = c(0, 0), d = km(2 * (180 - 179.9999))),
    antimeridian_22mm = list(lon = c(179.9999999, -179.9999999), lat = c(0, 0),
                             d = km(2 * (180 - 179.9999999))),
    east_of_180 = list(lon = c(359.9999, 0.0001), lat = c(0, 0), d = km((360 - 359.9999) + 1e-4)),
    over_the_pole = list(lon = c(0, 180), lat = c(89.9999999, 89.9999999), d = km(2 * (90 - 89.9999999))),
    the_pole = list(lon = c(0, 90), lat = c(90, 90), d = 0)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    cutoff <- if (case$d > 0) 2 * case$d else 1
    w <- weight(case$lon, case$lat, cutoff)
    expect_lt(abs(w - (1 - case$d / cutoff)), 1e-14, label = name)
  }
})
