# Conley covariances in tiles over future workers: sequential against two
# multisession workers on planar data, and the overhead of tiling on one
# worker for the great-circle workload. Run by hand from the root of a
# checkout: Rscript bench/tiles.R [planar n]
source(file.path(getwd(), "bench", "common.R"))
need(c("future", "future.apply"))
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1]) else 4e6
rows <- list()
add <- function(case, seconds, ref_seconds, same) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, seconds = seconds,
                                          speedup = ref_seconds / seconds, identical = same)
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
time_of <- function(expr) system.time(expr)[["elapsed"]]

# Planar, k = 5, about 50 neighbours per observation.
set.seed(1)
side <- sqrt(n * pi / 50)
d <- data.frame(x = runif(n, 0, side), y = runif(n, 0, side))
X <- matrix(rnorm(n * 4), n)
d$w <- drop(X %*% rep(0.2, 4)) + rnorm(n)
fit <- lm(d$w ~ X)
future::plan(future::sequential)
one <- time_of(v1 <- vcovConley(fit, d[c("x", "y")], 1, threads = 1))
seq_t <- time_of(vs <- vcovConley(fit, d[c("x", "y")], 1, parallel = TRUE))
future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(NULL)))
vm <- NULL
ms <- stats::median(vapply(1:3, function(r) time_of(vm <<- vcovConley(fit, d[c("x", "y")], 1,
                                                                     parallel = TRUE)), 0))
add(sprintf("planar %g, one process, one thread", n), one, one, NA)
add(sprintf("planar %g, tiles, plan(sequential)", n), seq_t, one, NA)
add(sprintf("planar %g, tiles, plan(multisession, workers = 2)", n), ms, seq_t, identical(vm, vs))
# Forked workers share the caller's memory: the tiles are not serialized.
if (future::supportsMulticore()) {
  future::plan(future::multicore, workers = 2)
  vf <- NULL
  mc <- stats::median(vapply(1:3, function(r) time_of(vf <<- vcovConley(fit, d[c("x", "y")], 1,
                                                                       parallel = TRUE)), 0))
  add(sprintf("planar %g, tiles, plan(multicore, workers = 2)", n), mc, seq_t, identical(vf, vs))
}
cat(sprintf("tiled vs one process: max relative difference %.2g\n",
            max(abs(vs - v1)) / max(abs(v1))))
future::plan(future::sequential)

# Great circle, 1e6 points over the sphere, 100 km: tiling on one worker.
m <- 1e6
g <- data.frame(lon = runif(m, -180, 180), lat = asin(runif(m, -1, 1)) * 180 / pi)
s <- matrix(rnorm(m * 2), m)
prep <- list(x = g$lon, y = g$lat, longlat = TRUE, scores = s, panel = list(group = rep(1L, m)))
untiled <- stats::median(replicate(3, time_of(q$cpp_hac_sphere(g$lon, g$lat, rep(1L, m), s, 100, 1L, 1L,
                                                           integer(), 0L))))
tiled <- stats::median(replicate(3, time_of(q$conley_tiles(prep, 100, 1L, 1e6))))
add("great circle 1e6, 100 km: tiles on plan(sequential) vs untiled (one thread)", tiled, untiled, NA)
print_table(do.call(rbind, rows), "Conley covariance in tiles (speedup against the row above it or the untiled call)")
