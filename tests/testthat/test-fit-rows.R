# Every way a fit drops rows, for every kind of fit and every form of
# coordinates, must give the covariance of a refit on the rows it kept.

rows_data <- function() {
  set.seed(61)
  n <- 60
  d <- data.frame(id = rep(1:20, 3), t = rep(1:3, each = 20), x = runif(n, 0, 40),
                  y = runif(n, 0, 10), z = rnorm(n), inst = rnorm(n))
  d$w <- 1 + 0.5 * d$z + sin(d$x / 5) + rnorm(n)
  d$count <- rpois(n, exp(0.3 + 0.3 * d$z))
  d$g1 <- rep(1:11, length.out = n)
  d$g2 <- rep(1:5, each = 12)
  d$wt <- rep(c(1, 2, 1.5), 20)
  d
}

# A fit of `kind` on `data`, with the options a dropping mechanism needs.
fit_kind <- function(kind, data, weighted = FALSE, subset = FALSE, exclude = FALSE) {
  na <- if (exclude) stats::na.exclude else stats::na.omit
  switch(kind,
    lm = if (subset) {
      lm(w ~ z, data = data, weights = if (weighted) wt, na.action = na, subset = x > 12)
    } else {
      lm(w ~ z, data = data, weights = if (weighted) wt, na.action = na)
    },
    glm = if (subset) {
      glm(count ~ z, family = poisson, data = data, weights = if (weighted) wt, na.action = na,
          subset = x > 12)
    } else {
      glm(count ~ z, family = poisson, data = data, weights = if (weighted) wt, na.action = na)
    },
    feols1 = , feols2 = , fepois = , iv = {
      fml <- switch(kind, feols1 = w ~ z | g1, feols2 = w ~ z | g1 + g2,
                    fepois = count ~ z | g2, iv = w ~ 1 | g2 | z ~ inst)
      est <- if (kind == "fepois") fixest::fepois else fixest::feols
      est(fml, data = data, weights = if (weighted) ~wt, subset = if (subset) ~ x > 12,
          notes = FALSE)
    }
  )
}

test_that("each way of dropping rows gives the covariance of a refit on the rows kept", {
  skip_if_not_installed("fixest")
  base <- rows_data()
  mechanisms <- list(
    none = list(),
    na_omit = list(na = TRUE),
    na_exclude = list(na = TRUE, exclude = TRUE),
    subset = list(subset = TRUE),
    zero_weights = list(zero = TRUE),
    na_exclude_zero_weights = list(na = TRUE, exclude = TRUE, zero = TRUE),
    singletons = list(singletons = TRUE)
  )
  kinds <- c("lm", "glm", "feols1", "feols2", "fepois", "iv")
  for (kind in kinds) for (mech in names(mechanisms)) {
    m <- mechanisms[[mech]]
    fixest_kind <- kind %in% c("feols1", "feols2", "fepois", "iv")
    if (isTRUE(m$singletons) && !fixest_kind) next
    d <- base
    if (isTRUE(m$na)) d$z[c(3, 20, 41)] <- NA
    if (isTRUE(m$zero)) d$wt[c(5, 6, 33, 58)] <- 0
    if (isTRUE(m$singletons)) d$g1[7] <- 99L
    weighted <- isTRUE(m$zero)
    fit <- fit_kind(kind, d, weighted, isTRUE(m$subset), isTRUE(m$exclude))
    # The rows kept, found from the data alone; fixest drops fixed-effect
    # singletons, until none is left.
    keep <- !is.na(d$z) & d$wt > 0
    if (isTRUE(m$subset)) keep <- keep & d$x > 12
    fe <- switch(kind, feols1 = "g1", feols2 = c("g1", "g2"), character())
    repeat {
      single <- Reduce(`|`, lapply(fe, function(g) keep & ave(keep, d[[g]], FUN = sum) == 1),
                       rep(FALSE, nrow(d)))
      if (!any(single)) break
      keep <- keep & !single
    }
    clean <- d[keep, ]
    ref <- vcov_plain(fit_kind(kind, clean, weighted), clean[c("x", "y")], 8,
                      unit = clean$id, time = clean$t, lag_cutoff = 1)
    label <- paste(kind, mech)
    forms <- list(
      full = list(d[c("x", "y")], d$id, d$t),
      used = list(clean[c("x", "y")], clean$id, clean$t),
      formula = list(~ x + y, ~ id, ~ t),
      names = list(c("x", "y"), "id", "t")
    )
    for (form in names(forms)) {
      f <- forms[[form]]
      v <- vcov_plain(fit, f[[1]], 8, unit = f[[2]], time = f[[3]], lag_cutoff = 1)
      expect_equal(v, ref, tolerance = 1e-12, label = paste(label, form))
    }
  }
})

test_that("weights of an na.exclude fit are read without their padding", {
  # weights() pads an na.exclude fit with NA for the dropped rows; read as
  # they come, the zero weights would shift onto other rows and the
  # zero-weight rows would stay.
  d <- rows_data()
  d$z[c(2, 9)] <- NA
  d$wt[c(4, 12, 30)] <- 0
  keep <- !is.na(d$z) & d$wt > 0
  for (fit in list(lm(w ~ z, data = d, weights = wt, na.action = na.exclude),
                   glm(count ~ z, family = poisson, data = d, weights = wt,
                       na.action = na.exclude))) {
    refit <- update(fit, data = d[keep, ], na.action = na.omit)
    expect_equal(vcov_plain(fit, ~ x + y, 8), vcov_plain(refit, ~ x + y, 8), tolerance = 1e-12)
    expect_equal(vcov_plain(fit, d[keep, c("x", "y")], 8), vcov_plain(refit, ~ x + y, 8),
                 tolerance = 1e-12)
  }
})

test_that("columns come from `data`, or from the data the model was fitted on", {
  d <- rows_data()
  fit <- lm(w ~ z, data = d)
  ref <- vcov_plain(fit, d[c("x", "y")], 8, unit = d$id, time = d$t, lag_cutoff = 1)
  other <- transform(d, x = x * 2)
  expect_equal(vcov_plain(fit, ~ x + y, 8, unit = "id", time = ~ t, lag_cutoff = 1), ref)
  expect_equal(vcov_plain(fit, ~ I(x / 2) + y, 8, data = other, unit = ~ id, time = ~ t,
                          lag_cutoff = 1, distance = "planar"), ref)
  # Variables outside a data frame: the columns need `data`.
  x <- d$x
  y <- d$y
  w <- d$w
  z <- d$z
  loose <- lm(w ~ z)
  expect_error(vcovConley(loose, ~ x + y, 8),
               "`coords` names columns, but the data `x` was fitted on cannot be found; pass it as `data`")
  expect_equal(vcov_plain(loose, ~ x + y, 8, data = d), vcov_plain(fit, ~ x + y, 8))
  cases <- list(
    list(list(coords = ~ x), "`coords` must name two columns \\(x and y, or longitude and latitude\\), not 1"),
    list(list(coords = w ~ x + y), "`coords` must be a one-sided formula such as `~ lon \\+ lat`"),
    list(list(coords = c("x", "nope")), "`coords` names the column `nope`, which the data lacks; its columns are `id`, `t`, `x`"),
    list(list(coords = ~ x + nope), "`coords`: cannot evaluate `nope` in the data"),
    list(list(coords = ~ x + y, unit = ~ id + t, time = ~ t, lag_cutoff = 1), "`unit` must name one column, not 2"),
    list(list(coords = ~ x + y, data = as.matrix(d)), "`data` must be a data frame, not a matrix"),
    list(list(coords = d[1:7, c("x", "y")]), "`coords` has 7 rows, but the model uses 60 observations: give one per observation used \\(60\\)")
  )
  for (case in cases) {
    expect_error(do.call(vcovConley, c(list(fit, cutoff = 8), case[[1]])), case[[2]])
  }
})

test_that("a subset of variables outside a data frame is found by row name", {
  d <- rows_data()
  x <- d$x
  y <- d$y
  w <- d$w
  z <- d$z
  fit <- lm(w ~ z, subset = x > 12)
  ref <- vcov_plain(lm(w ~ z, data = d[d$x > 12, ]), ~ x + y, 8)
  keep <- d$x > 12
  expect_equal(vcov_plain(fit, d[keep, c("x", "y")], 8), ref)
  # The whole length is unknown here, so only the rows used are accepted.
  expect_error(vcovConley(fit, d[c("x", "y")], 8),
               sprintf("`coords` has 60 rows, but the model uses %d observations: give one per observation used", sum(keep)))
})

test_that("fixest fits take their data from fixest_data()", {
  skip_if_not_installed("fixest")
  d <- rows_data()
  d$z[5] <- NA
  fit <- fixest::feols(w ~ z | g2, data = d, notes = FALSE)
  kept <- !is.na(d$z)
  ref <- vcov_plain(fit, d[kept, c("x", "y")], 8, unit = d$id[kept], time = d$t[kept],
                    lag_cutoff = 1)
  expect_equal(vcov_plain(fit, ~ x + y, 8, unit = ~ id, time = ~ t, lag_cutoff = 1), ref)
  expect_equal(vcov_plain(fit, c("x", "y"), 8, unit = "id", time = "t", lag_cutoff = 1), ref)
})
