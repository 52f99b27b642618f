pts <- data.frame(x = c(0.5, 2, 5, 4, 9, NA, 0), y = c(0.5, 2, 1, 1, 9, 1, 0))

test_that("points are assigned to the feature that contains them", {
  expect_identical(which_polygon(pts, fixture_rings), c(1, NA, 2, 2, NA, NA, 1))
  expect_identical(in_polygons(pts, fixture_rings), c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE))
  # Matrix input for points and rings; a single feature when `feature` is absent.
  expect_identical(in_polygons(as.matrix(pts), as.matrix(fixture_rings[1:8, 1:3])),
                   c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE))
})

test_that("the prefilter does not change answers of the compiled routine", {
  set.seed(21)
  px <- runif(3000, -1, 7); py <- runif(3000, -1, 5)
  px[1:200] <- round(px[1:200]); py[1:200] <- round(py[1:200])
  expected <- rep(NA_real_, 3000)
  for (f in 2:1) {
    r <- fixture_rings[fixture_rings$feature == f, ]
    expected[quorlan:::points_in_rings(px, py, r$x, r$y, r$ring)] <- f
  }
  expect_identical(which_polygon(cbind(px, py), fixture_rings), expected)
})

test_that("bad polygon and point inputs are refused clearly", {
  expect_error(in_polygons(pts, data.frame(x = 1, y = 1)), "`polygons` must have columns `x`, `y`, `ring`; `ring` is missing")
  expect_error(in_polygons(list(1), fixture_rings), "`points` must be an sf POINT object")
  expect_error(in_polygons(data.frame(a = 1), fixture_rings), "`points` must have columns `x`, `y`; `x`, `y` are missing")
  expect_error(in_polygons(pts, transform(fixture_rings, ring = NA)), "`polygons\\$ring` must not contain missing")
  expect_identical(which_polygon(pts[0, ], fixture_rings), numeric())
})

test_that("sf polygons with holes and multipolygons are read as features", {
  skip_if_not_installed("sf")
  sq <- function(x0, y0, s) matrix(c(x0, y0, x0 + s, y0, x0 + s, y0 + s, x0, y0 + s, x0, y0), ncol = 2, byrow = TRUE)
  holed <- sf::st_polygon(list(sq(0, 0, 4), sq(1, 1, 2)))
  multi <- sf::st_multipolygon(list(list(sq(4, 0, 2)), list(sq(10, 10, 1))))
  polys <- sf::st_sf(name = c("a", "b"), geometry = sf::st_sfc(holed, multi))
  p <- sf::st_as_sf(data.frame(x = c(0.5, 2, 5, 10.5, 20), y = c(0.5, 2, 1, 10.5, 20)),
                    coords = c("x", "y"))
  expect_identical(which_polygon(p, polys), c(1L, NA, 2L, 2L, NA))
  expect_identical(which_polygon(p, sf::st_geometry(polys)), c(1L, NA, 2L, 2L, NA))
  # Agrees with GEOS away from boundaries.
  set.seed(2)
  q <- sf::st_as_sf(data.frame(x = runif(500, -1, 12), y = runif(500, -1, 12)), coords = c("x", "y"))
  geos <- vapply(sf::st_intersects(q, polys), function(i) if (length(i)) i[1] else NA_integer_, 1L)
  expect_identical(which_polygon(q, polys), geos)
  expect_error(which_polygon(p, sf::st_sfc(sf::st_point(c(0, 0)))), "POLYGON or MULTIPOLYGON")
})
