# Conley covariances on longitude/latitude: quorlan's great-circle routine
# against fastconley, conleyreg and fixest on the same fits, cross-sections
# and a panel. Run by hand from the root of a checkout:
#   Rscript bench/conley.R            # all cases
#   Rscript bench/conley.R 1e5        # the cross-section at one size only
source(file.path(getwd(), "bench", "common.R"))
need(c("fixest", "fastconley", "conleyreg"))
fixest::setFixest_nthreads(1)
sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(1e5, 1e6)

rows <- list()
record <- function(case, method, m, agreement = NA_real_) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, method = method,
                                          seconds = m[["seconds"]], peak_mb = m[["peak_mb"]],
                                          max_rel_diff = agreement)
  print(rows[[length(rows)]], row.names = FALSE, digits = 4)
}
rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# Uniform points on the globe: with 10^6 of them, a 100 km cutoff meets
# about 62 neighbours per point.
global_fit <- function(n, k = 10) {
  set.seed(1)
  d <- data.frame(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
  X <- matrix(rnorm(n * k), n, dimnames = list(NULL, paste0("x", seq_len(k))))
  d <- cbind(d, X)
  d$y <- drop(X %*% rep(0.1, k)) + sin(d$lon / 10) + rnorm(n)
  f <- stats::as.formula(paste("y ~", paste(colnames(X), collapse = " + ")))
  list(data = d, fit = fixest::feols(f, d, demeaned = TRUE, notes = FALSE))
}

for (n in sizes) {
  g <- global_fit(n)
  case <- sprintf("global, n = %g, k = 10, 100 km", n)
  v1 <- NULL
  for (threads in 1:2) {
    m <- measure(v <- vcovConley(g$fit, g$data[c("lon", "lat")], 100, threads = threads), reps = 3)
    v1 <- v
    record(case, sprintf("quorlan vcovConley, %d thread%s", threads, if (threads > 1) "s" else ""), m)
  }
  for (cores in 1:2) {
    m <- measure(fc <- fastconley::vcovSpHAC(g$fit, lat = "lat", lon = "lon", dist_cutoff = 100,
                                             kernel = "bartlett", dist_fn = "haversine",
                                             ncores = cores, ssc = FALSE, psd_fix = FALSE,
                                             data = g$data), reps = 3)
    record(case, sprintf("fastconley::vcovSpHAC, %d core%s", cores, if (cores > 1) "s" else ""),
           m, rel_diff(v1, fc))
  }
  m <- measure(stats::vcov(g$fit, vcov = fixest::conley(100, distance = "spherical")), reps = 1)
  record(case, "fixest::vcov_conley (spherical, its own kernel; time only)", m)
  if (n <= 1e4) {
    m <- measure(cr <- conleyreg::conleyreg(stats::formula(g$fit), g$data, dist_cutoff = 100,
                                            lat = "lat", lon = "lon", ncores = 1, sparse = TRUE,
                                            vcov = TRUE, verbose = FALSE), reps = 1)
    record(case, "conleyreg::conleyreg (1 core)", m, rel_diff(v1, cr[-1, -1]))
  } else {
    cat("conleyreg skipped at this size: it needs 22 s at 10^4 points and grows quadratically\n")
  }
}

p <- conley_panel()
pf <- fixest::feols(y ~ x1 + x2 + x3 + x4 + x5 | id, p, demeaned = TRUE, notes = FALSE)
case <- "panel 10^4 x 10, k = 5, unit FE, 200 km, lag 2"
for (threads in 1:2) {
  m <- measure(vp <- vcovConley(pf, p[c("lon", "lat")], 200, unit = p$id, time = p$year,
                                lag_cutoff = 2, threads = threads), reps = 3)
  record(case, sprintf("quorlan vcovConley, %d thread%s", threads, if (threads > 1) "s" else ""), m)
}
for (cores in 1:2) {
  m <- measure(fp <- fastconley::vcovSpHAC(pf, unit = "id", time = "year", lat = "lat", lon = "lon",
                                           dist_cutoff = 200, lag_cutoff = 2, kernel = "bartlett",
                                           dist_fn = "haversine", ncores = cores, ssc = FALSE,
                                           psd_fix = FALSE, data = p), reps = 3)
  record(case, sprintf("fastconley::vcovSpHAC, %d core%s", cores, if (cores > 1) "s" else ""),
         m, rel_diff(vp, fp))
}

print_table(do.call(rbind, rows), "Conley covariances on longitude/latitude")
