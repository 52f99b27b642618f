# The map of the compiled code in src/README.md against the sources it
# describes: every registered routine is in its table, and every header
# with exactly the files that include it. Run from a checkout only.

source_dir <- function() {
  dir <- test_path("..", "..", "src")
  if (!file.exists(file.path(dir, "README.md")) || !file.exists(file.path(dir, "RcppExports.cpp"))) {
    skip("the package sources are not beside the tests")
  }
  dir
}

# Names in backticks in a table row's cells.
ticked <- function(cell) gsub("`", "", regmatches(cell, gregexpr("`[^`]+`", cell))[[1]], fixed = TRUE)

test_that("src/README.md names every registered routine and every header's includers", {
  dir <- source_dir()
  map <- readLines(file.path(dir, "README.md"))
  exports <- readLines(file.path(dir, "RcppExports.cpp"))
  routines <- sub('^\\s*\\{"_quorlan_([A-Za-z0-9_]+)".*$', "\\1",
                  grep('^\\s*\\{"_quorlan_', exports, value = TRUE))
  rows <- grep("^\\| `", map, value = TRUE)
  first_cells <- unlist(lapply(strsplit(rows, "|", fixed = TRUE), function(r) ticked(r[2])))
  expect_setequal(intersect(routines, first_cells), routines)

  headers <- list.files(dir, pattern = "\\.h$")
  sources <- list.files(dir, pattern = "\\.(cpp|h)$")
  for (h in headers) {
    includers <- Filter(function(f) {
      any(readLines(file.path(dir, f)) == sprintf('#include "%s"', h))
    }, sources)
    row <- grep(sprintf("^\\| `%s` \\|", h), map, value = TRUE)
    expect_length(row, 1)
    cells <- strsplit(row[1], "|", fixed = TRUE)[[1]]
    expect_setequal(ticked(cells[length(cells)]), includers)
  }
})

test_that("only the boundary headers reach R's API", {
  dir <- source_dir()
  boundary <- c("checks.h", "sites.h", "nearest.h", "graph_checks.h")
  headers <- list.files(dir, pattern = "\\.h$")
  local_includes <- function(h) {
    lines <- readLines(file.path(dir, h))
    sub('^#include "([^"]+)"$', "\\1", grep('^#include "', lines, value = TRUE))
  }
  reaches_r <- function(h, seen = character()) {
    lines <- readLines(file.path(dir, h))
    if (any(grepl("^#include <(Rcpp|R\\.h|Rinternals|Rmath|R_ext)", lines))) return(TRUE)
    if (any(grepl("\\b(Rcpp::|SEXP|R_xlen_t|NA_INTEGER|NA_REAL|R_CheckUserInterrupt|Rf_)", lines))) return(TRUE)
    below <- setdiff(local_includes(h), seen)
    any(vapply(below, reaches_r, TRUE, seen = c(seen, h)))
  }
  plain <- setdiff(headers, boundary)
  expect_gt(length(plain), 5)
  for (h in plain) expect_false(reaches_r(h), label = h)
})
