# Builds the reference site into docs/ (not committed) and checks it: every
# page renders without an R error or warning in its output, every internal
# link and figure resolves to a file, and headless Chromium opens the home
# page, the reference index and each article without a console error, a
# missing local resource or an empty main element, saving one screenshot
# per page under docs/screenshots/. Exits non-zero on any fault.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
need_test_packages()
need(c("pkgdown", "conleyreg", "dplyr", "tidygraph"))
invisible(install_quorlan())

chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
chromium <- chromium[nzchar(chromium)][1]
if (is.na(chromium) && apt_usable()) {
  system("apt-get update -qq && apt-get install -y -qq chromium >/dev/null")
  chromium <- Sys.which("chromium")
}
if (is.na(chromium) || !nzchar(chromium)) stop("Chromium is needed to check the site.")

docs <- file.path(quorlan_root, "docs")
unlink(docs, recursive = TRUE)
pkgdown::build_site(quorlan_root, preview = FALSE, install = FALSE, new_process = FALSE)

faults <- character()
fault <- function(...) faults <<- c(faults, sprintf(...))
pages <- list.files(docs, pattern = "\\.html$", recursive = TRUE, full.names = TRUE)

# R errors and warnings in the rendered output of examples and articles.
output_marks <- c("class=\"error\"", "class=\"warning\"", "r-err", "r-wrn",
                  "#&gt; Error", "#&gt; Warning", "## Error", "## Warning")
for (page in pages) {
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  for (mark in output_marks) {
    if (grepl(mark, html, fixed = TRUE)) {
      fault("%s: its output holds an R error or warning (%s)", sub(docs, "docs", page, fixed = TRUE), mark)
    }
  }
  # Internal links and figures: every relative href and src names a file.
  refs <- regmatches(html, gregexpr("(href|src)=\"[^\"]*\"", html))[[1]]
  refs <- sub("^(href|src)=\"", "", sub("\"$", "", refs))
  refs <- refs[!grepl("^(https?:|mailto:|#|data:|javascript:)", refs) & nzchar(refs)]
  for (ref in unique(sub("[#?].*$", "", refs))) {
    if (!nzchar(ref)) next
    target <- file.path(dirname(page), utils::URLdecode(ref))
    if (!file.exists(target)) {
      fault("%s: link or figure %s does not resolve", sub(docs, "docs", page, fixed = TRUE), ref)
    }
  }
}

# The pages a reader opens first, in a real browser.
shots <- file.path(docs, "screenshots")
dir.create(shots, showWarnings = FALSE)
opened <- c(file.path(docs, "index.html"), file.path(docs, "reference", "index.html"),
            list.files(file.path(docs, "articles"), pattern = "\\.html$", full.names = TRUE,
                       recursive = TRUE))
opened <- opened[basename(opened) != "index.html" | dirname(opened) != file.path(docs, "articles")]
cdn_libraries <- paste0("(headroom|ClipboardJS|Fuse|autocomplete|mark|MathJax|Toc)",
                        " is not (a function|defined)")
browse <- function(args) {
  suppressWarnings(system2(chromium, c("--headless=new", "--no-sandbox", "--disable-gpu",
                                       "--enable-logging=stderr", "--v=0", args),
                           stdout = TRUE, stderr = TRUE))
}
for (page in opened) {
  url <- paste0("file://", normalizePath(page))
  name <- sub("\\.html$", "", gsub("/", "-", sub(paste0(docs, "/"), "", page, fixed = TRUE)))
  dom <- browse(c("--dump-dom", "--virtual-time-budget=5000", url))
  log <- grep("CONSOLE|Failed to load resource|Uncaught", dom, value = TRUE)
  # The template loads a few libraries from CDNs (icons, headroom, clipboard,
  # search, MathJax). Without a network they cannot load, and pkgdown.js
  # then stops at the first of them; those errors say nothing about the
  # site. Everything else counts: the site's own files and any other
  # script error.
  local <- grep("file://|Uncaught", log, value = TRUE)
  local <- grep(paste0("ERR_NAME_NOT_RESOLVED|ERR_INTERNET_DISCONNECTED|https?://|",
                       cdn_libraries), local, value = TRUE, invert = TRUE)
  if (length(local)) fault("%s: console: %s", name, paste(local, collapse = " | "))
  html <- paste(dom, collapse = "\n")
  main <- regmatches(html, regexpr("<main[^>]*>.*</main>", html))
  text <- gsub("\\s+", "", gsub("<[^>]+>", "", main))
  if (!length(main) || !nzchar(text)) fault("%s: the main element is empty", name)
  shot <- file.path(shots, paste0(name, ".png"))
  browse(c(sprintf("--screenshot=%s", shot), "--window-size=1280,1800", "--hide-scrollbars",
           "--virtual-time-budget=5000", url))
  if (!file.exists(shot)) fault("%s: no screenshot was saved", name)
}

cat(sprintf("Site: %d pages checked, %d opened in Chromium, screenshots in docs/screenshots/:\n",
            length(pages), length(opened)))
cat(paste0("  ", list.files(shots)), sep = "\n")
if (length(faults)) {
  cat("Faults:\n", paste0("  ", faults, "\n"), sep = "")
  quit(status = 1)
}
cat("The site built and passed its checks.\n")
