# Shared set-up for the demo and the test run: makes sure the build
# dependencies are present in a library inside the checkout (`.rlib`) and
# installs this package there. Sourced by tools/demo.R and tools/run-tests.R,
# which set `script_dir` to their own folder first.

quorlan_root <- normalizePath(file.path(script_dir, ".."))
quorlan_lib <- file.path(quorlan_root, ".rlib")
dir.create(quorlan_lib, showWarnings = FALSE)
.libPaths(c(quorlan_lib, .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"))
# Dependencies compile from source: use both cores.
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = "-j2")

need <- function(pkg, min_version = "0") {
  ok <- requireNamespace(pkg, quietly = TRUE) &&
    utils::packageVersion(pkg) >= min_version
  if (!ok) {
    message("Installing ", pkg, " from CRAN into ", quorlan_lib)
    utils::install.packages(pkg, lib = quorlan_lib, quiet = TRUE, Ncpus = 2)
  }
}

# Installs the package from the checkout into `lib`; `cxxflags` and
# `ldflags` reach the compiler through a temporary user Makevars. Returns the
# compiler output. A sanitizer build cannot be test-loaded without its
# runtime preloaded, hence `test_load`.
install_quorlan <- function(cxxflags = NULL, ldflags = NULL, lib = quorlan_lib,
                            test_load = TRUE) {
  dir.create(lib, showWarnings = FALSE)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  if (length(cxxflags) || length(ldflags)) {
    makevars <- tempfile("Makevars")
    vars <- c("CXXFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS")
    writeLines(c(if (length(cxxflags)) paste(vars, "+=", cxxflags),
                 if (length(ldflags)) paste("LDFLAGS +=", ldflags)), makevars)
    env <- c(env, paste0("R_MAKEVARS_USER=", makevars))
  }
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--preclean", "--no-multiarch", if (!test_load) "--no-test-load",
      paste0("--library=", shQuote(lib)), shQuote(quorlan_root)),
    env = env, stdout = TRUE, stderr = TRUE
  ))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop("installing quorlan failed", call. = FALSE)
  }
  out
}

# sf compiles against GDAL, GEOS and PROJ: on Debian their headers come
# from apt, which needs root.
need_sf <- function() {
  if (requireNamespace("sf", quietly = TRUE)) return(invisible())
  if (nzchar(Sys.which("apt-get")) && identical(unname(Sys.info()[["effective_user"]]), "root")) {
    system("apt-get update -qq && apt-get install -y -qq libgdal-dev libgeos-dev libproj-dev libudunits2-dev libsqlite3-dev > /dev/null")
  }
  need("sf")
}

# Everything the test suite uses besides the package's own imports.
need_test_packages <- function() {
  need("testthat", "3.0.0")
  need("future.apply")
  need("lmtest")
  need_sf()
}

need("Rcpp", "1.0.13")
need("cli")
need("sandwich")
