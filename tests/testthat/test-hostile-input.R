# Every routine called with each argument replaced in turn by hostile values.
# Each call must return a result of the routine's shape or fail with an R
# error that carries a message; a warning (other than R's own coercion
# warning), a malformed result or a crash
# fails the test (run under the sanitizer build, stray reads abort).

hostile_values <- function(arg, kind) {
  set.seed(sum(utf8ToInt(arg)))
  common <- list(
    character = "a", null = NULL, list = list(1, 2), data_frame = data.frame(a = 1:2),
    closure = function() 1, logical = c(TRUE, NA)
  )
  numeric <- list(
    empty = numeric(), one = 0.5, na = NA_real_, nan = c(NaN, 1), pos_inf = c(Inf, 1),
    neg_inf = -Inf, mixed = c(NA, NaN, Inf, -Inf, 0), huge = c(1e308, -1e308),
    tiny = c(5e-324, -5e-324), garbage = rnorm(50) * 10^sample(-300:300, 50, replace = TRUE)
  )
  integer <- list(
    empty = integer(), one = 0L, na = NA_integer_, negative = -1L, huge = .Machine$integer.max,
    out_of_range = c(0L, 99L, -3L), decreasing = 5:0, fractional = c(0.7, 1.9, -0.5),
    garbage = sample(-1e9:1e9, 50)
  )
  scalar <- list(empty = integer(), three = 1:3, na = NA, negative = -1L, zero = 0L,
                 huge = .Machine$integer.max, nan = NaN, inf = Inf, neg_inf = -Inf)
  matrix <- list(vector = 1:4, empty = matrix(0, 0, 0), one_col = matrix(1, 1, 1),
                 na = matrix(NA_real_, 3, 2), chr = matrix("a", 2, 2), wide = matrix(rnorm(20), 2),
                 garbage = matrix(rnorm(12) * 1e300, 6))
  c(common, switch(kind, num = numeric, int = integer, scalar = scalar, matrix = matrix))
}

# The spatial kernels' result: one square meat per cutoff.
is_meat_list <- function(r) {
  is.list(r) && is.null(names(r)) && all(vapply(r, function(m) is.matrix(m) && nrow(m) == ncol(m), TRUE))
}

shape_ok <- list(
  points_in_rings = function(r) is.logical(r) && !anyNA(r) && is.null(attributes(r)),
  nearest_segment = function(r) identical(names(r), c("seg", "dist", "t")) && is.integer(r$seg) &&
    is.double(r$dist) && is.double(r$t) && length(unique(lengths(r))) == 1,
  nearest_segment_threads = function(r) identical(names(r), c("seg", "dist", "t")) &&
    is.integer(r$seg) && is.double(r$dist) && is.double(r$t) && length(unique(lengths(r))) == 1,
  residual_bins_plane = function(r) identical(names(r), c("pairs", "products", "distances")) &&
    length(unique(lengths(r))) == 1,
  residual_bins_sphere = function(r) identical(names(r), c("pairs", "products", "distances")) &&
    length(unique(lengths(r))) == 1,
  nearest_arc = function(r) identical(names(r), c("seg", "dist", "t", "lon", "lat")) && is.integer(r$seg) &&
    is.double(r$dist) && is.double(r$t) && length(unique(lengths(r))) == 1,
  dijkstra_distances = function(r) is.matrix(r) && is.double(r),
  distance_rows = function(r) is.matrix(r) && is.double(r),
  dijkstra_nearest = function(r) identical(names(r), c("dist", "src")) && is.double(r$dist) &&
    is.integer(r$src) && length(r$dist) == length(r$src),
  dijkstra_pairs = function(r) identical(names(r), c("i", "node", "dist")) && is.integer(r$i) &&
    is.integer(r$node) && is.double(r$dist) && length(unique(lengths(r))) == 1,
  pair_rows = function(r) identical(names(r), c("i", "node", "dist")) && is.integer(r$i) &&
    is.integer(r$node) && is.double(r$dist) && length(unique(lengths(r))) == 1,
  hac_euclidean = function(r) is.matrix(r) && nrow(r) == ncol(r),
  hac_network = function(r) is.matrix(r) && nrow(r) == ncol(r),
  hac_sphere = function(r) is_meat_list(r),
  hac_lattice = function(r) is_meat_list(r),
  scpc_distances = function(r) is.matrix(r) && is.double(r) && nrow(r) == ncol(r) &&
    !anyNA(r) && all(r >= 0),
  scpc_sums = function(r) identical(names(r), c("mean", "slope", "omega")) &&
    length(r$mean) == length(r$slope) && all(vapply(r$omega, is.matrix, TRUE)),
  lattice_of = function(r) is.null(r) || identical(names(r), c("col", "row", "nx", "ny", "dx", "dy", "y0", "circle")) &&
    length(r$col) == length(r$row) && all(r$col >= 0 & r$col < r$nx) && all(r$row >= 0 & r$row < r$ny),
  hac_plane = function(r) is_meat_list(r),
  neighbour_sums = function(r) identical(names(r), c("sums", "squared_sums", "counts")) &&
    is.matrix(r$sums) && is.matrix(r$squared_sums) && nrow(r$sums) == length(r$counts) &&
    nrow(r$squared_sums) == length(r$counts) && all(r$counts >= 0),
  distance_weights = function(r) is.double(r) && all(r <= 1),
  hac_pairs = function(r) is_meat_list(r),
  hac_serial = function(r) is.matrix(r) && nrow(r) == ncol(r),
  sphere_reach = function(r) is.double(r) && length(r) == 1 && r > 0 && r <= 2 + 1e-8,
  score_crossprod = function(r) is.matrix(r) && is.double(r) && nrow(r) == ncol(r),
  linear_scores = function(r) is.matrix(r) && is.double(r),
  hac_network_edges = function(r) is_meat_list(r),
  points_in_features = function(r) is.integer(r) && is.null(attributes(r)),
  matrix_vertices = function(r) identical(names(r), c("x", "y", "matrix")) &&
    length(unique(lengths(r))) == 1,
  matrix_segments = function(r) identical(names(r), c("x1", "y1", "x2", "y2", "matrix")) &&
    length(unique(lengths(r))) == 1,
  segment_measures = function(r) identical(names(r), c("length", "segment", "start")) &&
    is.integer(r$segment) && length(unique(lengths(r))) == 1,
  line_pieces = function(r) identical(names(r), c("piece", "from", "to", "x", "y")) &&
    is.integer(r$piece) && !is.unsorted(r$piece) &&
    length(r$from) == (if (length(r$piece)) max(r$piece) else 0L) &&
    length(r$from) == length(r$to) && length(r$x) == length(r$y) &&
    all(c(r$from, r$to) %in% seq_along(r$x)),
  location_ids = function(r) is.integer(r) && is.null(attributes(r)) && !anyNA(r),
  edge_positions = function(r) identical(names(r), c("edge", "along", "to_end")) &&
    is.integer(r$edge) && !anyNA(r$edge) && is.double(r$along) && is.double(r$to_end) &&
    length(unique(lengths(r))) == 1,
  node_components = function(r) is.integer(r) && is.null(attributes(r)),
  line_end_nodes = function(r) identical(names(r), c("from", "to", "x", "y")) &&
    is.integer(r$from) && length(unique(lengths(r[c("from", "to")]))) == 1 &&
    length(r$x) == length(r$y) && all(c(r$from, r$to) %in% seq_along(r$x)),
  network_arcs = function(r) identical(names(r), c("offset", "head", "weight")) &&
    is.integer(r$offset) && is.integer(r$head) && length(r$head) == length(r$weight) &&
    r$offset[length(r$offset)] == length(r$head)
)

net_args <- list(adj_offset = c(0L, 2L, 3L, 4L), adj_node = c(1L, 2L, 2L, 0L),
                 adj_weight = c(1, 2, 1, 3), n_nodes = 3L, sources = c(0L, 2L),
                 node_target = c(0L, 1L, 1L), n_targets = 2L)
baseline <- list(
  points_in_rings = list(px = c(0.5, 2), py = c(0.5, 2), rx = c(0, 1, 1, 0),
                         ry = c(0, 0, 1, 1), ring_id = c(1L, 1L, 1L, 1L)),
  nearest_segment = list(px = c(0.5, 3), py = c(1, 2), x1 = c(0, 1), y1 = c(0, 0),
                         x2 = c(1, 1), y2 = c(0, 1)),
  nearest_segment_threads = list(px = c(0.5, 3), py = c(1, 2), x1 = c(0, 1), y1 = c(0, 0),
                                 x2 = c(1, 1), y2 = c(0, 1), threads = 2L),
  dijkstra_distances = c(net_args, cutoff = 5),
  dijkstra_nearest = net_args,
  dijkstra_pairs = c(net_args, cutoff = 5),
  distance_rows = c(net_args, cutoff = 5, threads = 2L),
  pair_rows = c(net_args, cutoff = 5, threads = 2L),
  hac_euclidean = list(x = c(0, 1, 2), y = c(0, 0, 1), scores = matrix(1:6 + 0, 3), cutoff = 1.5),
  hac_network = list(pt_from = c(1L, 1L), pt_to = c(2L, 2L), pt_pos_from = c(2, 5),
                     pt_pos_to = c(8, 5), pt_access = c(0, 0), pair_from = c(1L, 2L, 1L, 2L),
                     pair_to = c(1L, 2L, 2L, 1L), pair_dist = c(0, 0, 10, 10), n_nodes = 2L,
                     scores = matrix(c(1, 2)), cutoff = 6),
  hac_sphere = list(lon = c(179.9, -179.9, 10), lat = c(0, 0.1, 89.9), group = c(1L, 1L, 2L),
                    scores = matrix(1:6 + 0, 3), cutoffs = c(50, 20), kernel = 1L, threads = 2L,
                    tile = integer(), own_tile = 0L),
  hac_plane = list(x = c(0, 1, 1), y = c(0, 0, 1), group = c(1L, 1L, 2L),
                   scores = matrix(1:6 + 0, 3), cutoffs = 1.5, kernel = 2L, threads = 2L,
                   tile = c(2L, 1L, 2L), own_tile = 2L),
  sphere_reach = list(cutoff = 100),
  neighbour_sums = list(x = c(10, 10.5, -170, 10), y = c(45, 46, 0, 45), group = c(1L, 1L, 1L, 2L),
                        sphere = TRUE, cutoff = 150, kernel = 6L, values = matrix(1:8 + 0, 4),
                        squared = matrix(1, 4, 1), threads = 2L),
  distance_weights = list(d = c(0, 0.5, 2, Inf), cutoff = 1, kernel = 1L),
  lattice_of = list(x = c(170, 175, -180, 170), y = c(0, 0, 5, 5), sphere = TRUE),
  scpc_distances = list(x = c(10, 10.5, -170), y = c(45, 46, 0), sphere = TRUE, threads = 2L),
  scpc_sums = list(d = matrix(c(0, 1, 2, 1, 0, 1.5, 2, 1.5, 0), 3), w = matrix(1:6 + 0, 3),
                   cs = c(0.5, 2), threads = 2L),
  hac_lattice = list(col = c(0L, 1L, 3L, 0L), row = c(0L, 0L, 1L, 1L), shape = c(4L, 2L, 0L),
                     spacing = c(5, 5, 0), sphere = TRUE, group = c(1L, 1L, 1L, 1L),
                     scores = matrix(1:8 + 0, 4), cutoffs = c(600, 300), kernel = 2L,
                     threads = 2L),
  hac_pairs = list(i = c(1L, 1L, 2L), j = c(2L, 3L, 3L), d = c(0.5, 2, Inf),
                   scores = matrix(1:6 + 0, 3), cutoffs = c(1, 3), kernel = 6L, threads = 2L),
  hac_serial = list(unit = c(1L, 1L, 1L, 2L), time = c(2001, 2002, 2004, 2001),
                    scores = matrix(1:8 + 0, 4), lag = 2),
  score_crossprod = list(scores = matrix(1:8 + 0, 4), threads = 2L),
  linear_scores = list(x = matrix(1:6 + 0, 3), e = c(1, -2, 0.5), w = c(1, 0, 2), threads = 2L),
  hac_network_edges = list(adj_offset = c(0L, 1L, 3L, 4L), adj_node = c(1L, 0L, 2L, 1L),
                           adj_weight = c(10, 10, 4, 4), edge_from = c(1L, 2L), edge_to = c(2L, 3L),
                           pt_edge = c(1L, 1L, 2L), pt_pos_from = c(2, 5, 1), pt_pos_to = c(8, 5, 3),
                           pt_access = c(0, 1, 0), pt_place = c(1L, 2L, 3L),
                           pt_group = c(1L, 1L, 1L),
                           scores = matrix(1:6 + 0, 3), cutoffs = c(6, 12), kernel = 1L,
                           threads = 2L),
  points_in_features = list(px = c(0.5, 2, 5), py = c(0.5, 2, 0.5), rx = c(0, 1, 1, 0, 4, 6, 6),
                            ry = c(0, 0, 1, 1, 0, 0, 1), ring_id = c(1L, 1L, 1L, 1L, 2L, 2L, 2L),
                            feature = c(1L, 1L, 1L, 1L, 2L, 2L, 2L), threads = 2L),
  matrix_vertices = list(mats = list(matrix(c(0, 1, 0, 1), 2), matrix(numeric(), 0, 2)),
                         arg = "lines"),
  matrix_segments = list(mats = list(matrix(c(0, 1, 2, 0, 1, 0), 3), matrix(numeric(), 0, 2)),
                         arg = "lines"),
  segment_measures = list(x1 = c(0, 3, 0), y1 = c(0, 0, 1), x2 = c(3, 3, 1), y2 = c(0, 4, 1),
                          line = c(1L, 1L, 2L), great_circle = TRUE),
  residual_bins_plane = list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 0), group = c(1L, 1L, 2L, 1L),
                             e = c(1, -1, 2, 0.5), edges = c(0.5, 1.5), threads = 2L),
  residual_bins_sphere = list(lon = c(10, 10.01, 10, 10), lat = c(45, 45, 45.01, 45),
                              group = c(1L, 1L, 2L, 1L), e = c(1, -1, 2, 0.5), edges = c(1, 3),
                              threads = 2L),
  nearest_arc = list(plon = c(7.6, 7.65, NA), plat = c(51.95, 51.96, 52), lon1 = c(7.6, 7.62),
                     lat1 = c(51.9, 51.97), lon2 = c(7.62, 7.7), lat2 = c(51.97, 51.95)),
  line_pieces = list(x1 = c(0, 1, 0, 1), y1 = c(0, 0, 5, 0), x2 = c(1, 2, 1, 1), y2 = c(0, 0, 0, -3),
                     line = c(1L, 1L, 2L, 2L)),
  location_ids = list(x = c(0, 1, -0, 1), y = c(2, 2, 2, 2)),
  edge_positions = list(seg = c(2L, 1L, 2L), t = c(0.5, 0, 1), seg_edge = c(1L, 1L),
                        seg_start = c(0, 3), seg_length = c(3, 4), edge_length = 7),
  node_components = list(from = c(1L, 3L), to = c(2L, 4L), n_nodes = 5L),
  line_end_nodes = list(x_start = c(0, 1, 0), y_start = c(0, 0, 0), x_end = c(1, 0, 1),
                        y_end = c(0, 0, 0)),
  network_arcs = list(from = c(1L, 2L), to = c(2L, 3L), weight = c(1, 2), n_nodes = 3L,
                      directed = FALSE)
)
kinds <- list(
  points_in_rings = c("num", "num", "num", "num", "int"),
  nearest_segment = rep("num", 6),
  nearest_segment_threads = c(rep("num", 6), "scalar"),
  dijkstra_distances = c("int", "int", "num", "scalar", "int", "int", "scalar", "scalar"),
  dijkstra_nearest = c("int", "int", "num", "scalar", "int", "int", "scalar"),
  dijkstra_pairs = c("int", "int", "num", "scalar", "int", "int", "scalar", "scalar"),
  distance_rows = c("int", "int", "num", "scalar", "int", "int", "scalar", "scalar", "scalar"),
  pair_rows = c("int", "int", "num", "scalar", "int", "int", "scalar", "scalar", "scalar"),
  hac_euclidean = c("num", "num", "matrix", "scalar"),
  hac_network = c("int", "int", "num", "num", "num", "int", "int", "num", "scalar", "matrix", "scalar"),
  hac_sphere = c("num", "num", "int", "matrix", "num", "scalar", "scalar", "int", "scalar"),
  hac_plane = c("num", "num", "int", "matrix", "num", "scalar", "scalar", "int", "scalar"),
  sphere_reach = "scalar",
  neighbour_sums = c("num", "num", "int", "scalar", "scalar", "scalar", "matrix", "matrix", "scalar"),
  distance_weights = c("num", "scalar", "scalar"),
  lattice_of = c("num", "num", "scalar"),
  scpc_distances = c("num", "num", "scalar", "scalar"),
  scpc_sums = c("matrix", "matrix", "num", "scalar"),
  hac_lattice = c("int", "int", "int", "num", "scalar", "int", "matrix", "num", "scalar", "scalar"),
  hac_pairs = c("int", "int", "num", "matrix", "num", "scalar", "scalar"),
  hac_serial = c("int", "num", "matrix", "scalar"),
  score_crossprod = c("matrix", "scalar"),
  linear_scores = c("matrix", "num", "num", "scalar"),
  hac_network_edges = c("int", "int", "num", "int", "int", "int", "num", "num", "num", "int", "int",
                        "matrix", "num", "scalar", "scalar"),
  points_in_features = c("num", "num", "num", "num", "int", "int", "scalar"),
  matrix_vertices = c("matrix", "string"),
  matrix_segments = c("matrix", "string"),
  segment_measures = c("num", "num", "num", "num", "int", "scalar"),
  nearest_arc = rep("num", 6),
  residual_bins_plane = c("num", "num", "int", "num", "num", "scalar"),
  residual_bins_sphere = c("num", "num", "int", "num", "num", "scalar"),
  line_pieces = c("num", "num", "num", "num", "int"),
  location_ids = c("num", "num"),
  edge_positions = c("int", "num", "int", "num", "num", "num"),
  node_components = c("int", "int", "scalar"),
  line_end_nodes = c("num", "num", "num", "num"),
  network_arcs = c("int", "int", "num", "scalar", "scalar")
)

# A result array of `n_targets` elements (or `n_nodes` + 1 offsets) is what
# the caller asks for, so a huge count is only tried where no such array is
# allocated.
allocates_targets <- c("dijkstra_distances", "dijkstra_nearest", "distance_rows")
allocates_nodes <- c("network_arcs", "node_components")

test_that("hostile arguments give a result of the right shape or a clear error", {
  log <- list()
  for (routine in names(baseline)) {
    args <- baseline[[routine]]
    expect_true(shape_ok[[routine]](do.call(call_routine, c(routine, unname(args)))))
    for (a in seq_along(args)) {
      values <- hostile_values(names(args)[a], kinds[[routine]][a])
      if (names(args)[a] == "n_targets" && routine %in% allocates_targets) values$huge <- NULL
      if (names(args)[a] == "n_nodes" && routine %in% allocates_nodes) values$huge <- NULL
      for (v in names(values)) {
        call_args <- args
        call_args[a] <- list(values[[v]])
        outcome <- tryCatch(
          withCallingHandlers(
            {
              r <- do.call(call_routine, c(routine, unname(call_args)))
              if (shape_ok[[routine]](r)) "result" else "malformed result"
            },
            # R's own coercion of doubles outside the integer range.
            warning = function(w) {
              if (grepl("coercion to integer range", conditionMessage(w))) {
                invokeRestart("muffleWarning")
              }
            }
          ),
          warning = function(w) paste("warning:", conditionMessage(w)),
          error = function(e) if (nzchar(conditionMessage(e))) "error" else "error without message"
        )
        log[[length(log) + 1]] <- data.frame(routine = routine, arg = names(args)[a],
                                             value = v, outcome = outcome)
      }
    }
  }
  log <- do.call(rbind, log)
  unexpected <- log[!log$outcome %in% c("result", "error"), ]
  expect_identical(nrow(unexpected), 0L, label = paste(capture.output(print(unexpected)), collapse = "\n"))
  # Every routine was exercised on both outcomes.
  expect_true(all(table(log$routine, log$outcome)[, c("result", "error")] > 0))
})

test_that("inputs that once broke the grids get answers or clear errors", {
  # Every segment spans the whole box: the registrations would overflow 32
  # bits on the grid sized for 65,536 segments.
  m <- 65536
  r <- call_routine("nearest_segment", 0.5, 0.2, rep(0, m), rep(0, m), rep(1, m), rep(1, m))
  expect_identical(r$seg, 1L)
  expect_equal(r$dist, sqrt(0.045))
  # A box whose area underflows, so cells shrink to the segments' length
  # over their count.
  m <- 2000
  r <- call_routine("nearest_segment", c(1e-170, 0), c(0, 1e-170), rep(0, m), rep(0, m),
                    rep(1e-170, m), rep(1e-170, m))
  expect_identical(r$seg, c(1L, 1L))
  expect_error(call_routine("hac_euclidean", c(-1e308, 1e308, 0), c(0, 0, 0), matrix(1, 3), 1),
               "`x` must span a finite range; its values run from -1e\\+308 to 1e\\+308")
  expect_error(call_routine("hac_sphere", 0, 91, 1L, matrix(1), 10, 1L, 1L, integer(), 0L),
               "`lat` must hold finite values in \\[-90, 90\\]; element 1 is 91")
  expect_error(call_routine("hac_sphere", 400, 0, 1L, matrix(1), 10, 1L, 1L, integer(), 0L),
               "`lon` must hold finite values in \\[-180, 360\\]")
  expect_error(call_routine("hac_sphere", 0, 0, 1L, matrix(1, 2), 10, 1L, 1L, integer(), 0L),
               "`scores` must have a row for each of the 1 points, not 2")
  expect_error(call_routine("hac_sphere", 0, 0, 1L, matrix(1), c(1, 0), 1L, 1L, integer(), 0L),
               "`cutoffs` must hold positive finite numbers; element 2 is 0")
  expect_error(call_routine("hac_sphere", 0, 0, 1L, matrix(1), 1, 1L, 0L, integer(), 0L), "`threads` must be a positive count")
})

test_that("indexes follow the data, not its extreme values", {
  set.seed(41)
  ns <- function(...) call_routine("nearest_segment", ...)
  m <- 1000
  x <- runif(m); y <- runif(m)
  s <- list(x1 = x, y1 = y, x2 = x + runif(m, -1e-3, 1e-3), y2 = y + runif(m, -1e-3, 1e-3))
  px <- runif(100); py <- runif(100)
  # Points far outside the segments' box; one far segment; huge coordinates.
  expect_identical(ns(px + 10, py + 10, s$x1, s$y1, s$x2, s$y2),
                   slow_nearest_segment(px + 10, py + 10, s$x1, s$y1, s$x2, s$y2))
  far <- lapply(s, function(v) c(v, 1e6))
  expect_identical(ns(px, py, far$x1, far$y1, far$x2, far$y2),
                   slow_nearest_segment(px, py, far$x1, far$y1, far$x2, far$y2))
  # Enough segments that the bulk is read from a sample of them, with a few
  # hundred far away: points near the far ones and in the bulk still get the
  # nearest segment and its first copy.
  big <- 140000
  bx <- c(runif(big - 600), runif(600, 1e5, 1e6))
  by <- c(runif(big - 600), runif(600, -1e6, 1e6))
  b <- list(x1 = bx, y1 = by, x2 = bx + runif(big, -1e-3, 1e-3), y2 = by + runif(big, -1e-3, 1e-3))
  b <- lapply(b, function(v) c(v, v[c(7, big - 3)]))
  qx <- c(runif(30), b$x1[big - 1:30] + runif(30, -5, 5), b$x1[7])
  qy <- c(runif(30), b$y1[big - 1:30] + runif(30, -5, 5), b$y1[7])
  near <- function(p, q) {
    dx <- b$x2 - b$x1; dy <- b$y2 - b$y1; len2 <- dx * dx + dy * dy
    w <- ((p - b$x1) * dx + (q - b$y1) * dy) / len2
    u <- ifelse(len2 > 0, ifelse(0 < w & w < 1, w, ifelse(w <= 0, 0, 1)), 0)
    ex <- (dx * u + b$x1) - p; ey <- (dy * u + b$y1) - q
    d <- sqrt(ex * ex + ey * ey)
    s <- which.min(d)
    c(s, d[s], u[s])
  }
  want <- vapply(seq_along(qx), function(k) near(qx[k], qy[k]), numeric(3))
  got <- ns(qx, qy, b$x1, b$y1, b$x2, b$y2)
  expect_identical(got, list(seg = as.integer(want[1, ]), dist = want[2, ], t = want[3, ]))
  expect_identical(got$seg[61], 7L)
  k <- 1e155
  expect_identical(ns(px * k, py * k, s$x1 * k, s$y1 * k, s$x2 * k, s$y2 * k),
                   slow_nearest_segment(px * k, py * k, s$x1 * k, s$y1 * k, s$x2 * k, s$y2 * k))
  # A circle with one vertex far above: bands of equal edge counts.
  a <- seq(0, 2 * pi, length.out = 801)[-1]
  ry <- sin(a)
  ry[1] <- 1e9
  qx <- c(runif(200, -1, 1), cos(a[1:50]))
  qy <- c(runif(200, -1, 1), sin(a[1:50]))
  expect_identical(call_routine("points_in_rings", qx, qy, cos(a), ry, rep(1L, 800)),
                   slow_points_in_rings(qx, qy, cos(a), ry, rep(1L, 800)))
  # Network tables: sized by the ids that occur, duplicates and overflowing
  # sums cost nothing and change nothing.
  hn <- function(node, rows, dist = 0, pos = 0) {
    call_routine("hac_network", rep(node, 2), rep(node, 2), c(pos, pos / 2), c(pos, pos / 2),
                 c(0, 0), rep(node, rows), rep(node, rows), rep(dist, rows), node,
                 matrix(c(1, 2)), 1)
  }
  expect_identical(hn(2^30, 1), hn(1L, 1))
  expect_identical(hn(1L, 1000), hn(1L, 1))
  expect_identical(hn(1L, 3, dist = 1e308, pos = 1e308), hn(1L, 1, dist = 1e308, pos = 1e308))
})

test_that("stacked copies of a segment answer with the first copy", {
  set.seed(42)
  m <- 3000
  x1 <- c(runif(20), rep(0, m), runif(20))
  y1 <- c(runif(20), rep(0, m), runif(20))
  x2 <- c(x1[1:20] + 0.01, rep(1, m), x1[m + 21:40] + 0.01)
  y2 <- c(y1[1:20], rep(1, m), y1[m + 21:40])
  px <- runif(200); py <- runif(200)
  r <- call_routine("nearest_segment", px, py, x1, y1, x2, y2)
  expect_identical(r, slow_nearest_segment(px, py, x1, y1, x2, y2))
  expect_true(all(r$seg <= 21L | r$seg > m + 20L))
})
