#' quorlan: fast exact spatial statistics on points, polygons and road networks
#'
#' The package's compiled routines classify points against polygon rings,
#' snap points onto line segments, run bounded shortest-path searches on road
#' networks and form the kernel-weighted cross-products of spatial HAC
#' (Conley-type) covariance estimates.
#'
#' @keywords internal
#' @useDynLib quorlan, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
