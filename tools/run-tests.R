# Runs the whole test suite against a fresh install of the package.
# Exits non-zero when a test fails or the package's own sources compile with
# warnings; the last line printed is "N passed, M failed".
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
need_test_packages()

# QUORLAN_TEST_LIB names a library that already holds a special build (the
# sanitizer stage); otherwise the package is built here with -Wall -Wextra.
# -Wextra also flags the function-pointer casts of R's routine registration
# idiom in Rcpp's headers and the generated exports unit; only warnings in
# the hand-written sources count.
test_lib <- Sys.getenv("QUORLAN_TEST_LIB")
own <- character()
if (nzchar(test_lib)) {
  .libPaths(c(test_lib, .libPaths()))
} else {
  build_log <- install_quorlan("-Wall -Wextra")
  own <- grep("^[A-Za-z_]+\\.(cpp|h):[0-9]+:[0-9]+: warning", build_log, value = TRUE)
  own <- grep("^RcppExports\\.cpp", own, value = TRUE, invert = TRUE)
  if (length(own)) writeLines(c("Compiler warnings in the package sources:", own))
}

# The whole suite, with the thread counts and worker processes that CRAN's
# machines leave out.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
results <- testthat::test_dir(
  file.path(quorlan_root, "tests", "testthat"),
  package = "quorlan", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE
)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error) + length(own)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
