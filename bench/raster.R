# Conley covariances on rasters (observations in the cells of a regular
# grid) against fastconley's grid and pairwise methods, medians of 3 after
# one untimed call each. Cases: 300 x 300 cells of 0.1 degree (250 km) and
# 1000 x 1000 cells of 0.05 degree (100 km), at 1 and 2 threads, each in
# lon/lat and as a planar raster of the same cells (km on a plane), the
# uniform and Bartlett kernels; a panel of 300 x 300 cells x 10 years with
# 10% of cell-years missing and lag 2 at 1 and 2 threads; and quorlan's
# other kernels on the small raster; and the correlogram of 600 x 600 cells
# on the grid beside the general path. fastconley takes lon/lat only; its
# pairwise method runs on the small raster only. Run by hand from the root
# of a checkout:
#   Rscript bench/raster.R
source(file.path(getwd(), "bench", "common.R"))
need(c("fixest", "fastconley"))
fixest::setFixest_nthreads(1)
cat("cores:", parallel::detectCores(), "\n")
rows <- list()
record <- function(raster, kernel, threads, ours, peer = c(seconds = NA), method = NA,
                   agreement = NA) {
  rows[[length(rows) + 1]] <<- data.frame(
    raster = raster, kernel = kernel, threads = threads, quorlan_s = ours[["seconds"]],
    fastconley = method, fastconley_s = peer[["seconds"]],
    ratio = peer[["seconds"]] / ours[["seconds"]], max_rel_diff = agreement)
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))
plain <- function(v) matrix(v, nrow(v), dimnames = dimnames(v))

raster <- function(side, step, years = 1, missing = 0, seed = 1) {
  set.seed(seed)
  d <- expand.grid(lon = -100 + step * (seq_len(side) - 1), lat = 30 + step * (seq_len(side) - 1),
                   year = seq_len(years))
  d$id <- rep(seq_len(side * side), years)
  if (missing > 0) d <- d[-sample(nrow(d), round(missing * nrow(d))), ]
  # Planar cells of the same size in km, as a projected raster holds them.
  d$x <- (d$lon + 100) * 111
  d$y <- (d$lat - 30) * 111
  d$z <- sin(d$lon) + rnorm(nrow(d))
  d$w <- 0.5 * d$z + cos(2 * d$lat) + rnorm(nrow(d))
  d$fit <- NULL
  list(d = d, fit = fixest::feols(w ~ z, d, demeaned = TRUE, notes = FALSE))
}

peer <- function(r, cutoff, kernel, threads, method, ...) {
  fastconley::vcovSpHAC(r$fit, lat = "lat", lon = "lon", dist_cutoff = cutoff, kernel = kernel,
                        method = method, ncores = threads, ssc = FALSE, psd_fix = FALSE,
                        data = r$d, ...)
}

cases <- list(list(side = 300, step = 0.1, cutoff = 250, threads = 1L),
              list(side = 300, step = 0.1, cutoff = 250, threads = 2L),
              list(side = 1000, step = 0.05, cutoff = 100, threads = 1L),
              list(side = 1000, step = 0.05, cutoff = 100, threads = 2L))
for (case in cases) {
  r <- raster(case$side, case$step)
  first <- case$threads == 1L
  name <- sprintf("%d x %d, %g degree", case$side, case$side, case$step)
  for (kernel in c("uniform", "bartlett")) {
    ours <- measure(v <- vcovConley(r$fit, ~ lon + lat, cutoff = case$cutoff, kernel = kernel,
                                    threads = case$threads), warmup = 1)
    general <- vcovConley(r$fit, ~ lon + lat, cutoff = case$cutoff, kernel = kernel,
                          threads = case$threads, lattice = FALSE)
    grid <- measure(fc <- peer(r, case$cutoff, kernel, case$threads, "grid"), warmup = 1)
    record(paste(name, "lon/lat"), kernel, case$threads, ours, grid, "grid", rel_diff(plain(v), fc))
    record(paste(name, "lon/lat, general path"), kernel, case$threads,
           c(seconds = NA), agreement = rel_diff(plain(general), plain(v)))
    if (case$side == 300 && first) {
      pairwise <- measure(fp <- peer(r, case$cutoff, kernel, case$threads, "pairwise"))
      record(paste(name, "lon/lat"), kernel, case$threads, ours, pairwise, "pairwise",
             rel_diff(plain(v), fp))
    }
    planar <- measure(vp <- vcovConley(r$fit, ~ x + y, cutoff = case$cutoff, kernel = kernel,
                                       threads = case$threads), warmup = 1)
    record(paste(name, "planar km"), kernel, case$threads, planar)
  }
  if (case$side == 300 && first) {
    for (kernel in c("epanechnikov", "parzen", "biweight", "wendland", "gaussian")) {
      ours <- measure(vcovConley(r$fit, ~ lon + lat, cutoff = case$cutoff, kernel = kernel,
                                 threads = 1L), warmup = 1)
      record(paste(name, "lon/lat"), kernel, 1L, ours)
    }
  }
}

# A panel: 300 x 300 cells x 10 years, 10% of cell-years missing, serial
# pairs within 2 years.
r <- raster(300, 0.1, years = 10, missing = 0.1)
for (threads in 1:2) {
  for (kernel in c("uniform", "bartlett")) {
    ours <- measure(v <- vcovConley(r$fit, ~ lon + lat, cutoff = 250, kernel = kernel,
                                    unit = ~ id, time = ~ year, lag_cutoff = 2,
                                    threads = threads), warmup = 1)
    grid <- measure(fc <- peer(r, 250, kernel, threads, "grid", unit = "id", time = "year",
                               lag_cutoff = 2), warmup = 1)
    record("panel 300 x 300 x 10 years, lag 2", kernel, threads, ours, grid, "grid",
           rel_diff(plain(v), fc))
  }
}
print_table(do.call(rbind, rows), "Conley on rasters (seconds, medians of 3)")

# The correlogram of a raster's residuals, 600 x 600 cells of 0.05 degree,
# 20 bins to 100 km, 2 threads: on the grid and by the general path.
r <- raster(600, 0.05)
on_grid <- measure(a <- conley_correlogram(r$fit, ~ lon + lat, max_distance = 100, bins = 20,
                                           threads = 2L), warmup = 1)
general <- measure(b <- conley_correlogram(r$fit, ~ lon + lat, max_distance = 100, bins = 20,
                                           threads = 2L, lattice = FALSE))
print_table(data.frame(path = c("grid", "general"),
                       seconds = c(on_grid[["seconds"]], general[["seconds"]]),
                       same_pairs = identical(a$bins$pairs, b$bins$pairs),
                       max_rel_diff = max(abs(a$bins$covariance - b$bins$covariance) /
                                            abs(b$bins$covariance))),
            "conley_correlogram() on 600 x 600 cells, 20 bins to 100 km, 2 threads")
