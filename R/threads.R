#' Threads of the compiled routines
#'
#' `quorlan_threads()` gives the number of threads that every function of
#' the package with a `threads` argument uses when the call does not set
#' it: the Conley covariances, correlograms and profiles, snapping onto
#' lines and the snapping of points onto a network. It is the option
#' `quorlan.threads` where that is set, else 2, and never more than the
#' platform allows: 2 under `R CMD check` (the environment variable
#' `_R_CHECK_LIMIT_CORES_` set to anything but `false`), and at most
#' `OMP_THREAD_LIMIT` where that is set. A `threads` given in a call is
#' used as it is. `quorlan_threads(n)` sets the option.
#'
#' Results are identical for every number of threads.
#'
#' @param n With `n`, the number of threads to use from now on (a positive
#'   whole number).
#' @return `quorlan_threads()`: the number of threads, an integer.
#'   `quorlan_threads(n)`: the previous setting of the option (`NULL` when
#'   it was unset), invisibly.
#' @export
#' @examples
#' quorlan_threads()
#' old <- quorlan_threads(1)
#' quorlan_threads()
#' options(quorlan.threads = old)
quorlan_threads <- function(n = NULL) {
  if (!is.null(n)) {
    old <- options(quorlan.threads = check_count(n, "n"))
    return(invisible(old$quorlan.threads))
  }
  wanted <- check_count(getOption("quorlan.threads", 2L), "options(quorlan.threads)")
  min(wanted, thread_limit())
}

# The most threads the platform allows: CRAN's checks ask packages for two
# at most; OpenMP's limit is the usual way to cap a job on a shared node.
thread_limit <- function() {
  limit <- .Machine$integer.max
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(check) && !identical(tolower(check), "false")) limit <- 2L
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(omp) && omp >= 1L) limit <- min(limit, omp)
  as.integer(limit)
}
