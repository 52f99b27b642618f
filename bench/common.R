# Helpers shared by the benchmark scripts. Run the scripts by hand from the
# root of a checkout, e.g. `Rscript bench/network.R`; they install quorlan and
# the peer packages they compare against into `.rlib/` when missing.

script_dir <- file.path(getwd(), "tools")
source(file.path(script_dir, "setup.R"))
invisible(install_quorlan())
library(quorlan)
q <- asNamespace("quorlan")

need_all <- function(pkgs) for (p in pkgs) need(p)

# Median wall time in seconds over `reps` runs, and the peak resident memory
# of the process during those runs (Linux: VmHWM after resetting it).
measure <- function(expr, reps = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  reset_peak()
  times <- vapply(seq_len(reps), function(i) {
    gc(verbose = FALSE)
    system.time(eval(expr, env))[["elapsed"]]
  }, 0)
  c(seconds = stats::median(times), peak_mb = peak_mb())
}

reset_peak <- function() {
  f <- "/proc/self/clear_refs"
  if (file.exists(f)) try(writeLines("5", f), silent = TRUE)
}

peak_mb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep("^VmHWM", readLines(f), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# A road-like network: a side x side grid of jittered nodes, each street an
# undirected edge (two arcs) whose length is the distance between its ends.
street_grid <- function(side, seed = 1) {
  set.seed(seed)
  n <- side * side
  x <- rep(seq_len(side), times = side) + runif(n, -0.3, 0.3)
  y <- rep(seq_len(side), each = side) + runif(n, -0.3, 0.3)
  id <- matrix(seq_len(n), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  len <- sqrt((x[from] - x[to])^2 + (y[from] - y[to])^2)
  arc_from <- c(from, to) - 1L
  arc_to <- c(to, from) - 1L
  o <- order(arc_from)
  list(n = n, x = x, y = y, from = from, to = to, len = len,
       offset = c(0L, cumsum(tabulate(arc_from + 1L, n))),
       node = arc_to[o], weight = c(len, len)[o])
}

print_table <- function(df, title) {
  cat("\n##", title, "\n")
  print(df, row.names = FALSE, digits = 4)
}
