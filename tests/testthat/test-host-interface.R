# The boundary with R: registration, argument conversion and the conditions
# that unusable arguments raise.

test_that("the seven core routines head the registration table, further ones follow", {
  routines <- getDLLRegisteredRoutines("quorlan")$.Call
  info <- data.frame(
    name = vapply(routines, function(r) r$name, ""),
    args = vapply(routines, function(r) r$numParameters, 1L)
  )
  expect_identical(info$name, paste0("_quorlan_", c(
    "dijkstra_distances", "dijkstra_nearest", "dijkstra_pairs",
    "nearest_segment", "points_in_rings", "hac_euclidean", "hac_network", "lattice_of", "hac_lattice",
    "hac_network_edges",
    "hac_pairs", "hac_plane", "residual_bins_plane", "score_crossprod", "linear_scores", "hac_serial",
    "hac_sphere", "residual_bins_sphere", "sphere_reach", "nearest_segment_threads",
    "neighbour_sums", "distance_weights", "segment_measures", "line_pieces", "location_ids", "edge_positions", "node_components",
    "line_end_nodes", "network_arcs", "distance_rows", "pair_rows", "points_in_features",
    "scpc_distances", "scpc_sums", "matrix_vertices", "matrix_segments",
    "nearest_arc")))
  expect_identical(info$args, c(8L, 7L, 8L, 6L, 5L, 4L, 11L, 3L, 10L, 15L, 7L, 9L, 6L, 2L, 4L, 4L, 9L, 6L, 1L, 7L, 9L, 3L,
                                6L, 5L, 2L, 6L, 3L, 4L, 5L, 9L, 9L, 7L, 4L, 4L, 2L, 2L, 6L))
  expect_length(getDLLRegisteredRoutines("quorlan")$.C, 0)
  expect_length(getDLLRegisteredRoutines("quorlan")$.External, 0)
})

test_that("dynamic lookup is off: unregistered symbols cannot be found", {
  dll <- getLoadedDLLs()[["quorlan"]]
  expect_false(unclass(dll)$dynamicLookup)
  expect_false(is.loaded("points_in_rings", PACKAGE = "quorlan"))
  expect_error(.Call("points_in_rings", 1, 1, 1, 1, 1L, PACKAGE = "quorlan"))
})

square <- list(rx = c(0, 1, 1, 0), ry = c(0, 0, 1, 1), id = rep(1L, 4))

expect_cpp_error <- function(expr, class, message) {
  cnd <- tryCatch(expr, error = identity)
  expect_s3_class(cnd, "error")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), message)
}

test_that("unusable arguments raise the documented conditions", {
  nc <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list(quote(call_routine("points_in_rings", "a", 0, square$rx, square$ry, square$id)),
         "Rcpp::not_compatible", nc("character", "double")),
    list(quote(call_routine("points_in_rings", 0, 0, square$rx, square$ry, "1")),
         "Rcpp::not_compatible", nc("character", "integer")),
    list(quote(call_routine("points_in_rings", NULL, 0, square$rx, square$ry, square$id)),
         "Rcpp::not_compatible", nc("NULL", "double")),
    list(quote(call_routine("points_in_rings", list(1), 0, square$rx, square$ry, square$id)),
         "Rcpp::not_compatible", nc("list", "double")),
    list(quote(call_routine("hac_euclidean", 0, 0, data.frame(a = 1), 1)),
         "Rcpp::not_compatible", nc("list", "double")),
    list(quote(call_routine("hac_euclidean", 0, 0, 1, 1)),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(call_routine("hac_euclidean", 0, 0, matrix("a"), 1)),
         "Rcpp::not_compatible", nc("character", "double")),
    list(quote(call_routine("hac_euclidean", 0, 0, matrix(1), NULL)),
         "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(quote(call_routine("hac_euclidean", 0, 0, matrix(1), numeric())),
         "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(quote(call_routine("hac_euclidean", 0, 0, matrix(1), c(1, 2, 3))),
         "Rcpp::not_compatible", "Expecting a single value: [extent=3]."),
    list(quote(call_routine("dijkstra_nearest", 0L, integer(), numeric(), "a",
                            integer(), integer(), 0L)),
         "Rcpp::not_compatible", nc("character", "integer")),
    # Converted from the last argument to the first: the rightmost bad one is reported.
    list(quote(call_routine("hac_euclidean", "a", 0, 1, 1)),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(call_routine("points_in_rings", "a", NULL, square$rx, square$ry, square$id)),
         "Rcpp::not_compatible", nc("NULL", "double")),
    list(quote(call_routine("dijkstra_distances", 0L, integer(), numeric(), -1L,
                            integer(), integer(), 0L, 1)),
         "std::length_error", "cannot create std::vector larger than max_size()")
  )
  for (case in cases) expect_cpp_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("the call is refused by R when the argument count is wrong", {
  expect_error(call_routine("points_in_rings", 0, 0, 0, 0), "expecting 5")
})

test_that("values of other types are coerced as R coerces them", {
  at <- function(px, py, ring_id = square$id) {
    call_routine("points_in_rings", px, py, square$rx, square$ry, ring_id)
  }
  expect_identical(at(c(0L, 2L), c(0L, 0L)), at(c(0, 2), c(0, 0)))
  expect_identical(at(TRUE, 0.5), at(1, 0.5))
  expect_identical(at(0.5, 0.5, c(1.9, 1.2, 1.7, 1)), at(0.5, 0.5))
  expect_identical(call_routine("hac_euclidean", c(0, 1), c(0, 0), matrix(1:2), 3),
                   call_routine("hac_euclidean", c(0, 1), c(0, 0), matrix(c(1, 2)), 3))
})

test_that("a failed call leaves the next one unaffected", {
  set.seed(1)
  before <- .Random.seed
  expect_error(call_routine("points_in_rings", "a", 0, 0, 0, 1L))
  expect_identical(.Random.seed, before)
  expect_identical(call_routine("points_in_rings", 0.5, 0.5, square$rx, square$ry, square$id),
                   TRUE)
})
