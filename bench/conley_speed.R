# Great-circle, panel and planar Conley covariances against fastconley, one
# and two threads, medians of 3 after one call that is not timed. Each
# package's first calls in a process pay for memory the process has not
# touched yet, which on some virtual machines costs more than the work; the
# package timed first would pay it for both. Run by hand from the root of a
# checkout:
#   Rscript bench/conley_speed.R
source(file.path(getwd(), "bench", "common.R"))
need(c("fixest", "fastconley"))
fixest::setFixest_nthreads(1)
rows <- list()
add <- function(workload, threads, ours, peer, agreement) {
  rows[[length(rows) + 1]] <<- data.frame(
    workload = workload, threads = threads, quorlan_s = ours[["seconds"]],
    fastconley_s = peer[["seconds"]], ratio = peer[["seconds"]] / ours[["seconds"]],
    max_rel_diff = agreement)
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))
plain <- function(v) matrix(v, nrow(v), dimnames = dimnames(v))

# 1e6 points uniform on the sphere, k = 10, 100 km (about 62 neighbours).
n <- 1e6
work <- sphere_fit(n)
d <- work$d
fit <- work$fit
# One untimed round of every call first: R grows its heap over the first
# few calls that allocate hundreds of megabytes, and until then collects
# garbage far more often; the calls timed first would pay for it.
peer_sphere <- function(threads) {
  fastconley::vcovSpHAC(fit, lat = "lat", lon = "lon", dist_cutoff = 100, kernel = "bartlett",
                        dist_fn = "haversine", ncores = threads, ssc = FALSE, psd_fix = FALSE,
                        data = d)
}
for (threads in 1:2) {
  invisible(vcovConley(fit, d[c("lon", "lat")], 100, threads = threads))
  invisible(peer_sphere(threads))
}
for (threads in 1:2) {
  ours <- measure(v <- vcovConley(fit, d[c("lon", "lat")], 100, threads = threads), warmup = 1)
  peer <- measure(fc <- peer_sphere(threads), warmup = 1)
  add("great circle, 1e6 points, k = 10, 100 km", threads, ours, peer, rel_diff(plain(v), fc))
}
# The same pairs in the plane: the points projected to km on a cylinder
# would change the pairs, so the planar kernel is timed on the unit-vector
# grid's own workload instead: 1e6 points in a square with the same density
# of neighbours (62 within the cutoff).
side <- sqrt(n * pi / 62)
xy <- data.frame(x = runif(n, 0, side), y = runif(n, 0, side))
s <- sandwich::estfun(fit)
ours <- measure(q$cpp_hac_plane(xy$x, xy$y, rep(1L, n), s, 1, 1L, 1L, integer(), 0L), warmup = 1)
sphere <- measure(q$cpp_hac_sphere(d$lon, d$lat, rep(1L, n), s, 100, 1L, 1L, integer(), 0L), warmup = 1)
rows[[length(rows) + 1]] <- data.frame(workload = "compiled part only: planar vs great circle, same pairs",
                                       threads = 1, quorlan_s = ours[["seconds"]],
                                       fastconley_s = NA, ratio = sphere[["seconds"]] / ours[["seconds"]],
                                       max_rel_diff = NA)

p <- conley_panel()
pf <- fixest::feols(y ~ x1 + x2 + x3 + x4 + x5 | id, p, demeaned = TRUE, notes = FALSE)
peer_panel <- function(threads) {
  fastconley::vcovSpHAC(pf, unit = "id", time = "year", lat = "lat", lon = "lon",
                        dist_cutoff = 200, lag_cutoff = 2, kernel = "bartlett",
                        dist_fn = "haversine", ncores = threads, ssc = FALSE, psd_fix = FALSE,
                        data = p)
}
for (threads in 1:2) {
  ours <- measure(vp <- vcovConley(pf, p[c("lon", "lat")], 200, unit = p$id, time = p$year,
                                   lag_cutoff = 2, threads = threads), warmup = 1)
  peer <- measure(fp <- peer_panel(threads), warmup = 1)
  add("panel 1e4 x 10, k = 5, unit FE, 200 km, lag 2", threads, ours, peer, rel_diff(plain(vp), fp))
}
print_table(do.call(rbind, rows), "Conley covariances against fastconley (median of 3; ratio = fastconley / quorlan)")
