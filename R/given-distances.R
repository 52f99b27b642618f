# Distances the user gives in place of coordinates (travel times from
# another router, economic distances): a dense matrix or `dist`, a sparse
# Matrix, or a table of pairs, read into the unordered pairs of the fit's
# observations within reach.

# The observations of the fit as the meats read them, from `distances`:
# their pairs (`pairs`: i < j in the fit's order, sorted, with distance d,
# same period only) and the panel structure.
distance_observations <- function(distances, unit, time, lag_cutoff, threads, source, rows) {
  threads <- check_count(threads)
  panel <- read_panel(unit, time, lag_cutoff, source, rows)
  pairs <- given_pairs(distances, rows)
  same <- panel$group[pairs$i] == panel$group[pairs$j]
  if (!all(same)) pairs <- lapply(pairs, `[`, same)
  list(x = NULL, y = NULL, longlat = FALSE, unit_name = "units of `distances`", panel = panel,
       threads = threads, network = NULL, distance = "given", pairs = pairs)
}

# The unordered pairs of distinct observations of the fit (`rows`, from
# fit_rows()) with their distances, each once, sorted by first and then
# second observation, whichever form `distances` takes.
given_pairs <- function(distances, rows) {
  if (inherits(distances, "dist")) distances <- as.matrix(distances)
  if (is.matrix(distances) && is.numeric(distances) && !is.object(distances)) {
    return(dense_pairs(distances, rows))
  }
  if (inherits(distances, "sparseMatrix")) {
    t <- methods::as(distances, "TsparseMatrix")
    if (nrow(t) != ncol(t)) {
      stop(sprintf("`distances` must be square, one row and column per observation, not %d x %d.",
                   nrow(t), ncol(t)), call. = FALSE)
    }
    return(table_pairs(t@i + 1L, t@j + 1L, as.numeric(t@x), nrow(t), rows))
  }
  if (is.data.frame(distances) && all(c("i", "j", "distance") %in% names(distances))) {
    n_rows <- if (!is.na(rows$data)) rows$data else sum(rows$used)
    return(table_pairs(distances$i, distances$j, distances$distance, n_rows, rows))
  }
  abort_arg("distances", "a numeric matrix or `dist` of distances, a sparse Matrix of them, or a data frame with columns `i`, `j` and `distance`",
            distances)
}

# Distances must be numbers at least 0; Inf is beyond every cutoff.
check_distance_values <- function(d) {
  bad <- which(is.na(d) | d < 0)
  if (length(bad)) {
    stop(sprintf("`distances` must hold non-negative distances (Inf for none); it holds %s.",
                 format(d[bad[1]])), call. = FALSE)
  }
}

dense_pairs <- function(d, rows) {
  if (nrow(d) != ncol(d)) {
    stop(sprintf("`distances` must be square, one row and column per observation, not %d x %d.",
                 nrow(d), ncol(d)), call. = FALSE)
  }
  keep <- align_rows(nrow(d), rows, "distances")
  if (!is.null(keep)) d <- d[keep, keep, drop = FALSE]
  check_distance_values(d)
  if (any(diag(d) != 0)) {
    stop(sprintf("`distances` must be 0 on its diagonal (each observation from itself); observation %d has %s.",
                 which(diag(d) != 0)[1], format(diag(d)[diag(d) != 0][1])), call. = FALSE)
  }
  asymmetric <- which(d != t(d), arr.ind = TRUE)
  if (nrow(asymmetric)) {
    a <- asymmetric[1, ]
    stop(sprintf("`distances` must be symmetric; [%d, %d] is %s but [%d, %d] is %s.", a[1], a[2],
                 format(d[a[1], a[2]]), a[2], a[1], format(d[a[2], a[1]])), call. = FALSE)
  }
  at <- which(upper.tri(d) & is.finite(d), arr.ind = TRUE)
  o <- order(at[, 1], at[, 2])
  list(i = as.integer(at[o, 1]), j = as.integer(at[o, 2]), d = d[at[o, , drop = FALSE]])
}

# Pairs (a, b) of rows of an n_rows x n_rows layout of the data's rows (or
# of the fit's observations), mapped to the fit's observations.
table_pairs <- function(a, b, d, n_rows, rows) {
  for (ids in list(a, b)) {
    if (!is.numeric(ids) || anyNA(ids) || any(ids != round(ids)) || any(ids < 1 | ids > n_rows)) {
      stop(sprintf("`distances` must name observations by their rows, whole numbers from 1 to %d.",
                   n_rows), call. = FALSE)
    }
  }
  if (!is.numeric(d)) abort_arg("distances", "numeric distances", d)
  check_distance_values(d)
  keep <- align_rows(n_rows, rows, "distances")
  if (!is.null(keep)) {
    if (anyDuplicated(keep)) {
      stop("`distances` lists pairs of the data's rows, but the fit repeats some of those rows (its `subset` does): give the distances as a dense matrix, whose rows are repeated with the observations.",
           call. = FALSE)
    }
    a <- match(a, keep)
    b <- match(b, keep)
  }
  used <- !is.na(a) & !is.na(b)
  a <- as.integer(a[used])
  b <- as.integer(b[used])
  d <- as.numeric(d[used])
  self <- a == b
  if (any(d[self] != 0)) {
    stop(sprintf("`distances` gives observation %d a distance of %s from itself; it must be 0.",
                 a[self & d != 0][1], format(d[self & d != 0][1])), call. = FALSE)
  }
  lo <- pmin(a, b)[!self]
  hi <- pmax(a, b)[!self]
  d <- d[!self]
  if (!length(lo)) return(list(i = integer(), j = integer(), d = numeric()))
  o <- order(lo, hi)
  lo <- lo[o]
  hi <- hi[o]
  d <- d[o]
  again <- c(FALSE, lo[-1] == lo[-length(lo)] & hi[-1] == hi[-length(hi)])
  conflict <- which(again & d != c(NA, d[-length(d)]))
  if (length(conflict)) {
    k <- conflict[1]
    stop(sprintf("`distances` gives the pair of observations %d and %d two distances, %s and %s.",
                 lo[k], hi[k], format(d[k - 1]), format(d[k])), call. = FALSE)
  }
  keep_pair <- !again & is.finite(d)
  list(i = lo[keep_pair], j = hi[keep_pair], d = d[keep_pair])
}
