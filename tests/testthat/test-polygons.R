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
  expect_error(in_polygons(list(1), fixture_rings), "`points` must be sf or sp POINT geometries")
  expect_error(in_polygons(data.frame(a = 1), fixture_rings), "`points` must be sf or sp POINT geometries.*not a data frame with columns `a`")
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

test_that("features keep the user's ids; empty and non-numeric inputs are handled", {
  rings <- transform(fixture_rings, feature = c(rep(10, 8), rep(3, 4)))
  expect_identical(which_polygon(pts, rings), c(10, NA, 3, 3, NA, NA, 10))
  named <- transform(fixture_rings, feature = rep(c("park", "lot"), c(8, 4)))
  expect_identical(which_polygon(pts[1:3, ], named), c("park", NA, "lot"))
  expect_error(which_polygon(data.frame(x = factor(1), y = 1), fixture_rings),
               "`points\\$x` must be numeric, not a factor")
  # Vertices named as longitude and latitude, as points may be.
  lonlat <- with(fixture_rings, data.frame(Longitude = x, lat = y, ring = ring, feature = feature))
  expect_identical(which_polygon(pts, lonlat), which_polygon(pts, fixture_rings))
})

test_that("sf layers: empty layers and EMPTY features give NA, CRSs must agree", {
  skip_if_not_installed("sf")
  sq <- function(x0, y0, s) sf::st_polygon(list(matrix(c(x0, y0, x0 + s, y0, x0 + s, y0 + s,
                                                          x0, y0 + s, x0, y0), ncol = 2, byrow = TRUE)))
  polys <- sf::st_sf(id = 1:3, geometry = sf::st_sfc(sf::st_polygon(), sq(0, 0, 2), sq(5, 5, 1),
                                                    crs = 32632))
  p <- sf::st_as_sf(data.frame(x = c(1, 5.5, 9), y = c(1, 5.5, 9)), coords = c("x", "y"), crs = 32632)
  expect_identical(which_polygon(p, polys), c(2L, 3L, NA))
  expect_identical(which_polygon(p, polys[0, ]), rep(NA_integer_, 3))
  expect_silent(nowhere <- snap_to_lines(p, sf::st_cast(polys[0, ], "MULTILINESTRING")))
  expect_identical(nowhere$line, rep(NA_integer_, 3))
  expect_true(all(sf::st_is_empty(nowhere)))
  expect_identical(unname(as.numeric(sf::st_bbox(nowhere))), rep(NA_real_, 4))
  p_empty <- rbind(p, sf::st_sf(geometry = sf::st_sfc(sf::st_point(), crs = 32632)))
  expect_identical(which_polygon(p_empty, polys), c(2L, 3L, NA, NA))
  expect_error(which_polygon(sf::st_transform(p, 3857), polys),
               "`points` and `polygons` must be in the same coordinate reference system; `points` is in .*EPSG:3857.* and `polygons` in .*EPSG:32632")
  # lon/lat polygons are tested with straight edges in degrees.
  ll <- sf::st_set_crs(sf::st_sf(geometry = sf::st_sfc(sq(10, 50, 1))), 4326)
  q <- sf::st_as_sf(data.frame(lon = c(10.5, 12), lat = c(50.5, 50.5)), coords = c("lon", "lat"), crs = 4326)
  expect_identical(which_polygon(q, ll), c(1L, NA))
})

# The per-feature rule, feature by feature: a feature is tried for the
# points inside its bounding box (closed), features in ascending order, and
# the first whose even-odd parity is odd keeps the point.
slow_which_feature <- function(px, py, rings) {
  found <- rep(NA_integer_, length(px))
  for (f in sort(unique(rings$feature))) {
    r <- rings[rings$feature == f, ]
    keep <- !is.na(r$x) & !is.na(r$y)
    if (!any(keep)) next
    box <- c(range(r$x[keep]), range(r$y[keep]))
    cand <- which(is.na(found) & !is.na(px) & !is.na(py) & px >= box[1] & px <= box[2] &
                    py >= box[3] & py <= box[4])
    if (!length(cand)) next
    inside <- call_routine("points_in_rings", px[cand], py[cand], r$x, r$y, r$ring)
    found[cand[inside]] <- f
  }
  found
}

test_that("all features at once give exactly the per-feature answers", {
  set.seed(31)
  # A 12 x 12 grid of unit cells (shared edges), a few with holes, and
  # random overlapping polygons of many vertices on top.
  cells <- expand.grid(i = 0:11, j = 0:11)
  sq <- function(x0, y0, s) data.frame(x = x0 + c(0, s, s, 0), y = y0 + c(0, 0, s, s))
  rings <- do.call(rbind, lapply(seq_len(nrow(cells)), function(k) {
    out <- cbind(sq(cells$i[k], cells$j[k], 1), ring = 2 * k - 1, feature = k)
    if (k %% 7 == 0) out <- rbind(out, cbind(sq(cells$i[k] + 0.25, cells$j[k] + 0.25, 0.5),
                                             ring = 2 * k, feature = k))
    out
  }))
  blobs <- do.call(rbind, lapply(1:30, function(b) {
    a <- sort(runif(40, 0, 2 * pi))
    r <- runif(40, 0.5, 2)
    data.frame(x = runif(1, 0, 12) + r * cos(a), y = runif(1, 0, 12) + r * sin(a),
               ring = 1000 + b, feature = nrow(cells) + b)
  }))
  rings <- rbind(blobs, rings)  # features need not come in order
  rings$feature <- match(rings$feature, unique(rings$feature))
  px <- c(runif(4000, -1, 13), rep(0:12, 13), rings$x[1:300])
  py <- c(runif(4000, -1, 13), rep(0:12, each = 13), rings$y[1:300])
  px[c(5, 9)] <- NA
  rings$ring <- cumsum(c(TRUE, diff(rings$ring) != 0))
  slow <- slow_which_feature(px, py, rings)
  for (threads in c(1L, 3L)) {
    expect_identical(call_routine("points_in_features", px, py, rings$x, rings$y, rings$ring,
                                  rings$feature, threads), slow)
  }
  expect_identical(which_polygon(cbind(px, py), rings), slow_which_feature(px, py, rings))
})

test_that("sf layers read from their matrices agree with st_coordinates()", {
  skip_if_not_installed("sf")
  set.seed(32)
  cells <- sf::st_make_grid(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 10, ymax = 10)), n = c(7, 5))
  holed <- sf::st_sfc(sf::st_polygon(list(matrix(c(0, 0, 3, 0, 3, 3, 0, 3, 0, 0), ncol = 2, byrow = TRUE),
                                          matrix(c(1, 1, 2, 1, 2, 2, 1, 2, 1, 1), ncol = 2, byrow = TRUE))))
  polys <- c(holed, cells)
  p <- cbind(runif(2000, -1, 11), runif(2000, -1, 11))
  multi <- sf::st_cast(polys, "MULTIPOLYGON")
  expect_identical(which_polygon(p, polys), which_polygon(p, multi))
  lines <- sf::st_cast(polys, "MULTILINESTRING")
  single <- sf::st_cast(lines, "LINESTRING")
  expect_identical(snap_to_lines(p, single), snap_to_lines(p, sf::st_cast(single, "MULTILINESTRING")))
  with_empty <- c(single[1:3], sf::st_sfc(sf::st_linestring()), single[-(1:3)])
  expect_true(inherits(with_empty, "sfc_LINESTRING"))
  snapped <- snap_to_lines(p, with_empty)
  expect_identical(snapped$distance, snap_to_lines(p, single)$distance)
  expect_false(any(snapped$line == 4))
  # The empty line gives no edge: joined at their ends, the closed cells are
  # one edge each, and line 5 gives the fourth.
  expect_identical(suppressWarnings(network_from_lines(with_empty, junctions = "ends"))$edges$line[4],
                   5L)
  expect_false(4L %in% suppressWarnings(network_from_lines(with_empty))$edges$line)
  pts <- sf::st_as_sf(data.frame(x = p[, 1], y = p[, 2]), coords = c("x", "y"))
  expect_identical(which_polygon(pts, polys), which_polygon(p, polys))
  expect_error(quorlan:::cpp_matrix_vertices(list(matrix(1:4, 2), "a"), "lines"),
               "`lines` must hold numeric matrices with x and y in their first two columns; element 2 is not one")
  expect_error(quorlan:::cpp_matrix_segments(list(matrix(1:4, 4)), "lines"), "element 1 is not one")
})

test_that("points in chunks over future workers give the sequential answers", {
  skip_if_not_installed("future.apply")
  set.seed(71)
  p <- cbind(runif(3000, -1, 7), runif(3000, -1, 5))
  p[5, ] <- NA
  roads <- data.frame(x1 = c(0, 10, 0), y1 = c(0, 0, 5), x2 = c(10, 10, 10), y2 = c(0, 10, 5),
                      line = c(1, 1, 2))
  which_ref <- which_polygon(p, fixture_rings)
  snap_ref <- snap_to_lines(p, roads)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  for (plan in test_plans()) {
    use_plan(plan)
    expect_identical(which_polygon(p, fixture_rings, parallel = TRUE), which_ref)
    expect_identical(in_polygons(p, fixture_rings, parallel = TRUE), !is.na(which_ref))
    expect_identical(snap_to_lines(p, roads, parallel = TRUE), snap_ref)
  }
  expect_error(which_polygon(p, fixture_rings, parallel = NA), "`parallel` must be")
})

test_that("chunks and tiles in futures report progress through progressr", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  # Progress steps, without the start and the end of the progressor.
  steps <- function(expr) {
    n <- 0
    withCallingHandlers(expr, progression = function(c) {
      if (identical(c$type, "update")) n <<- n + 1
    })
    n
  }
  set.seed(72)
  p <- cbind(runif(300, -1, 7), runif(300, -1, 5))
  d <- data.frame(x = runif(200, 0, 20), y = runif(200, 0, 20), z = rnorm(200))
  d$w <- d$z + rnorm(200)
  fit <- lm(w ~ z, data = d)
  net <- network_from_edges(data.frame(from = 1:4, to = c(2:4, 1), weight = 1))
  for (plan in test_plans()) {
    use_plan(plan)
    expect_identical(steps(which_polygon(p, fixture_rings, parallel = TRUE)),
                     as.numeric(future::nbrOfWorkers()))
    expect_identical(steps(network_distances(net, 1:4, chunk_size = 1, parallel = TRUE)), 4)
    # 200 points in tiles of about 50: one step per tile.
    tiles <- length(quorlan:::tile_tasks(list(u = list(d$x, d$y), reach = 2),
                                         list(x = d$x, y = d$y, scores = matrix(0, 200),
                                              panel = list(group = rep(1L, 200))), 50))
    expect_gt(tiles, 1)
    expect_identical(steps(vcovConley(fit, d[c("x", "y")], 2, parallel = TRUE, tile_size = 50)),
                     as.numeric(tiles))
  }
})
