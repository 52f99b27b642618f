# Shared set-up for the demo and the test run: makes sure the build
# dependencies are present in a library inside the checkout (`.rlib`) and
# installs this package there. Sourced by tools/demo.R and tools/run-tests.R,
# which set `script_dir` to their own folder first.

quorlan_root <- normalizePath(file.path(script_dir, ".."))
quorlan_lib <- file.path(quorlan_root, ".rlib")
dir.create(quorlan_lib, showWarnings = FALSE)
.libPaths(c(quorlan_lib, .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"))

need <- function(pkg, min_version = "0") {
  ok <- requireNamespace(pkg, quietly = TRUE) &&
    utils::packageVersion(pkg) >= min_version
  if (!ok) {
    message("Installing ", pkg, " from CRAN into ", quorlan_lib)
    utils::install.packages(pkg, lib = quorlan_lib, quiet = TRUE)
  }
}

# Installs the package from the checkout; `extra_flags` are compiler flags
# passed through a temporary user Makevars. Returns the compiler output.
install_quorlan <- function(extra_flags = NULL) {
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  if (length(extra_flags)) {
    makevars <- tempfile("Makevars")
    vars <- c("CXXFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS")
    writeLines(paste(vars, "+=", extra_flags), makevars)
    env <- c(env, paste0("R_MAKEVARS_USER=", makevars))
  }
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--preclean", "--no-multiarch",
      paste0("--library=", shQuote(quorlan_lib)), shQuote(quorlan_root)),
    env = env, stdout = TRUE, stderr = TRUE
  ))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop("installing quorlan failed", call. = FALSE)
  }
  out
}

need("Rcpp", "1.0.13")
