# conley_profile() over five cutoffs beside one vcovConley() call at the
# largest, on 10^6 points uniform on the sphere (k = 10), at one and two
# threads, medians of 3 after one untimed call. Run by hand from the root
# of a checkout:
#   Rscript bench/profile.R
source(file.path(getwd(), "bench", "common.R"))
set.seed(1)
n <- 1e6
k <- 10
d <- data.frame(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
X <- matrix(rnorm(n * k), n)
d$y <- drop(X %*% rep(0.1, k)) + rnorm(n)
fit <- lm(d$y ~ X - 1)
cutoffs <- c(20, 40, 60, 80, 100)
rows <- lapply(1:2, function(threads) {
  one <- measure(v <- vcovConley(fit, d[c("lon", "lat")], 100, threads = threads), warmup = 1)
  all <- measure(p <- conley_profile(fit, d[c("lon", "lat")], cutoffs, threads = threads),
                 warmup = 1)
  data.frame(threads = threads, vcovConley_s = one[["seconds"]],
             profile_s = all[["seconds"]], ratio = all[["seconds"]] / one[["seconds"]],
             largest_identical = identical(unname(p$se[5, ]), unname(sqrt(diag(v)))))
})
print_table(do.call(rbind, rows),
            "conley_profile() over 5 cutoffs (20-100 km) against one vcovConley() at 100 km")
