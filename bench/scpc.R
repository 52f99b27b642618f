# scpc() exact on longitude/latitude points uniform over a box the size of
# the contiguous United States, at 1,000 to 4,000 locations, 2 threads:
# time (median of 3 after one untimed call), peak memory, q and the
# critical value. Run by hand from the root of a checkout:
#   Rscript bench/scpc.R
source(file.path(getwd(), "bench", "common.R"))
need("RSpectra")
rows <- lapply(c(1000, 2000, 4000), function(n) {
  set.seed(1)
  d <- data.frame(lon = runif(n, -120, -70), lat = runif(n, 25, 49))
  d$z <- sin(d$lon / 5) + rnorm(n)
  d$w <- 0.3 * d$z + cos(d$lat / 3) + rnorm(n)
  fit <- lm(w ~ z, data = d)
  m <- measure(s <- scpc(fit, ~ lon + lat, threads = 2), warmup = 1)
  data.frame(n = n, seconds = m[["seconds"]], peak_mb = m[["peak_mb"]], q = s$q, cv = s$cv,
             cv_conditional_z = s$coefficients$cv[2])
})
print_table(do.call(rbind, rows), "scpc(), exact, lon/lat, 2 threads")
