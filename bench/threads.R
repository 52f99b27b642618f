# How the Conley covariance scales with threads: 10^6 points uniform on the
# sphere, k = 10, 100 km (about 62 neighbours), at 1, 2, 4 and 8 threads
# (those the machine has), against fastconley's `ncores`; the compiled sums
# alone beside the whole call, so that the serial share shows; and the
# raster of 1000 x 1000 cells on its grid. Medians of 3 after one untimed
# call. Run by hand from the root of a checkout:
#   Rscript bench/threads.R
source(file.path(getwd(), "bench", "common.R"))
need(c("fixest", "fastconley"))
fixest::setFixest_nthreads(1)
cores <- parallel::detectCores()
counts <- c(1, 2, 4, 8)[c(1, 2, 4, 8) <= cores]
cat("cores:", cores, "\n")

n <- 1e6
work <- sphere_fit(n)
d <- work$d
fit <- work$fit
s <- sandwich::estfun(fit)

cells <- expand.grid(lon = -100 + 0.05 * (0:999), lat = 30 + 0.05 * (0:999))
cells$z <- sin(cells$lon) + rnorm(nrow(cells))
cells$w <- 0.5 * cells$z + cos(2 * cells$lat) + rnorm(nrow(cells))
raster_fit <- fixest::feols(w ~ z, cells, demeaned = TRUE, notes = FALSE)

rows <- lapply(counts, function(threads) {
  call <- measure(vcovConley(fit, d[c("lon", "lat")], 100, threads = threads), warmup = 1)
  sums <- measure(q$cpp_hac_sphere(d$lon, d$lat, rep(1L, n), s, 100, 1L, threads, integer(), 0L),
                  warmup = 1)
  peer <- measure(fastconley::vcovSpHAC(fit, lat = "lat", lon = "lon", dist_cutoff = 100,
                                        kernel = "bartlett", ncores = threads, ssc = FALSE,
                                        psd_fix = FALSE, data = d), warmup = 1)
  raster <- measure(vcovConley(raster_fit, ~ lon + lat, 100, threads = threads), warmup = 1)
  data.frame(threads = threads, call_s = call[["seconds"]], sums_s = sums[["seconds"]],
             fastconley_s = peer[["seconds"]], ratio = peer[["seconds"]] / call[["seconds"]],
             raster_s = raster[["seconds"]])
})
table <- do.call(rbind, rows)
table$call_speedup <- table$call_s[1] / table$call_s
table$sums_speedup <- table$sums_s[1] / table$sums_s
table$raster_speedup <- table$raster_s[1] / table$raster_s
print_table(table, "Conley over threads: 1e6 points on the sphere (k = 10, 100 km), and a 1000 x 1000 raster")
