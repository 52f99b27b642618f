# Runs of equal values in sorted keys: where they start and end, and an id
# per run.

# Whether each element of a vector starts (ends) a run of equal values.
first_in_run <- function(key) {
  n <- length(key)
  if (n == 0) logical() else c(TRUE, key[-1] != key[-n])
}
last_in_run <- function(key) {
  n <- length(key)
  if (n == 0) logical() else c(key[-1] != key[-n], TRUE)
}

# A new id wherever any of the key vectors changes from one row to the next.
run_ids <- function(keys) {
  n <- length(keys[[1]])
  if (n == 0) return(integer())
  change <- Reduce(`|`, lapply(keys, function(k) c(TRUE, k[-1] != k[-n])))
  cumsum(change)
}
