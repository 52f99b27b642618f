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
    "`lattice` does not place every observation" =
      !is.null(p$lattice) && length(p$lattice$col) != length(p$x),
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
                         parallel, tile_size, distances = NULL, cluster = NULL, lattice = NULL,
                         cluster_periods = "within") {
  check_flag(parallel)
  check_tile_size(tile_size)
  check_lattice(lattice, parallel)
  if (!is.null(distances)) check_given_distances(coords, network, distance, parallel)
  if (parallel && !is.null(network)) {
    stop("`parallel = TRUE` tiles planar and longitude/latitude coordinates; along a network the covariance runs in one process (use `threads`).",
         call. = FALSE)
  }
  inputs <- conley_inputs(x, coords, network, unit, time, lag_cutoff, threads, data, distance,
                          distances, cluster)
  if (!is.null(inputs$where$cluster)) inputs$where$cluster_across <- cluster_periods == "across"
  problem <- new_conley_problem(inputs$where, inputs$fit, parallel, tile_size)
  if (isFALSE(lattice) || parallel) return(problem)
  on_lattice(problem, required = isTRUE(lattice))
}

check_lattice <- function(lattice, parallel) {
  if (!is.null(lattice)) check_flag(lattice)
  if (isTRUE(lattice) && parallel) {
    stop("`lattice = TRUE` sums over the grid in one process; `parallel = TRUE` tiles scattered points. Use one of them.",
         call. = FALSE)
  }
}

# The problem with the grid its coordinates lie on, where they lie on one
# that the observations fill well enough (lattice_grid()); `required`
# turns its absence into an error.
on_lattice <- function(problem, required) {
  grid <- lattice_grid(problem, required)
  if (is.null(grid)) return(problem)
  problem$lattice <- grid
  validate_conley_problem(problem)
}

# The grid of a raster's cells that the observations of `where` (from
# locate_observations()) lie on and fill well enough (lattice_fills()), or
# NULL; with `required`, its absence is an error that says why.
lattice_grid <- function(where, required) {
  if (!is.null(where$pairs) || !is.null(where$network)) {
    if (!required) return(NULL)
    stop("`lattice = TRUE` needs coordinates; given distances and networks have no grid.",
         call. = FALSE)
  }
  grid <- cpp_lattice_of(where$x, where$y, where$longlat)
  if (!is.null(grid) && lattice_fills(grid, where$panel$group)) return(grid)
  if (required) {
    why <- if (is.null(grid)) "they do not lie on a regular grid (each within 1e-9 of a step of its grid position) of at most 4 cells per observation" else
      sprintf("its %s cells in each of %d period%s are more than 4 per observation (%d)",
              format(as.numeric(grid$nx) * grid$ny), max(where$panel$group),
              if (max(where$panel$group) > 1) "s" else "", length(where$x))
    stop(sprintf("`lattice = TRUE` needs coordinates on a regular grid, but %s. Use `lattice = NULL` to let the general path take them.",
                 why), call. = FALSE)
  }
  NULL
}

# Whether observations in `group` fill at least one cell in 4 of the grid's
# cells over all groups: the grid's sums visit every cell of each group.
lattice_fills <- function(grid, group) {
  groups <- if (length(group)) max(group) else 0
  as.numeric(grid$nx) * grid$ny * groups <= 4 * length(group)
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
