# Work spread over the futures of the user's future::plan(): every parallel
# path runs its pieces through in_futures(), which also reports a step of
# progress per piece.

need_future_apply <- function() {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    stop("`parallel = TRUE` needs the future.apply package.", call. = FALSE)
  }
}

# fun(x, ...) for every x of `xs`, each in a future, with one step of
# progress per piece; `scheduling` is future.apply's future.scheduling
# (1: one future per worker, Inf: one per piece). No random numbers are
# drawn.
in_futures <- function(xs, fun, ..., scheduling = 1) {
  step <- progress_steps(length(xs))
  future.apply::future_lapply(xs, with_step, fun = fun, step = step, ..., future.seed = NULL,
                              future.scheduling = scheduling)
}

# A progressr progressor of `steps` steps for the caller's frame, so that
# futures report progress to the handlers the user enabled; without
# progressr, a step that does nothing.
progress_steps <- function(steps) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) invisible())
  progressr::progressor(steps = steps, envir = parent.frame())
}

# fun(x, ...), then one step of progress: what each future runs.
with_step <- function(x, fun, step, ...) {
  out <- fun(x, ...)
  step()
  out
}
