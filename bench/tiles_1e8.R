# A planar Conley covariance of 1e8 observations (k = 2, about 20
# neighbours each) in tiles over two multisession workers, at two tile
# sizes: the wall time, the main process's peak memory and each worker's
# peak memory, which the tile bounds (halving `tile_size` about halves it).
# Needs about 20 GB of memory and some minutes. Run by hand from the root
# of a checkout: Rscript bench/tiles_1e8.R [n]
source(file.path(getwd(), "bench", "common.R"))
need(c("future", "future.apply"))
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1]) else 1e8

# A fit reduced to what the covariance reads: its scores and its bread. A
# model fitted to 1e8 rows would hold several copies of the data.
registerS3method("estfun", "quorlan_bench_fit", function(x, ...) x$scores,
                 envir = asNamespace("sandwich"))
registerS3method("bread", "quorlan_bench_fit", function(x, ...) x$bread,
                 envir = asNamespace("sandwich"))
set.seed(1)
side <- sqrt(n * pi / 20)
coords <- data.frame(x = runif(n, 0, side), y = runif(n, 0, side))
fit <- structure(list(scores = matrix(rnorm(2 * n), n, dimnames = list(NULL, c("a", "b"))),
                      bread = diag(2)), class = "quorlan_bench_fit")

# Each worker's peak resident memory in MB, asked of the workers
# themselves: one future per worker, each held until all have started, so
# that every worker answers once.
worker_peaks <- function(workers) {
  lock <- tempfile()
  file.create(lock)
  fs <- lapply(seq_len(workers), function(i) future::future({
    while (file.exists(lock)) Sys.sleep(0.05)
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    c(pid = Sys.getpid(), peak_mb = as.numeric(gsub("[^0-9]", "", line)) / 1024)
  }, globals = "lock"))
  Sys.sleep(1)
  unlink(lock)
  answers <- do.call(rbind, future::value(fs))
  answers[!duplicated(answers[, "pid"]), "peak_mb"]
}

rows <- list()
for (tile_size in c(1e6, 5e5)) {
  future::plan(future::multisession, workers = 2)
  invisible(future::value(future::future(NULL)))
  reset_peak()
  seconds <- system.time(v <- vcovConley(fit, coords, 1, parallel = TRUE,
                                         tile_size = tile_size))[["elapsed"]]
  peaks <- worker_peaks(2)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, tile_size = tile_size, seconds = seconds, main_peak_mb = peak_mb(),
    worker_peak_mb = paste(round(sort(peaks)), collapse = " / "),
    neighbours = round(attr(v, "neighbours"), 2))
  print(rows[[length(rows)]], row.names = FALSE)
  future::plan(future::sequential)
}
print_table(do.call(rbind, rows), sprintf("Tiled Conley covariance, %g planar observations, two workers", n))
