# The spatial part of the Conley meat over tiles of locations, each tile
# evaluated in its own future under the user's future::plan(). A tile's
# future receives only its own observations and the halo of those within
# one (the largest) cutoff of it, and returns the part of the meat of the
# pairs whose lower tile it is; the caller sums the parts in tile order. The
# tiles depend on the data and `tile_size` alone, so the result does not
# depend on the plan or the number of workers.

conley_tiles <- function(prep, cutoffs, code, tile_size) {
  need_future_apply()
  tasks <- tile_tasks(tile_space(prep, max(cutoffs)), prep, tile_size)
  parts <- in_futures(tasks, tile_meats, cutoffs = cutoffs, code = code,
                      longlat = prep$longlat, scheduling = Inf)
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
  routine <- if (longlat) cpp_hac_sphere else cpp_hac_plane
  routine(task$x, task$y, task$group, task$scores, cutoffs, code, 1L, task$tile, task$own)
}

# Where the tiles are laid, as a list of coordinate vectors: planar
# coordinates with the cutoff as reach, or unit vectors with the compiled
# kernel's own reach on the sphere.
tile_space <- function(prep, cutoff) {
  if (!prep$longlat) return(list(u = list(prep$x, prep$y), reach = cutoff))
  phi <- prep$y * pi / 180
  lambda <- prep$x * pi / 180
  across <- cos(phi)
  list(u = list(across * cos(lambda), across * sin(lambda), sin(phi)),
       reach = cpp_sphere_reach(cutoff))
}

# Tiles as cells of a grid over the positions, holding about `tile_size`
# observations each where the data are spread evenly: along each axis the
# extent is cut into equal cells at least one reach wide. For each
# non-empty tile, its observations and the halo of observations in
# neighbouring tiles within reach of its cell. All data in one cell make
# one task of the whole data, evaluated untiled. Coordinates are handled
# axis by axis, so that no matrix as large as the data is made.
tile_tasks <- function(space, prep, tile_size) {
  u <- space$u
  axes <- seq_along(u)
  n <- length(u[[1]])
  reach <- space$reach
  lo <- vapply(u, min, 0)
  extent <- vapply(u, max, 0) - lo
  # The data span at most two dimensions (a plane, or the sphere's
  # surface); those of positive extent share the wanted number of tiles, so
  # that data along a line (one axis of zero extent) are cut as finely as
  # data over an area.
  wide <- sort(extent, decreasing = TRUE)[1:2]
  wide <- wide[wide > 0]
  side <- (prod(wide) / max(1, ceiling(n / tile_size)))^(1 / max(1, length(wide)))
  cells <- pmax(1, pmin(floor(extent / reach), round(extent / side)))
  cells[!is.finite(cells)] <- 1
  if (all(cells == 1)) {
    return(list(list(x = prep$x, y = prep$y, group = prep$panel$group, scores = prep$scores,
                     tile = integer(), own = 0L)))
  }
  width <- extent / cells
  offset <- lapply(axes, function(a) u[[a]] - lo[a])
  cut <- axes[cells > 1]
  cell <- lapply(axes, function(a) {
    if (cells[a] == 1) return(numeric(n))
    pmin(floor(offset[[a]] / width[a]), cells[a] - 1)
  })
  # Cell keys with room for the neighbours one cell beyond either edge.
  place <- (max(cells) + 2)^(axes - 1)
  key <- Reduce(`+`, Map(`*`, cell, place))
  keys <- sort(unique(key))
  tile <- match(key, keys)
  members <- in_tiles(seq_len(n), tile, length(keys))
  # Only observations within reach of a face between their own cell and
  # another can lie in another tile's halo; most lie deeper inside.
  margin <- reach * (1 + 1e-6)
  near_face <- logical(n)
  for (a in cut) {
    from <- cell[[a]] * width[a]
    near_face <- near_face | offset[[a]] - from <= margin | from + width[a] - offset[[a]] <= margin
  }
  border <- in_tiles(which(near_face), tile, length(keys))
  shifts <- as.matrix(expand.grid(rep(list(-1:1), length(u))))
  lapply(seq_along(keys), function(t) {
    own <- members(t)
    corner <- vapply(cell, `[`, 0, own[1])
    near <- match(drop(sweep(shifts, 2, corner, "+") %*% place), keys)
    near <- setdiff(near[!is.na(near)], t)
    halo <- unlist(lapply(near, border), use.names = FALSE)
    if (length(halo)) {
      # Squared distance from each candidate to the tile's cell.
      gap2 <- 0
      for (a in cut) {
        from <- corner[a] * width[a]
        v <- offset[[a]][halo]
        gap2 <- gap2 + pmax(from - v, v - (from + width[a]), 0)^2
      }
      halo <- halo[gap2 <= reach^2 * (1 + 1e-9)]
    }
    i <- c(own, sort(halo))
    list(x = prep$x[i], y = prep$y[i], group = prep$panel$group[i],
         scores = prep$scores[i, , drop = FALSE], tile = tile[i], own = t)
  })
}

# The observations `idx` by tile: a function giving a tile's observations
# among them in input order (a stable sort by tile, cut at the tiles'
# counts).
in_tiles <- function(idx, tile, n_tiles) {
  idx <- idx[order(tile[idx])]
  first <- cumsum(c(0L, tabulate(tile[idx], n_tiles)))
  function(t) idx[seq.int(first[t] + 1L, length.out = first[t + 1] - first[t])]
}
