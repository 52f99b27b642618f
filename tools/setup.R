# Shared set-up for the demo, the test run, the check stage and the
# benchmarks: makes sure the R packages they use are present and installs
# this package into a library inside the checkout (`.rlib`). Sourced by the
# scripts in tools/ and bench/, which set `script_dir` to tools/ first.

quorlan_root <- normalizePath(file.path(script_dir, ".."))
quorlan_lib <- file.path(quorlan_root, ".rlib")
dir.create(quorlan_lib, showWarnings = FALSE)
.libPaths(c(quorlan_lib, .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"))
# Packages that CRAN must supply compile from source: use both cores.
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = "-j2")

present <- function(pkg, min_version = "0") {
  nzchar(system.file(package = pkg)) &&
    utils::packageVersion(pkg) >= min_version
}

# Makes `pkgs` (with at least `min_version`, recycled) loadable, together
# with every package they need. This is the one place that decides where a
# package comes from: on Debian or Ubuntu, run as root, a prebuilt
# `r-cran-<name>` from apt goes to the system library whenever its version is
# new enough, which saves compiling sf and its kin (minutes) from source;
# anything else is built from CRAN into `.rlib`. A package already present
# and new enough is left alone.
need <- function(pkgs, min_version = "0") {
  wanted <- stats::setNames(rep_len(as.character(min_version), length(pkgs)), pkgs)
  missing <- names(wanted)[!mapply(present, names(wanted), wanted)]
  if (!length(missing)) return(invisible())
  prebuilt <- missing[mapply(apt_offers, missing, wanted[missing])]
  if (length(prebuilt)) {
    message("Installing prebuilt ", paste(prebuilt, collapse = ", "), " with apt")
    apt_install(apt_name(prebuilt))
  }
  from_cran <- setdiff(missing, prebuilt)
  if (length(from_cran)) {
    # Direct dependencies first, each by the same rule (and theirs in turn),
    # so that a package built from CRAN still gets prebuilt dependencies
    # where apt has them.
    db <- utils::available.packages()
    deps <- dependency_minimums(from_cran, db)
    deps <- deps[setdiff(intersect(names(deps), rownames(db)), from_cran)]
    if (length(deps)) need(names(deps), deps)
    headers <- unique(unlist(system_headers[from_cran]))
    if (length(headers) && apt_usable()) apt_install(headers)
    message("Installing ", paste(from_cran, collapse = ", "), " from CRAN into ", quorlan_lib)
    utils::install.packages(from_cran, lib = quorlan_lib, quiet = TRUE, Ncpus = 2,
                            dependencies = FALSE)
  }
  still <- names(wanted)[!mapply(present, names(wanted), wanted)]
  if (length(still)) stop("could not install ", paste(still, collapse = ", "), call. = FALSE)
  invisible()
}

apt_name <- function(pkg) paste0("r-cran-", tolower(pkg))

# System libraries that packages built from CRAN compile against, by their
# Debian names.
system_headers <- list(
  sf = c("libgdal-dev", "libgeos-dev", "libproj-dev", "libsqlite3-dev", "libudunits2-dev"),
  lwgeom = c("libgeos-dev", "libproj-dev"),
  units = "libudunits2-dev",
  s2 = "libssl-dev"
)

apt_usable <- function() {
  nzchar(Sys.which("apt-get")) && nzchar(Sys.which("apt-cache")) &&
    identical(unname(Sys.info()[["effective_user"]]), "root") &&
    identical(tolower(R.version$os), "linux-gnu")
}

apt_install <- function(names) {
  status <- system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", names),
                    stdout = FALSE)
  if (status != 0) stop("apt-get could not install ", paste(names, collapse = ", "), call. = FALSE)
}

# The version apt would install, as an R version string, or NA when apt is
# out of reach (not Debian, not root) or has no such package.
apt_version <- local({
  refreshed <- FALSE
  function(pkg) {
    if (!apt_usable()) return(NA_character_)
    if (!refreshed) {
      system2("apt-get", c("update", "-qq"), stdout = FALSE)
      refreshed <<- TRUE
    }
    policy <- suppressWarnings(system2("apt-cache", c("policy", apt_name(pkg)),
                                       stdout = TRUE, stderr = FALSE))
    candidate <- sub("^\\s*Candidate:\\s*", "", grep("Candidate:", policy, value = TRUE))
    if (length(candidate) != 1 || candidate == "(none)") return(NA_character_)
    # Debian's 1:1.0-9+dfsg-1+b1 is upstream 1.0-9: drop the epoch, the
    # Debian revision and any repack suffix.
    upstream <- sub("-[^-]*$", "", sub("^[0-9]+:", "", candidate))
    sub("[+~].*$", "", upstream)
  }
})

apt_offers <- function(pkg, min_version) {
  v <- apt_version(pkg)
  !is.na(v) && !inherits(try(package_version(v), silent = TRUE), "try-error") &&
    package_version(v) >= min_version
}

# The direct dependencies of `pkgs` (Depends, Imports, LinkingTo of their
# CRAN releases), each with the largest version any of them asks for.
dependency_minimums <- function(pkgs, db) {
  fields <- intersect(c("Depends", "Imports", "LinkingTo"), colnames(db))
  specs <- unlist(strsplit(stats::na.omit(c(db[intersect(pkgs, rownames(db)), fields])), ","))
  specs <- trimws(gsub("\\s+", " ", specs))
  specs <- specs[nzchar(specs)]
  name <- sub(" ?\\(.*$", "", specs)
  version <- ifelse(grepl("\\(>=? ?[0-9.-]+\\)$", specs),
                    sub("^.*\\(>=? ?([0-9.-]+)\\)$", "\\1", specs), "0.0")
  minimum <- character()
  for (i in seq_along(name)) {
    minimum[name[i]] <- if (is.na(minimum[name[i]])) version[i]
                        else pmax_version(minimum[name[i]], version[i])
  }
  minimum[names(minimum) != "R"]
}

pmax_version <- function(a, b) {
  ifelse(package_version(a) >= package_version(b), a, b)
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

# Everything the test suite uses besides the package's own imports.
need_test_packages <- function() {
  need(c("testthat", "future.apply", "progressr", "lmtest", "sf", "units", "fixest", "igraph",
         "fastconley", "sp", "spData", "sfnetworks", "betareg", "RSpectra", "generics", "spdep"),
       c("3.0.0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"))
}

need("Rcpp", "1.0.13")
need(c("cli", "sandwich"))
