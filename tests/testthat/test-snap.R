roads <- data.frame(x1 = c(0, 10, 0), y1 = c(0, 0, 5), x2 = c(10, 10, 10), y2 = c(0, 10, 5),
                    line = c(1, 1, 2))

test_that("points snap to the nearest line with positions along it", {
  s <- snap_to_lines(data.frame(x = c(3, 12, 4, NA), y = c(1, 8, 4.5, 0)), roads)
  expect_identical(s$line, c(1, 1, 2, NA))
  expect_identical(s$segment, c(1L, 2L, 1L, NA))
  expect_identical(s$distance, c(1, 2, 0.5, NA))
  expect_identical(s$t, c(0.3, 0.8, 0.4, NA))
  expect_identical(s$along, c(3, 18, 4, NA))
  expect_identical(s$x, c(3, 10, 4, NA))
  expect_identical(s$y, c(0, 8, 5, NA))
})

test_that("segments of a line may be given out of order of lines", {
  shuffled <- roads[c(3, 1, 2), ]
  s <- snap_to_lines(cbind(12, 8), shuffled)
  expect_identical(unlist(s[c("line", "segment", "along")], use.names = FALSE), c(1, 2, 18))
  expect_error(snap_to_lines(cbind(0, 0), data.frame(x1 = 1)), "`lines` must have columns `x1`, `y1`, `x2`, `y2`; `y1`, `x2`, `y2` are missing")
})

test_that("sf lines give the same answer as their segment table", {
  skip_if_not_installed("sf")
  l1 <- sf::st_linestring(matrix(c(0, 0, 10, 0, 10, 10), ncol = 2, byrow = TRUE))
  l2 <- sf::st_multilinestring(list(matrix(c(0, 5, 10, 5), ncol = 2, byrow = TRUE),
                                    matrix(c(20, 0, 20, 10), ncol = 2, byrow = TRUE)))
  lines <- sf::st_sf(id = 1:2, geometry = sf::st_sfc(l1, l2))
  p <- sf::st_as_sf(data.frame(x = c(3, 12, 4, 19), y = c(1, 8, 4.5, 2)), coords = c("x", "y"))
  s <- snap_to_lines(p, lines)
  expect_identical(s$line, c(1L, 1L, 2L, 2L))
  expect_identical(s$segment, c(1L, 2L, 1L, 2L))
  expect_identical(s$along, c(3, 18, 4, 12))
  # The distances agree with GEOS.
  geos <- as.numeric(sf::st_distance(p, lines[s$line, ], by_element = TRUE))
  expect_equal(s$distance, geos)
})

test_that("snapping reports the user's line ids and refuses non-numeric coordinates", {
  named <- data.frame(x1 = c(0, 5), y1 = 0, x2 = c(1, 6), y2 = 0, line = c("r1", "r2"))
  expect_identical(snap_to_lines(cbind(c(0, 6), 1), named)$line, c("r1", "r2"))
  expect_error(snap_to_lines(data.frame(x = factor(1), y = 1), named), "`points\\$x` must be numeric")
  expect_error(snap_to_lines(cbind(0, 0), transform(named, y2 = as.character(y2))),
               "`lines\\$y2` must be numeric, not a character vector")
})

test_that("sf geometries with integer or XYZ coordinates read as their x and y doubles", {
  skip_if_not_installed("sf")
  xy <- list(matrix(c(0, 10, 10, 0, 0, 10), 3), matrix(c(0, 10, 5, 5), 2))
  as_layer <- function(mats) sf::st_sfc(lapply(mats, sf::st_linestring))
  doubles <- as_layer(xy)
  integers <- as_layer(lapply(xy, function(m) matrix(as.integer(m), nrow(m))))
  xyz <- as_layer(lapply(xy, function(m) cbind(m, 7)))
  expect_true(is.integer(integers[[1]]))
  pts <- cbind(c(3, 12, 4), c(1, 8, 4.5))
  ref <- snap_to_lines(pts, doubles)
  net <- network_from_lines(doubles)
  for (layer in list(integers, xyz)) {
    expect_identical(snap_to_lines(pts, layer), ref)
    expect_identical(unclass(network_from_lines(layer))[c("offset", "head", "weight", "edges")],
                     unclass(net)[c("offset", "head", "weight", "edges")])
  }
  square <- sf::st_sfc(sf::st_polygon(list(matrix(c(0L, 4L, 4L, 0L, 0L, 0L, 0L, 4L, 4L, 0L), 5))))
  expect_true(is.integer(square[[1]][[1]]))
  expect_identical(which_polygon(cbind(c(1, 5), 1), square), c(1L, NA))
  expect_identical(in_polygons(cbind(c(1, 5), 1), square), c(TRUE, FALSE))
})

test_that("sf points snap to sf points of their CRS, lengths in its unit", {
  skip_if_not_installed("sf")
  roads <- data.frame(x1 = c(0, 10), y1 = c(0, 0), x2 = c(10, 10), y2 = c(0, 10), line = c(1, 1))
  pts <- data.frame(x = c(3, 12, NA), y = c(1, 8, 0))
  plain <- snap_to_lines(pts, roads)
  for (crs in list(32631, sf::NA_crs_)) {
    p <- sf::st_as_sf(pts[1:2, ], coords = c("x", "y"), crs = crs)
    p <- rbind(p, sf::st_sf(geometry = sf::st_sfc(sf::st_point(), crs = crs)))
    s <- snap_to_lines(p, sf::st_sf(geometry = sf::st_sfc(
      sf::st_linestring(cbind(c(0, 10, 10), c(0, 0, 10))), crs = crs)))
    expect_s3_class(s, "sf")
    expect_identical(sf::st_crs(s), sf::st_crs(p))
    expect_identical(unname(sf::st_coordinates(s)[1:2, ]), cbind(c(3, 10), c(0, 8)))
    expect_true(sf::st_is_empty(s)[3])
    metric <- !is.na(crs)
    expect_identical(inherits(s$distance, "units"), metric)
    expect_identical(as.numeric(s$distance), plain$distance)
    expect_identical(as.numeric(s$along), plain$along)
    expect_identical(names(sf::st_drop_geometry(s)), names(plain))
  }
})

test_that("one thread setting serves every threaded call, within the platform's limits", {
  old <- options(quorlan.threads = NULL)
  on.exit(options(old))
  withr_env <- function(vars, code) {
    saved <- vapply(names(vars), Sys.getenv, "", unset = NA)
    on.exit(for (v in names(vars)) {
      if (is.na(saved[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(saved[v]))
    })
    do.call(Sys.setenv, as.list(vars))
    code
  }
  withr_env(c("_R_CHECK_LIMIT_CORES_" = "false", OMP_THREAD_LIMIT = ""), {
    expect_identical(quorlan_threads(), 2L)
    expect_null(quorlan_threads(6))
    expect_identical(quorlan_threads(), 6L)
    expect_identical(quorlan_threads(5), 6L)
  })
  withr_env(c("_R_CHECK_LIMIT_CORES_" = "TRUE"), expect_identical(quorlan_threads(), 2L))
  withr_env(c("_R_CHECK_LIMIT_CORES_" = "false", OMP_THREAD_LIMIT = "3"),
            expect_identical(quorlan_threads(), 3L))
  expect_error(quorlan_threads(0), "`n` must be a single positive whole number")
  options(quorlan.threads = "many")
  expect_error(quorlan_threads(), "`options\\(quorlan.threads\\)` must be a single positive whole number")
  options(quorlan.threads = NULL)
  # Snapping gives the same answer on any number of threads.
  set.seed(9)
  m <- 3000
  lines <- data.frame(x1 = runif(m, 0, 100), y1 = runif(m, 0, 100))
  lines$x2 <- lines$x1 + runif(m, -2, 2)
  lines$y2 <- lines$y1 + runif(m, -2, 2)
  pts <- data.frame(x = runif(5000, 0, 100), y = runif(5000, 0, 100))
  one <- snap_to_lines(pts, lines, threads = 1)
  expect_identical(snap_to_lines(pts, lines, threads = test_threads(3)), one)
  expect_error(snap_to_lines(pts, lines, threads = 0), "`threads` must be a single positive whole number")
})
