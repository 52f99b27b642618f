# The Conley problem: where the observations lie (locate_observations()),
# the fit's scores and bread, and how the spatial sums run. conley_setup()
# builds it once; the meats, warnings and sandwiches only read it.

# `where` from locate_observations(), `fit` from fit_parts().
new_conley_problem <- function(where, fit, parallel = FALSE, tile_size = Inf) {
  problem <- structure(c(where, fit, list(parallel = parallel, tile_size = tile_size)),
                       class = "conley_problem")
  validate_conley_problem(problem)
}

# The invariants every reader of the problem relies on; a failure here is
# a fault of this package, not of the user's input.
validate_conley_problem <- function(p) {
  n <- if (is.null(p$pairs)) length(p$x) else nrow(p$scores)
  k <- ncol(p$scores)
  broken <- c(
    "`y` does not have one coordinate per observation" = length(p$y) != length(p$x),
    "`pairs` are not sorted pairs of distinct observations" = !is.null(p$pairs) &&
      (any(p$pairs$i >= p$pairs$j) || any(p$pairs$j > n)),
    "`scores` is not a numeric matrix with one row per observation" =
      !is.matrix(p$scores) || !is.double(p$scores) || nrow(p$scores) != n,
    "`bread` is not k x k" = !identical(dim(p$bread), c(k, k)),
    "`hc0_meat` is not k x k" = !identical(dim(p$hc0_meat), c(k, k)),
    "`panel$group` does not hold one period per observation" =
      !is.integer(p$panel$group) || length(p$panel$group) != n,
    "`attachments` does not hold one edge per observation" =
      !is.null(p$network) && length(p$attachments$edge) != n,
    "`parallel` tiles a network" = isTRUE(p$parallel) && !is.null(p$network),
    "`cluster` does not hold one cluster per observation" =
      !is.null(p$cluster) && (!is.integer(p$cluster) || length(p$cluster) != nrow(p$scores)),
    "`bread_scale` is not one positive number" =
      !is.numeric(p$bread_scale) || length(p$bread_scale) != 1 || !(p$bread_scale > 0)
  )
  if (any(broken)) {
    stop(sprintf("Internal error in the Conley problem: %s.",
                 paste(names(broken)[broken], collapse = "; ")), call. = FALSE)
  }
  p
}

# The problem vcovConley() and conley_profile() share: the fit's inputs,
# tiled where `parallel` asks.
conley_setup <- function(x, coords, network, unit, time, lag_cutoff, threads, data, distance,
                         parallel, tile_size, distances = NULL, cluster = NULL) {
  check_flag(parallel)
  check_tile_size(tile_size)
  if (!is.null(distances)) check_given_distances(coords, network, distance, parallel)
  if (parallel && !is.null(network)) {
    stop("`parallel = TRUE` tiles planar and longitude/latitude coordinates; along a network the covariance runs in one process (use `threads`).",
         call. = FALSE)
  }
  inputs <- conley_inputs(x, coords, network, unit, time, lag_cutoff, threads, data, distance,
                          distances, cluster)
  new_conley_problem(inputs$where, inputs$fit, parallel, tile_size)
}

# Given distances stand for the locations: no coordinates, network or kind
# of distance beside them, and no tiles of locations.
check_given_distances <- function(coords, network, distance, parallel) {
  beside <- c(coords = !is.null(coords), network = !is.null(network),
              distance = distance != "auto", parallel = parallel)
  if (any(beside)) {
    stop(sprintf("`distances` gives the distances between the observations, so `%s` cannot be given beside it.",
                 names(beside)[beside][1]), call. = FALSE)
  }
}

check_tile_size <- function(tile_size) {
  ok <- is.numeric(tile_size) && !is.object(tile_size) && length(tile_size) == 1 &&
    !is.na(tile_size) && is.finite(tile_size) && tile_size >= 1
  if (!ok) abort_arg("tile_size", "a single number of observations, at least 1", tile_size)
}
