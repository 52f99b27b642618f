# The spatial part of the Conley meat over tiles of locations, each tile
# evaluated in its own future under the user's future::plan(). A tile's
# future receives only its own observations and the halo of those within
# one (the largest) cutoff of it, and returns the part of the meat of the
# pairs whose lower tile it is; the caller sums the parts in tile order. The
# tiles depend on the data and `tile_size` alone, so the result does not
# depend on the plan or the number of workers.

conley_tiles <- function(prep, cutoffs, code, tile_size) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    stop("`parallel = TRUE` needs the future.apply package.", call. = FALSE)
  }
  space <- tile_space(prep, max(cutoffs))
  tasks <- tile_tasks(space, prep, tile_size)
  step <- progress_steps(length(tasks))
  parts <- future.apply::future_lapply(tasks, with_step, fun = tile_meats, step = step,
                                       cutoffs = cutoffs, code = code, longlat = prep$longlat,
                                       future.seed = NULL, future.scheduling = Inf)
  lapply(seq_along(cutoffs), function(c) {
    meats <- lapply(parts, `[[`, c)
    total <- Reduce(`+`, lapply(meats, function(m) matrix(m, nrow(m), ncol(m))))
    structure(total, pairs = sum(vapply(meats, attr, 0, "pairs")),
              distinct_pairs = sum(vapply(meats, attr, 0, "distinct_pairs")))
  })
}

# One tile's part of the meat for each cutoff, on one thread: the workers
# are the parallel part.
tile_meats <- function(task, cutoffs, code, longlat) {
  routine <- if (longlat) hac_sphere else hac_plane
  lapply(cutoffs, function(h) {
    routine(task$x, task$y, task$group, task$scores, h, code, 1L, task$tile, task$own)
  })
}

# Where the tiles are laid: planar coordinates with the cutoff as reach, or
# unit vectors with the chord of the cutoff's arc (a little enlarged, as
# the compiled search does) on the sphere.
tile_space <- function(prep, cutoff) {
  if (!prep$longlat) return(list(u = cbind(prep$x, prep$y), reach = cutoff))
  phi <- prep$y * pi / 180
  lambda <- prep$x * pi / 180
  theta <- cutoff / 6371
  chord <- if (theta >= pi) 2 else 2 * sin(theta / 2)
  list(u = cbind(cos(phi) * cos(lambda), cos(phi) * sin(lambda), sin(phi)),
       reach = chord * (1 + 1e-9) + 1e-12)
}

# Tiles as cells of a grid over the positions, at least one reach wide and
# holding about `tile_size` observations where the data are spread evenly
# (the last cell along an axis takes the remainder, so none is narrower);
# for each non-empty tile, its observations and the halo of observations in
# neighbouring tiles within reach of its cell.
tile_tasks <- function(space, prep, tile_size) {
  u <- space$u
  n <- nrow(u)
  reach <- space$reach
  lo <- apply(u, 2, min)
  extent <- apply(u, 2, max) - lo
  wide <- sort(extent, decreasing = TRUE)[1:2]
  side <- max(reach, sqrt(prod(pmax(wide, 0)) / max(1, ceiling(n / tile_size))))
  if (!(side > 0)) side <- 1
  last <- pmax(1, floor(extent / side)) - 1
  offset <- sweep(u, 2, lo)
  cell <- pmin(floor(offset / side), matrix(last, n, ncol(u), byrow = TRUE))
  # Cell keys with room for the neighbours one cell beyond either edge.
  place <- (max(cell) + 3)^(seq_len(ncol(u)) - 1)
  key <- drop(cell %*% place)
  keys <- sort(unique(key))
  tile <- match(key, keys)
  members <- split(seq_len(n), factor(tile, seq_along(keys)))
  # Only observations within reach of a face of their own cell can lie in
  # another tile's halo; most lie deeper inside.
  lower <- cell * side
  upper <- (cell + 1) * side
  at_last <- cell == matrix(last, n, ncol(u), byrow = TRUE)
  upper[at_last] <- matrix(extent, n, ncol(u), byrow = TRUE)[at_last]
  margin <- reach * (1 + 1e-6)
  near_face <- which(rowSums(offset - lower <= margin | upper - offset <= margin) > 0)
  border <- split(near_face, factor(tile[near_face], seq_along(keys)))
  shifts <- as.matrix(expand.grid(rep(list(-1:1), ncol(u))))
  lapply(seq_along(keys), function(t) {
    own <- members[[t]]
    corner <- cell[own[1], ]
    near <- match(drop(sweep(shifts, 2, corner, "+") %*% place), keys)
    near <- setdiff(near[!is.na(near)], t)
    halo <- unlist(border[near], use.names = FALSE)
    if (length(halo)) {
      # Distance from each candidate to the tile's cell, axis by axis.
      h <- offset[halo, , drop = FALSE]
      from <- corner * side
      to <- ifelse(corner == last, extent, (corner + 1) * side)
      gap <- pmax(sweep(h, 2, from, function(v, b) b - v), sweep(h, 2, to), 0)
      halo <- halo[rowSums(gap^2) <= reach^2 * (1 + 1e-9)]
    }
    i <- c(own, sort(halo))
    list(x = prep$x[i], y = prep$y[i], group = prep$panel$group[i],
         scores = prep$scores[i, , drop = FALSE], tile = tile[i], own = t)
  })
}

# A progressr progressor of `steps` steps for the caller's frame, so that
# futures report progress to the handlers the user enabled; without
# progressr, a step that does nothing.
progress_steps <- function(steps) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) invisible())
  progressr::progressor(steps = steps, envir = parent.frame())
}

# fun(x, ...), then one step of progress: what each future runs.
with_step <- function(x, fun, step, ...) {
  out <- fun(x, ...)
  step()
  out
}
