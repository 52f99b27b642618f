# Builds the vignette and runs every example with only the package's hard
# dependencies (Depends, Imports, LinkingTo, with theirs) and the vignette
# builder on the library path, as a user without the suggested packages has
# them. A suggested package used without a guard fails here. R CMD check's
# own depends-only mode cannot hide packages that Debian installs into the
# site library, so the library is laid out by hand and the site and user
# libraries are switched off for the runs.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
need(c("knitr", "rmarkdown"))

lib <- tempfile("quorlan-hard-deps")
dir.create(lib)
work <- tempfile("quorlan-hard-deps-work")
dir.create(work)
r <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")
full_env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
log <- file.path(work, "install.log")
if (system2(r, c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(quorlan_root)),
            env = full_env, stdout = log, stderr = log) != 0) {
  writeLines(readLines(log))
  stop("installing quorlan for the hard-dependency check failed", call. = FALSE)
}

db <- utils::installed.packages(lib.loc = c(lib, .libPaths()))
db <- db[!duplicated(db[, "Package"]), , drop = FALSE]
closure <- unique(unlist(tools::package_dependencies(
  c("quorlan", "knitr", "rmarkdown"), db = db, which = c("Depends", "Imports", "LinkingTo"),
  recursive = TRUE)))
base <- rownames(utils::installed.packages(lib.loc = .Library))
for (pkg in setdiff(c(closure, "knitr", "rmarkdown"), c(base, "quorlan"))) {
  from <- dirname(system.file(package = pkg))
  if (!nzchar(from)) stop("hard dependency ", pkg, " is not installed", call. = FALSE)
  file.symlink(file.path(from, pkg), file.path(lib, pkg))
}
message("Hard dependencies on the library path: ",
        paste(sort(setdiff(list.files(lib), "quorlan")), collapse = ", "))

# Examples of every help page, then the vignette, each in a session that
# sees only that library and R's own.
examples <- file.path(work, "examples.R")
writeLines(c("library(quorlan)", "grDevices::pdf(NULL)", unlist(lapply(
  list.files(file.path(quorlan_root, "man"), pattern = "\\.Rd$", full.names = TRUE),
  function(rd) {
    out <- tempfile(fileext = ".R")
    tools::Rd2ex(rd, out)
    if (file.exists(out)) readLines(out) else character()
  }))), examples)
file.copy(file.path(quorlan_root, "vignettes"), work, recursive = TRUE)
vignette <- file.path(work, "vignettes", "conley.Rmd")
render <- file.path(work, "render.R")
writeLines(sprintf("rmarkdown::render(%s, output_dir = %s, quiet = TRUE)",
                   deparse(vignette), deparse(work)), render)

hard_env <- c(paste0("R_LIBS=", lib), "R_LIBS_SITE=NULL", "R_LIBS_USER=NULL")
for (script in c(examples, render)) {
  out <- file.path(work, "run.log")
  status <- system2(rscript, shQuote(script), env = hard_env, stdout = out, stderr = out)
  if (status != 0) {
    writeLines(utils::tail(readLines(out), 40))
    stop(basename(script), " failed with only the hard dependencies installed", call. = FALSE)
  }
}
cat("Examples and vignette run with only the hard dependencies.\n")
