# The size of SCPC's test against Conley's at the benchmark correlation: 100
# locations uniform in the unit square, errors Gaussian with correlation
# exp(-c0 d) (average pairwise correlation 0.03, the benchmark scpc()
# guards against), y = u, the test of a zero mean at 5%. SCPC should reject
# at most 5%; Conley's test with a normal critical value at a cutoff of
# 0.2, which sees only part of the correlation, rejects more. 300
# replications, seed fixed. Run by hand from the root of a checkout:
#   Rscript bench/scpc_size.R
source(file.path(getwd(), "bench", "common.R"))
set.seed(11)
n <- 100
xy <- data.frame(x = runif(n), y = runif(n))
d <- as.matrix(dist(xy))
mean_correlation <- function(c) (sum(exp(-c * d)) - n) / (n * (n - 1))
c0 <- uniroot(function(c) mean_correlation(c) - 0.03, c(0.1, 1000))$root
root <- t(chol(exp(-c0 * d)))
reps <- 300
rejected <- t(vapply(seq_len(reps), function(r) {
  xy$u <- drop(root %*% rnorm(n))
  fit <- lm(u ~ 1, data = xy)
  s <- scpc(fit, ~ x + y, distance = "planar", conditional = FALSE, threads = 2)
  v <- vcovConley(fit, ~ x + y, cutoff = 0.2, kernel = "bartlett")
  c(scpc = s$coefficients$p_value < 0.05,
    conley = unname(abs(coef(fit) / sqrt(v[1, 1])) > qnorm(0.975)),
    iid = summary(fit)$coefficients[1, 4] < 0.05)
}, logical(3)))
out <- data.frame(test = colnames(rejected), rejection_rate = colMeans(rejected),
                  mc_se = sqrt(colMeans(rejected) * (1 - colMeans(rejected)) / reps))
print_table(out, sprintf("Rejection rates of a true zero mean at 5%%, %d replications", reps))
