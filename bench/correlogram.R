# The residual correlogram against gstat::variogram() on the same bins (gstat
# compares all pairs), and on a million longitude/latitude points. Run by
# hand from the root of a checkout: Rscript bench/correlogram.R
source(file.path(getwd(), "bench", "common.R"))
need(c("gstat", "sp"))
set.seed(1)

# 5e4 planar points, 20 bins up to the distance that holds about 100
# neighbours per point.
n <- 5e4
d <- data.frame(x = runif(n), y = runif(n))
d$w <- sin(d$x * 20) + rnorm(n)
reach <- sqrt(100 / (pi * n))
fit <- lm(w ~ 1, data = d)
ours <- measure(conley_correlogram(fit, ~ x + y, reach, bins = 20))
located <- d
sp::coordinates(located) <- ~ x + y
theirs <- measure(gstat::variogram(w ~ 1, located, cutoff = reach, width = reach / 20), reps = 1)
same <- identical(conley_correlogram(fit, ~ x + y, reach, bins = 20)$bins$pairs,
                  as.numeric(gstat::variogram(w ~ 1, located, cutoff = reach, width = reach / 20)$np))

# A million lon/lat points, 20 bins up to 5 km (about 190 neighbours each).
m <- 1e6
g <- data.frame(lon = runif(m, 5, 15), lat = runif(m, 45, 50))
g$w <- rnorm(m)
gfit <- lm(w ~ 1, data = g)
sphere <- measure(conley_correlogram(gfit, ~ lon + lat, 5, bins = 20), reps = 1)

print_table(data.frame(
  workload = c("5e4 planar points, 20 bins, ~100 neighbours", "1e6 lon/lat points, 20 bins to 5 km"),
  quorlan_s = c(ours[["seconds"]], sphere[["seconds"]]),
  gstat_s = c(theirs[["seconds"]], NA),
  ratio = c(theirs[["seconds"]] / ours[["seconds"]], NA),
  same_pairs = c(same, NA)
), "Residual correlogram (median of 3; gstat and the 1e6 run once)")
