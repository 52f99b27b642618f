# The user-facing Conley functions, vcovConley() and conley_profile(), with
# the profile's methods and the assembly of the sandwich from bread and meat.

#' Conley (spatial HAC) covariance for fitted models
#'
#' `vcovConley()` estimates the covariance of a model's coefficients
#' allowing for correlation between observations that lie close to each
#' other, with Bartlett weights `1 - d / cutoff` that fall linearly to zero
#' at the cutoff distance. Distances are planar, great-circle distances for
#' longitude/latitude, or measured along a road network when `network` is
#' given. Panels add serial correlation within each unit over a number of
#' periods. `conley_profile()` evaluates the standard errors over several
#' cutoffs at once.
#'
#' The estimate is the sandwich
#' \deqn{V = \frac{1}{n} B \, M \, B, \qquad M = \frac{1}{n} \sum_j \sum_i w_{ij} \, s_j s_i^\top,}{V = B M B / n, M = sum_j sum_i w_ij s_j s_i' / n,}
#' where \eqn{s_i} are the model's estimating-function contributions
#' ([sandwich::estfun()]), \eqn{B} is [sandwich::bread()] and \eqn{n} the
#' number of observations: the scaling of [sandwich::sandwich()], so that a
#' cutoff at which no two observations are neighbours gives exactly the
#' heteroskedasticity-robust `HC0` covariance of [sandwich::vcovHC()]. For a
#' linear model this is \eqn{(X^\top X)^{-1} \, (\sum_j \sum_i w_{ij}
#' \hat u_j \hat u_i x_j x_i^\top) \, (X^\top X)^{-1}}{(X'X)^-1 (sum w_ij u_j
#' u_i x_j x_i') (X'X)^-1}, the estimator of Conley (1999) without a
#' small-sample factor; `type = "HC1"` multiplies it by \eqn{n / (n - K)}
#' (see `type`). Each observation is its own neighbour with weight 1. The
#' result is made exactly symmetric. Bartlett weights in two dimensions do
#' not guarantee a positive semi-definite estimate: a warning says so, and
#' `fix = TRUE` sets negative eigenvalues to zero.
#'
#' **Columns of the data.** `coords` may name two columns of the data
#' (`~ lon + lat`, `~ x + y`, or `c("lon", "lat")`), and `unit` and `time`
#' one column each (`~ state`, `"year"`). They are looked up in `data`, or
#' when `data` is `NULL` in the data the model was fitted on (the `data`
#' argument of an `lm()` or `glm()` call, [fixest::fixest_data()] for
#' fixest fits); the fit's rows are then picked out of them as described
#' under **Rows**, so nothing needs slicing by hand.
#'
#' **Distances.** `coords` in longitude/latitude (an sf or sp object whose
#' CRS is geographic, or columns named for longitude and latitude, see
#' `coords`) are taken as degrees on a sphere of radius 6371 km:
#' distances are great-circle distances (the haversine formula) and the
#' cutoff is in kilometres. Pairs across the antimeridian or near a pole are
#' found like any others. Input in a projected CRS, or with columns `x` and
#' `y`, is planar, and the cutoff is in the units of the coordinates. Input
#' that states neither (a matrix with other column names or none, such as
#' `sf::st_coordinates()` gives, or sf without a CRS) is read as planar, with
#' a warning when every point lies within longitude/latitude ranges. The
#' argument `distance` states the kind instead: `"great circle"` or
#' `"planar"` are obeyed for any input, except sf input whose CRS says
#' otherwise, which is an error. A cutoff given as a `units` value (such as
#' `units::set_units(100, km)`) is converted to the unit of the distances
#' when that is known (lon/lat, or sf input with a CRS).
#'
#' Along a network, each observation is snapped onto the nearest line of the
#' network ([snap_to_lines()]): it lies on that edge, at known distances from
#' the edge's two end nodes, and its straight-line distance to the road (the
#' access distance) is added once for each observation of a pair. The
#' distance between two observations is the shortest route from an end of
#' one edge to an end of the other plus both offsets and access distances;
#' two observations on the same edge may also be joined along the edge
#' directly. Observations at the same coordinates are 0 apart, as on the
#' plane, however far they lie from the road; observations at different
#' places that snap to one position stay their access distances apart. The
#' network must be undirected. For a network built from lines in
#' longitude/latitude, `coords` are longitude/latitude too, the lines are
#' great-circle arcs and distances (and the cutoff) are in metres.
#'
#' **Panels.** With `time`, spatial pairs count only within the same period.
#' With `unit`, `time` and `lag_cutoff` \eqn{L \ge 1}, serial pairs are
#' added: two observations of the same unit whose times differ by
#' \eqn{|t_i - t_j| \le L} get the weight \eqn{1 - |t_i - t_j| / (L + 1)}.
#' Each observation's own term counts once, so the meat is the spatial sum
#' plus the serial sum without its diagonal (the "spatial + serial -
#' heteroskedastic" form). Times count in their own units: numeric years
#' 2001 and 2003 are two apart, `Date` values count days.
#'
#' **Rows.** `coords`, `unit` and `time` (vectors, or columns of the data)
#' may hold one row per row of the data the model was fitted on, or one per
#' observation used in the fit (`nobs(x)`); anything else is an error. Rows
#' the model did not use are dropped: for `lm`, `glm` and similar fits
#' those dropped by the `na.action` (`na.omit` or `na.exclude`) or by
#' `subset`, for fixest fits (`feols()`, `feglm()`, `fepois()`) those that
#' [fixest::obs()] leaves out (missing values, singletons, fixed-effect
#' groups fixest removed, `subset`). Observations with weight zero
#' (`lm(..., weights = )`, `glm()`) carry no information and are left out,
#' as fixest leaves them out; input with one row per observation of the fit
#' including them is accepted too.
#'
#' **Rasters.** Observations in the cells of a regular grid (one per cell
#' and period, cells may be empty: a raster's cells, planar in a projected
#' CRS or in equal steps of longitude and latitude) are summed along the
#' grid's rows with weights tabled once per offset (planar) or per pair of
#' rows (longitude/latitude) instead of pair by pair, which is much faster
#' for rasters of many cells. Coordinates lie on a grid when every one is
#' within 1e-9 of a step of its grid position, the steps being the largest
#' that divide every difference, and the grid's cells, counted once for
#' each period, are at most 4 per observation. Longitudes whose step divides 360 go round the circle:
#' rasters across the antimeridian and global ones pair across it. The
#' result equals that of the general path to rounding (1e-12 relative);
#' cells count as locations, so observations of one cell are at distance 0.
#' Not with `parallel = TRUE`, whose tiles take the general path.
#'
#' **Checks.** A warning says when no two distinct locations lie within the
#' cutoff (the result is then the robust covariance of `type`, or with
#' observations at shared locations the covariance clustered by location: a
#' cutoff in metres meant as kilometres, say) and when the cutoff reaches
#' every pair of observations (it exceeds the data's extent). A warning says
#' when `lag_cutoff` pairs no two observations of one unit (a `Date` time
#' counts days); a message says when `unit` has no effect (without `time`,
#' or with `lag_cutoff = 0`) and when observations snap onto more than one
#' component of the network.
#'
#' @param x For `vcovConley()` and `conley_profile()`: a fitted model with
#'   [sandwich::estfun()] and [sandwich::bread()] methods, such as an `lm`,
#'   `glm` or `ivreg` fit or a fixest fit (`feols()`, `feglm()`,
#'   `fepois()`; not one made with `lean = TRUE`). An `lm` fit of millions
#'   of rows made with `x = TRUE` keeps its model matrix, which its scores
#'   would otherwise rebuild from the model frame (about half their time).
#'   For `plot()`: a `conley_profile`.
#' @param coords The location of each observation, with one row per row of
#'   the model's data (or per observation used in the fit): a one-sided
#'   formula or two names of columns of the data (`~ lon + lat`, `~ x + y`,
#'   `c("lon", "lat")`, see **Columns of the data**); an sf or sp POINT
#'   object; a data frame or numeric matrix with columns for longitude and
#'   latitude in degrees (named `lon`, `long`, `lng` or `longitude`, and
#'   `lat` or `latitude`, in any case); or planar coordinates: a data frame
#'   or matrix with columns `x` and `y`, or another two-column numeric
#'   matrix.
#' @param cutoff The distance at which the weights reach zero: a positive
#'   number in kilometres for longitude/latitude, otherwise in the units of
#'   the coordinates (or of the network's lengths); or a `units` value.
#' @param network `NULL`, or a network built by [network_from_lines()] for
#'   distances along it.
#' @param unit,time For panels: the unit and the period of each observation,
#'   one value per row of the model's data (or per observation used), or a
#'   column of the data named by a one-sided formula (`~ state`) or a single
#'   string. `time` alone
#'   restricts spatial pairs to the same period; with `unit` and
#'   `lag_cutoff`, `time` must be numeric, integer or a `Date`.
#' @param lag_cutoff The largest time difference of serial pairs, a
#'   non-negative whole number (0: no serial correlation).
#' @param kernel The spatial weights, with \eqn{u = d / \mathrm{cutoff}} and
#'   weight 0 beyond the cutoff:
#'   * `"bartlett"` (the default), \eqn{1 - u}, falling linearly to zero at
#'     the cutoff; positive definite along a line (time series, locations on
#'     one road), not in the plane;
#'   * `"uniform"`, 1 for every pair at a distance up to the cutoff (the
#'     boundary included), as fixest, fastconley and conleyreg offer it; not
#'     positive definite even on a line;
#'   * `"epanechnikov"`, \eqn{1 - u^2}; not positive definite on a line;
#'   * `"parzen"`, \eqn{1 - 6u^2 + 6u^3} for \eqn{u \le 1/2} and
#'     \eqn{2(1 - u)^3} above; positive definite along a line, not in the
#'     plane;
#'   * `"biweight"`, \eqn{(1 - u^2)^2}; not positive definite on a line;
#'   * `"wendland"`, \eqn{(1 - u)^4 (1 + 4u)}, Wendland's compactly
#'     supported function of smoothness 2: positive definite in the plane
#'     and in three-dimensional space (Wendland 1995), and on the sphere
#'     with great-circle distances for cutoffs up to half the circumference
#'     (Gneiting 2013);
#'   * `"gaussian"`, \eqn{\exp(-u^2 / 2)} cut off at the cutoff, as
#'     SpatialInference defines it; the cut makes it not positive definite.
#'
#'   A radial weight gives a positive semi-definite meat for every layout
#'   only where it is a positive definite function of the locations'
#'   space: with `"wendland"` a cross-section's covariance, planar or on the
#'   sphere, is positive semi-definite; along a network, and in panels with
#'   serial pairs, no kernel guarantees it. Use `fix = TRUE` where the
#'   result must be positive semi-definite. Serial weights are always
#'   Bartlett.
#' @param type `"HC0"` (no small-sample factor) or `"HC1"` (the factor
#'   \eqn{n / (n - K)}, with \eqn{K} the coefficients plus, for fixest
#'   fits, the absorbed fixed effects as fixest counts them: the levels of
#'   each, less one for each after the first).
#' @param fix If `TRUE`, negative eigenvalues of the estimate are set to
#'   zero, so that it is positive semi-definite (the name follows
#'   sandwich's estimators).
#' @param threads Threads for the spatial sums (and, along a network, for
#'   snapping the observations): by default [quorlan_threads()] (the option
#'   `quorlan.threads`, or 2, within the platform's limits). The result is
#'   identical for every number of threads.
#' @param parallel If `TRUE`, the spatial sums of planar and
#'   longitude/latitude coordinates run in tiles of locations, each in its
#'   own future under the current [future::plan()] (through future.apply),
#'   on one thread each: the same call runs on a laptop's cores
#'   (`plan(multisession)`), on several machines (`plan(cluster)`) or on a
#'   scheduler (future.batchtools). A tile's future receives only its own
#'   observations (coordinates, period and scores) and those within one
#'   cutoff of it (the largest, for a profile). The tiles depend only on the
#'   data and `tile_size`, so the result is the same under every plan and
#'   equals the one-process result up to rounding (1e-12 relative). With
#'   the progressr package, each tile reports a step of progress to the
#'   handlers the user enabled (e.g. `progressr::handlers(global = TRUE)`).
#' @param tile_size About how many observations a tile holds where the data
#'   are spread evenly (tiles are at least one cutoff wide).
#' @param data A data frame in which columns named by `coords`, `unit` and
#'   `time` are looked up; by default the data the model was fitted on.
#' @param distance `"auto"` (the default) takes the kind of distance from
#'   `coords` (see **Distances**); `"planar"` or `"great circle"` states it.
#' @param distances Distances between the observations that you already
#'   have (travel times from another router, economic distances), in place
#'   of `coords`: a symmetric numeric matrix or a `dist` object, with zeros
#'   on the diagonal; a sparse matrix of the Matrix package, whose absent
#'   entries are pairs beyond every cutoff; or a data frame of pairs with
#'   columns `i`, `j` and `distance`, each pair in either order or in both
#'   (listed twice, it counts once; two different distances for one pair
#'   are an error). Rows and columns, or `i` and `j`, are the rows of the
#'   data the model was fitted on, or the fit's observations in its order;
#'   as for `coords`, an input whose length fits neither is refused. Each
#'   observation is at distance 0 from itself whether listed or not; `Inf`
#'   is beyond every cutoff. The cutoff is in the distances' unit. Not with
#'   `coords`, `network`, `distance` or `parallel`.
#' @param cluster Clusters (states, firms) whose observations are
#'   correlated whatever their distance, as for `unit`: one value per
#'   observation, a column of the data, or a formula. A pair of the same
#'   period then weighs the larger of its kernel weight and 1 when both
#'   share a cluster (the spatial-or-cluster weight of acreg); the
#'   `neighbours` counted include each observation's cluster. With a tiny
#'   cutoff the result is the clustered covariance
#'   (`sandwich::vcovCL(type = "HC0", cadjust = FALSE)`). The larger of two
#'   weights is not positive definite in general, whatever the kernel: use
#'   `fix = TRUE` where the result must be positive semi-definite.
#' @param cluster_periods With `cluster` and `time`: `"within"` (the
#'   default) lets a shared cluster weigh pairs of one period only;
#'   `"across"` weighs every pair of one cluster fully in any two periods
#'   as well (a one-way cluster over time beside the spatial kernel within
#'   periods, as acreg's spatial and cluster structures combine), where a
#'   serial pair of one unit in one cluster then weighs 1 instead of its lag
#'   weight. Without `time` the two are the same.
#' @param lattice Whether the coordinates lie on a regular grid (a raster's
#'   cells), see **Rasters**: `NULL` (the default) detects it, `TRUE`
#'   requires it (an error when they do not), `FALSE` takes the general
#'   path for scattered points.
#' @return `vcovConley()`: the covariance matrix, with the coefficient
#'   names and class `conley_vcov` (a matrix that prints with a one-line
#'   header), and as attributes the `distance` used (`"planar"`,
#'   `"great circle"`, `"network"` or `"given"`), the `kernel`, the `cutoff` and its
#'   `unit` (as given), `neighbours`, the mean number of other observations
#'   within the cutoff (in the same period) per observation, and the `type`.
#'   It plugs into the usual tools, e.g. `lmtest::coeftest(fit, vcov. = V)`,
#'   `summary(fixest_fit, vcov = V)` or `fixest::etable(fixest_fit, vcov =
#'   list("Conley 100 km" = V))`, and anything else that takes a covariance
#'   matrix; or take `sqrt(diag(V))`.
#' @references Conley, T. G. (1999). GMM estimation with cross sectional
#'   dependence. Journal of Econometrics, 92(1), 1-45.
#'
#'   Gneiting, T. (2013). Strictly and non-strictly positive definite
#'   functions on spheres. Bernoulli, 19(4), 1327-1349.
#'
#'   Wendland, H. (1995). Piecewise polynomial, positive definite and
#'   compactly supported radial functions of minimal degree. Advances in
#'   Computational Mathematics, 4(1), 389-396.
#' @family conley
#' @export
#' @examples
#' set.seed(1)
#' d <- data.frame(lon = runif(200, 10, 11), lat = runif(200, 45, 46))
#' d$z <- sin(10 * d$lon) + rnorm(200)
#' d$w <- d$z + cos(10 * d$lat) + rnorm(200)
#' fit <- lm(w ~ z, data = d)
#'
#' # Columns of the fit's data; longitude/latitude, so the cutoff is in km.
#' vcovConley(fit, ~ lon + lat, cutoff = 50)
#'
#' # Planar coordinates: the cutoff is in their units.
#' d$x <- d$lon * 100
#' d$y <- d$lat * 100
#' sqrt(diag(vcovConley(fit, ~ x + y, cutoff = 20)))
#'
#' # A panel: five periods, serial correlation over two of them.
#' p <- data.frame(id = rep(1:40, 5), year = rep(2001:2005, each = 40))
#' p$lon <- runif(40, 10, 11)[p$id]
#' p$lat <- runif(40, 45, 46)[p$id]
#' p$z <- rnorm(200)
#' p$w <- p$z + rnorm(200)
#' pfit <- lm(w ~ z, data = p)
#' vcovConley(pfit, ~ lon + lat, cutoff = 30, unit = ~ id, time = ~ year,
#'            lag_cutoff = 2)
#'
#' \donttest{
#' if (requireNamespace("fixest", quietly = TRUE)) {
#'   ffit <- fixest::feols(w ~ z | id, data = p)
#'   V <- vcovConley(ffit, ~ lon + lat, cutoff = 30, unit = ~ id,
#'                   time = ~ year, lag_cutoff = 2)
#'   summary(ffit, vcov = V)
#' }
#' }
vcovConley <- function(x, coords = NULL, cutoff, network = NULL, unit = NULL, time = NULL,
                       lag_cutoff = 0,
                       kernel = "bartlett", type = c("HC0", "HC1"),
                       fix = FALSE, threads = quorlan_threads(), parallel = FALSE,
                       tile_size = 1e6, data = NULL,
                       distance = c("auto", "planar", "great circle"), distances = NULL,
                       cluster = NULL, lattice = NULL, cluster_periods = c("within", "across")) {
  kernel <- match_kernel(kernel)
  type <- match.arg(type)
  distance <- match.arg(distance)
  cluster_periods <- match.arg(cluster_periods)
  check_flag(fix)
  prep <- conley_setup(x, coords, network, unit, time, lag_cutoff, threads, data, distance,
                       parallel, tile_size, distances, cluster, lattice, cluster_periods)
  cut <- conley_cutoffs(prep, cutoff, "cutoff", single = TRUE)
  meat <- conley_meats(prep, cut$values, kernel)[[1]]
  warn_cutoff_reach(prep, meat, cut$shown$values, cut$shown$unit, type)
  v <- sandwich_of(prep, meat, type, fix)
  structure(v, distance = prep$distance, kernel = kernel, cutoff = cut$shown$values,
            unit = cut$shown$unit, neighbours = mean_neighbours(meat, nrow(prep$scores)),
            type = type, class = c("conley_vcov", "matrix", "array"))
}

# Cutoffs in the unit of the problem's distances (`values`), and as given,
# for the result (`shown`); refused where too small beside the coordinates.
conley_cutoffs <- function(prep, cutoffs, arg, single) {
  values <- check_conley_cutoff(cutoffs, prep$unit_name, arg = arg, single = single)
  if (is.null(prep$pairs)) check_distance_scale(prep, min(values), arg)
  list(values = values, shown = as_given(cutoffs, values, prep$unit_name))
}

#' @export
print.conley_vcov <- function(x, ...) {
  cat(sprintf("Conley covariance (%s): %s distances, %s kernel, cutoff %s %s, %s neighbours per observation\n",
              attr(x, "type"), attr(x, "distance"), attr(x, "kernel"),
              format(attr(x, "cutoff")), attr(x, "unit"),
              format(signif(attr(x, "neighbours"), 3))))
  print(plain_matrix(x), ...)
  invisible(x)
}

plain_matrix <- function(x) {
  attributes(x) <- attributes(x)[c("dim", "dimnames")]
  x
}

#' @rdname vcovConley
#' @param cutoffs A vector of cutoffs (numbers or a `units` vector).
#' @return `conley_profile()`: an object of class `conley_profile`, a list
#'   with `cutoffs` (in the unit they were given in), `se`, a matrix of
#'   standard errors with one row per cutoff and one column per coefficient,
#'   `hc0` (or `hc1` under `type = "HC1"`), the heteroskedasticity-robust
#'   standard errors of that type (the limit of a small cutoff), `type`, `unit`, the unit of the cutoffs, `neighbours`, the mean
#'   number of spatial neighbours per observation at each cutoff, and
#'   `distance` and `kernel` as for `vcovConley()`. Its `plot()` method draws one panel per
#'   coefficient: the standard error against the cutoff, with the robust
#'   standard error as a dashed reference line.
#' @export
conley_profile <- function(x, coords = NULL, cutoffs, network = NULL, unit = NULL, time = NULL,
                           lag_cutoff = 0,
                           kernel = "bartlett", type = c("HC0", "HC1"), fix = FALSE,
                           threads = quorlan_threads(), parallel = FALSE,
                           tile_size = 1e6, data = NULL,
                           distance = c("auto", "planar", "great circle"), distances = NULL,
                           cluster = NULL, lattice = NULL,
                           cluster_periods = c("within", "across")) {
  kernel <- match_kernel(kernel)
  type <- match.arg(type)
  distance <- match.arg(distance)
  cluster_periods <- match.arg(cluster_periods)
  check_flag(fix)
  prep <- conley_setup(x, coords, network, unit, time, lag_cutoff, threads, data, distance,
                       parallel, tile_size, distances, cluster, lattice, cluster_periods)
  cut <- conley_cutoffs(prep, cutoffs, "cutoffs", single = FALSE)
  shown <- cut$shown
  k <- ncol(prep$scores)
  meats <- conley_meats(prep, cut$values, kernel)
  se <- matrix(vapply(meats, function(m) sqrt(diag(sandwich_of(prep, m, type, fix))), numeric(k)),
               ncol = k, byrow = TRUE)
  dimnames(se) <- list(NULL, colnames(prep$scores))
  robust <- sqrt(diag(sandwich_of(prep, prep$hc0_meat, type, FALSE)))
  # The robust standard errors are named for their type: `hc0` or `hc1`.
  structure(c(list(cutoffs = shown$values, se = se),
              stats::setNames(list(stats::setNames(robust, colnames(se))), tolower(type)),
              list(unit = shown$unit, distance = prep$distance, kernel = kernel, type = type,
                   neighbours = vapply(meats, mean_neighbours, 0, n = nrow(prep$scores)))),
            class = "conley_profile")
}

# Cutoffs are reported in the unit the user gave them in (miles stay miles).
as_given <- function(given, converted, unit_name) {
  if (!inherits(given, "units")) return(list(values = converted, unit = unit_name))
  list(values = as.numeric(given), unit = units::deparse_unit(given))
}

#' @rdname vcovConley
#' @param coef Names or positions of the coefficients to draw (all by
#'   default).
#' @param range A correlogram from [conley_correlogram()], whose range and
#'   bracket are marked (a dashed line over a shaded band), or a single
#'   distance to mark.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @export
plot.conley_profile <- function(x, coef = NULL, range = NULL, ...) {
  if (!is.null(range) && !inherits(range, "conley_correlogram")) {
    if (!is.numeric(range) || length(range) != 1 || is.na(range) || range < 0) {
      abort_arg("range", "a correlogram from `conley_correlogram()` or a single distance", range)
    }
    range <- list(range = range, range_low = range, range_high = range)
  }
  se <- x$se
  if (!is.null(coef)) {
    known <- if (is.character(coef)) coef %in% colnames(se) else
      is.numeric(coef) & coef >= 1 & coef <= ncol(se) & coef == round(coef)
    if (!length(coef) || anyNA(coef) || !all(known)) {
      stop(sprintf("`coef` must name coefficients of the profile (%s) or give their positions; %s is not one.",
                   paste(colnames(se), collapse = ", "),
                   describe(coef[!known | is.na(coef)][1])), call. = FALSE)
    }
    se <- se[, coef, drop = FALSE]
  }
  o <- order(x$cutoffs)
  k <- ncol(se)
  if (k > 1) {
    cols <- ceiling(sqrt(k))
    old <- graphics::par(mfrow = c(ceiling(k / cols), cols))
    on.exit(graphics::par(old))
  }
  for (j in seq_len(k)) {
    ref <- robust_se(x)[[colnames(se)[j]]]
    graphics::plot(x$cutoffs[o], se[o, j], type = "b", pch = 19,
                   ylim = range(0, se[, j], ref, na.rm = TRUE),
                   xlab = sprintf("cutoff (%s)", x$unit), ylab = "standard error",
                   main = colnames(se)[j], ...)
    graphics::abline(h = ref, lty = 2, col = "grey40")
    mark_range(range)
    graphics::legend("bottomright", c("Conley", sprintf("%s (robust)", x$type)), lty = c(1, 2), pch = c(19, NA),
                     col = c("black", "grey40"), bty = "n", cex = 0.8)
  }
  invisible(x)
}

#' @export
print.conley_profile <- function(x, ...) {
  cat(sprintf("Conley standard errors by cutoff (%s; %s distances, %s kernel)\n", x$unit,
              x$distance, x$kernel))
  print(cbind(cutoff = x$cutoffs, neighbours = x$neighbours, x$se), ...)
  robust <- robust_se(x)
  cat(x$type, " (robust): ",
      paste(names(robust), format(robust, digits = 4), sep = " ", collapse = ", "), "\n", sep = "")
  invisible(x)
}

robust_se <- function(x) x[[tolower(x$type)]]

# The covariance from a meat: bread, scaling, small-sample factor, symmetry.
# The factor n / (n - K) counts in K the coefficients and, for fixest fits,
# the absorbed fixed effects, as fixest does.
sandwich_of <- function(prep, meat, type, fix) {
  s <- prep$scores
  n <- nrow(s)
  scaled <- prep$bread_scale
  v <- prep$bread %*% meat %*% prep$bread / scaled^2
  if (type == "HC1") v <- v * n / (n - prep$n_params)
  v <- (v + t(v)) / 2
  dimnames(v) <- list(colnames(s), colnames(s))
  # Eigenvalues this far below the robust covariance's scale are rounding.
  scale <- max(abs(diag(prep$bread %*% prep$hc0_meat %*% prep$bread))) / scaled^2
  positive_part(v, fix, tol = 1e-10 * scale)
}

# Bartlett weights in two dimensions do not guarantee a positive
# semi-definite estimate: warn, or with `fix` drop the negative eigenvalues.
positive_part <- function(v, fix, tol) {
  if (!length(v) || anyNA(v) || any(!is.finite(v))) return(v)
  e <- eigen(v, symmetric = TRUE)
  if (all(e$values >= -tol)) return(v)
  if (!fix) {
    warning("The Conley covariance is not positive semi-definite (smallest eigenvalue ",
            signif(min(e$values), 3), "); `fix = TRUE` sets its negative eigenvalues to zero.",
            call. = FALSE)
    return(v)
  }
  out <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(v)
  out
}

# Arithmetic on the covariance (a difference, a rescaling) gives a plain
# matrix: the header would no longer describe it.
#' @export
Ops.conley_vcov <- function(e1, e2) {
  if (inherits(e1, "conley_vcov")) e1 <- plain_matrix(e1)
  if (missing(e2)) return(get(.Generic)(e1))
  if (inherits(e2, "conley_vcov")) e2 <- plain_matrix(e2)
  get(.Generic)(e1, e2)
}
