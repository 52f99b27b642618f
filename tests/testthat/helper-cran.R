# CRAN checks packages on machines whose tests may use two cores: there,
# thread counts in the tests are capped at 2 and no worker processes are
# started. Elsewhere (NOT_CRAN=true, as the test command sets) every case runs.
off_cran <- function() identical(Sys.getenv("NOT_CRAN"), "true")

test_threads <- function(n) if (off_cran()) n else pmin(n, 2L)

# The future plans a test runs under: multisession workers only off CRAN.
test_plans <- function() c(list(future::sequential), if (off_cran()) list(future::multisession))

# Switches to `plan` (two workers for multisession).
use_plan <- function(plan) {
  if (identical(plan, future::multisession)) future::plan(plan, workers = 2) else future::plan(plan)
}
