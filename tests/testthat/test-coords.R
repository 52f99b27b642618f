# How locations are read: which inputs are longitude/latitude, which are
# planar, which say neither, and the same reader behind every function.

boston_fit <- function() {
  skip_if_not_installed("spData")
  boston <- new.env()
  utils::data("boston", package = "spData", envir = boston)
  d <- boston$boston.c
  list(data = d, fit = lm(log(CMEDV) ~ CRIM + RM, data = d))
}

test_that("coordinates that state no kind warn when they could be degrees", {
  skip_if_not_installed("sf")
  b <- boston_fit()
  d <- b$data
  pts <- sf::st_as_sf(d, coords = c("LON", "LAT"), crs = 4326)
  ref <- vcov_plain(b$fit, pts, 5)
  expect_identical(vcov_plain(b$fit, ~ LON + LAT, 5), ref)
  expect_identical(attr(vcovConley(b$fit, ~ LON + LAT, 5), "distance"), "great circle")
  unstated <- list(st_coordinates = sf::st_coordinates(pts), unnamed = cbind(d$LON, d$LAT),
                   no_crs = sf::st_set_crs(pts, NA))
  for (form in names(unstated)) {
    coords <- unstated[[form]]
    # Read as planar degrees, a 5 km cutoff reaches every pair: that warns too.
    warned <- capture_warnings(v <- vcov_plain(b$fit, coords, 5))
    expect_match(warned, "`coords` state no kind .* read as planar coordinates.*`distance = \"great circle\"`.*`distance = \"planar\"`",
                 all = FALSE, label = form)
    expect_false(isTRUE(all.equal(v, ref)), label = form)
    expect_identical(vcov_plain(b$fit, coords, 5, distance = "great circle"), ref, label = form)
    expect_no_warning(vcovConley(b$fit, coords, 0.05, distance = "planar"))
  }
  # Stated kinds are quiet: columns x and y, a projected CRS, or outside degree ranges.
  expect_no_warning(vcovConley(b$fit, data.frame(x = d$LON, y = d$LAT), 0.05))
  expect_no_warning(vcovConley(b$fit, cbind(d$LON * 1e3, d$LAT * 1e3), 50))
  # An explicit choice is obeyed, except where the CRS says otherwise.
  expect_identical(vcov_plain(b$fit, ~ LON + LAT, 0.05, distance = "planar"),
                   vcov_plain(b$fit, data.frame(x = d$LON, y = d$LAT), 0.05))
  expect_error(vcovConley(b$fit, pts, 5, distance = "planar"),
               "`distance = \"planar\"` does not fit `coords`, whose CRS \\(WGS 84 \\(EPSG:4326\\)\\) is longitude/latitude")
  utm <- sf::st_transform(pts, 32619)
  expect_error(vcovConley(b$fit, utm, 5, distance = "great circle"), "whose CRS .* is projected")
  expect_error(vcovConley(b$fit, utm, 5, network = network_from_lines(data.frame(x1 = 0, y1 = 0, x2 = 1, y2 = 0, line = 1)), distance = "great circle"),
               "`distance = \"great circle\"` cannot be used with `network`")
})

test_that("sp points and polygons are read through sf, with their CRS", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  skip_if_not_installed("spData")
  dams <- new.env()
  utils::data("SplashDams", package = "spData", envir = dams)
  dams <- dams$SplashDams
  d <- as.data.frame(dams)
  fit <- lm(height ~ lastDate, data = d)  # rows without a height are dropped
  kept <- !is.na(d$height) & !is.na(d$lastDate)
  as_sf <- sf::st_as_sf(dams)
  ref <- vcov_plain(lm(height ~ lastDate, data = d[kept, ]), as_sf[kept, ], 50)
  expect_identical(vcov_plain(fit, dams, 50), ref)
  expect_identical(attr(vcovConley(fit, dams, 50), "unit"), "km")
  square <- sf::st_sfc(sf::st_polygon(list(cbind(c(-125, -120, -120, -125, -125),
                                                 c(42, 42, 47, 47, 42)))), crs = sf::st_crs(as_sf))
  sp_square <- methods::as(sf::st_sf(geometry = square), "Spatial")
  expect_identical(which_polygon(dams, sp_square), which_polygon(as_sf, square))
})

test_that("point functions read longitude/latitude names as vcovConley() does", {
  rings <- data.frame(x = c(0, 4, 4, 0), y = c(0, 0, 4, 4), ring = 1)
  xy <- data.frame(x = c(1, 5, 2), y = c(1, 1, 3.5))
  expect_identical(which_polygon(data.frame(lon = xy$x, lat = xy$y), rings),
                   which_polygon(xy, rings))
  expect_identical(which_polygon(data.frame(Latitude = xy$y, Longitude = xy$x), rings),
                   which_polygon(xy, rings))
  roads <- data.frame(x1 = c(0, 0), y1 = c(0, 2), x2 = c(6, 6), y2 = c(0, 2))
  expect_identical(snap_to_lines(data.frame(lng = xy$x, lat = xy$y), roads),
                   snap_to_lines(xy, roads))
  expect_error(snap_to_lines(data.frame(lon = 1, lat = 2, x = 1, y = 2), roads),
               "`points` has both planar columns `x`, `y` and longitude/latitude columns `lon`, `lat`")
})

test_that("snapping warns when points lie farther from the lines than their extent", {
  # Longitude/latitude points against lines in metres.
  roads <- data.frame(x1 = c(5e5, 5e5), y1 = c(5e6, 5e6 + 400), x2 = c(5e5 + 800, 5e5 + 800),
                      y2 = c(5e6, 5e6 + 400))
  expect_warning(hit <- snap_to_lines(data.frame(lon = c(10.1, 10.2), lat = c(45, 45.1)), roads),
                 "2 of 2 points lie farther from the nearest line than the lines' whole extent \\(894.4\\)")
  expect_gt(min(hit$distance), 1e6)
  expect_no_warning(snap_to_lines(data.frame(x = 5e5 + 100, y = 5e6 + 300), roads))
  expect_no_warning(snap_to_lines(data.frame(x = NA_real_, y = 1), roads))
})

test_that("points with Z or M values are read as their x and y, whatever made them", {
  skip_if_not_installed("sf")
  set.seed(5)
  n <- 40
  d <- data.frame(x = runif(n, 0, 10), y = runif(n, 0, 10), z = rnorm(n), m = runif(n))
  d$w <- d$z + rnorm(n)
  # st_as_sf() leaves z_range and m_range unset on these layers.
  layers <- list(
    xyz = sf::st_as_sf(d, coords = c("x", "y", "z")),
    xym = sf::st_as_sf(d, coords = c("x", "y", "m"), dim = "XYM"),
    xyzm = sf::st_as_sf(d, coords = c("x", "y", "z", "m"), dim = "XYZM"),
    cast = sf::st_sf(geometry = sf::st_cast(sf::st_sfc(sf::st_multipoint(as.matrix(d[c("x", "y", "z")]))), "POINT"))
  )
  flat <- sf::st_as_sf(d, coords = c("x", "y"))
  squares <- sf::st_sf(geometry = sf::st_sfc(
    sf::st_polygon(list(cbind(c(0, 5, 5, 0, 0), c(0, 0, 10, 10, 0)))),
    sf::st_polygon(list(cbind(c(5, 10, 10, 5, 5), c(0, 0, 10, 10, 0))))))
  roads <- data.frame(x1 = c(0, 5), y1 = c(5, 0), x2 = c(10, 5), y2 = c(5, 10))
  net <- network_from_lines(transform(roads, line = 1:2))
  fit <- lm(w ~ z, data = d)
  for (name in names(layers)) {
    p <- layers[[name]]
    expect_identical(which_polygon(p, squares), which_polygon(flat, squares), label = name)
    expect_identical(in_polygons(p, squares), in_polygons(flat, squares), label = name)
    expect_identical(sf::st_drop_geometry(snap_to_lines(p, roads)),
                     sf::st_drop_geometry(snap_to_lines(flat, roads)), label = name)
    expect_identical(unname(network_distances(net, p[1:5, ], p[6:9, ])),
                     unname(network_distances(net, flat[1:5, ], flat[6:9, ])), label = name)
    expect_identical(vcov_plain(fit, p, 3, distance = "planar"),
                     vcov_plain(fit, flat, 3, distance = "planar"), label = name)
  }
})

test_that("the unit of a projected CRS is read however the CRS writes it", {
  skip_if_not_installed("sf")
  skip_if_not_installed("units")
  esri <- 'PROJCS["NC_Lambert",GEOGCS["GCS_North_American_1983",DATUM["D_North_American_1983",SPHEROID["GRS_1980",6378137.0,298.257222101]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic"],PARAMETER["False_Easting",609601.22],PARAMETER["False_Northing",0.0],PARAMETER["Central_Meridian",-79.0],PARAMETER["Standard_Parallel_1",34.33333333333334],PARAMETER["Standard_Parallel_2",36.16666666666666],PARAMETER["Latitude_Of_Origin",33.75],UNIT["%s",%s]]'
  set.seed(2)
  d <- data.frame(x = runif(50, 0, 20), y = runif(50, 0, 20), z = rnorm(50))
  d$w <- d$z + rnorm(50)
  fit <- lm(w ~ z, data = d)
  cases <- list(list("Meter", "1.0", "m", 1000), list("Kilometer", "1000.0", "km", 1),
                list("Foot_US", "0.3048006096012192", "us-ft", 1000 / 0.3048006096012192))
  for (case in cases) {
    crs <- sf::st_crs(sprintf(esri, case[[1]], case[[2]]))
    pts <- sf::st_as_sf(d, coords = c("x", "y"), crs = crs)
    # A kilometre reaches every pair of some of these and none of others:
    # the warnings saying so are not what is tested here.
    v <- vcovConley(fit, pts, cutoff = 5)
    expect_identical(attr(v, "unit"), case[[3]], label = case[[1]])
    expect_equal(suppressWarnings(vcov_plain(fit, pts, cutoff = units::set_units(1, "km"))),
                 suppressWarnings(vcov_plain(fit, pts, cutoff = case[[4]])), tolerance = 1e-15,
                 label = case[[1]])
  }
})
