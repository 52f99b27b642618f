# How often each kernel's covariance needs `fix` (has a negative
# eigenvalue) on real layouts: North Carolina's 100 county centroids (sf)
# and Boston's 506 census tracts (spData), a two-regressor linear model with
# residuals drawn 200 times per cutoff, at cutoffs at the 5%, 15% and 30%
# quantiles of the pairwise distances. Run by hand from the root of a
# checkout:
#   Rscript bench/kernels_fix.R
source(file.path(getwd(), "bench", "common.R"))
need(c("sf", "spData"))
nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
nc_xy <- sf::st_coordinates(sf::st_centroid(sf::st_transform(nc, 32119)))
boston <- spData::boston.c
layouts <- list(nc = data.frame(x = nc_xy[, 1] / 1000, y = nc_xy[, 2] / 1000),
                boston = data.frame(x = boston$LON, y = boston$LAT))
kernels <- c("bartlett", "uniform", "epanechnikov", "parzen", "biweight", "wendland", "gaussian")
set.seed(1)
rows <- list()
for (name in names(layouts)) {
  xy <- layouts[[name]]
  n <- nrow(xy)
  cutoffs <- stats::quantile(stats::dist(xy), c(0.05, 0.15, 0.3), names = FALSE)
  for (kernel in kernels) {
    negative <- 0
    for (draw in 1:200) {
      d <- data.frame(xy, a = rnorm(n), b = rnorm(n))
      d$w <- d$a + d$b + rnorm(n)
      fit <- lm(w ~ a + b, data = d)
      for (h in cutoffs) {
        warned <- FALSE
        withCallingHandlers(vcovConley(fit, ~ x + y, h, kernel = kernel, distance = "planar"),
                            warning = function(w) {
                              warned <<- TRUE
                              invokeRestart("muffleWarning")
                            })
        negative <- negative + warned
      }
    }
    rows[[length(rows) + 1]] <- data.frame(layout = name, n = n, kernel = kernel,
                                           share_needing_fix = negative / (200 * length(cutoffs)))
  }
}
print_table(do.call(rbind, rows), "Share of covariances with a negative eigenvalue (200 draws x 3 cutoffs)")
