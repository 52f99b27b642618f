# R CMD check --as-cran --no-manual on the built tarball; fails on any ERROR
# or WARNING.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
need_test_packages()
need(c("knitr", "rmarkdown"))

work <- tempfile("quorlan-check")
dir.create(work)
env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
r <- file.path(R.home("bin"), "R")
owd <- setwd(work)
status <- system2(r, c("CMD", "build", shQuote(quorlan_root)), env = env)
if (status != 0) stop("R CMD build failed", call. = FALSE)
tarball <- list.files(work, pattern = "^quorlan_.*\\.tar\\.gz$")
out <- suppressWarnings(system2(r, c("CMD", "check", "--as-cran", "--no-manual", tarball),
                                # The timestamp check asks a web time service, which CI cannot reach.
                                env = c(env, "_R_CHECK_FORCE_SUGGESTS_=false",
                                        "_R_CHECK_SYSTEM_CLOCK_=false"),
                                stdout = TRUE, stderr = TRUE))
setwd(owd)
writeLines(out)
status <- grep("^Status:", out, value = TRUE)
if (!length(status) || grepl("ERROR|WARNING", status))
  stop("R CMD check reported a problem", call. = FALSE)
