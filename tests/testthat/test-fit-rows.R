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

# Fits for the reordering table: the same model fitted on `data` with the
# given `subset` (NULL for none), or on rows `at` of the data as a refit.
reorder_fit <- function(kind, data, subset = NULL) {
  switch(kind,
    lm = if (is.null(subset)) lm(w ~ z, data = data) else lm(w ~ z, data = data, subset = subset),
    glm = if (is.null(subset)) {
      glm(count ~ z, family = poisson, data = data)
    } else {
      glm(count ~ z, family = poisson, data = data, subset = subset)
    },
    feols = , fepois = , iv = {
      fml <- switch(kind, feols = w ~ z | g2, fepois = count ~ z | g2,
                    iv = w ~ x | g1 + g2 | z ~ inst)
      est <- if (kind == "fepois") fixest::fepois else fixest::feols
      est(fml, data = data, subset = subset, notes = FALSE)
    }
  )
}

test_that("rows that a subset reorders or repeats are matched to their own coordinates", {
  skip_if_not_installed("fixest")
  d <- rows_data()
  n <- nrow(d)
  set.seed(7)
  orders <- list(reversed = rev(seq_len(n)), resampled = sample(n, replace = TRUE),
                 part_shuffled = sample(which(d$x > 12)))
  for (kind in c("lm", "glm", "feols", "fepois", "iv")) for (ord in names(orders)) {
    at <- orders[[ord]]
    fit <- reorder_fit(kind, d, at)
    # The refit on the rows actually used, in their order, with a dense meat.
    used <- d[at, ]
    ref <- dense_conley(reorder_fit(kind, used), as.matrix(dist(used[c("x", "y")])), 8)
    label <- paste(kind, ord)
    for (coords in list(~ x + y, c("x", "y"))) {
      v <- vcov_plain(fit, coords, 8)
      expect_equal(unname(v), unname(ref), tolerance = 1e-12, label = label)
      expect_identical(colnames(v), names(coef(fit)), label = label)
    }
    expect_equal(vcov_plain(fit, ~ x + y, 8, data = d), v, tolerance = 1e-14, label = label)
  }
})

test_that("inputs whose order a reordering subset leaves open are refused", {
  d <- rows_data()
  n <- nrow(d)
  at <- rev(seq_len(n))
  fit <- lm(w ~ z, data = d, subset = at)
  expect_error(vcovConley(fit, d[c("x", "y")], 8),
               "as many as the fit's data has rows and the fit uses observations, but the fit takes those rows in another order")
  part <- lm(w ~ z, data = d, subset = rev(which(d$x > 12)))
  kept <- d[d$x > 12, c("x", "y")]
  expect_error(vcovConley(part, kept, 8),
               "one per observation used, but the fit takes the rows of its data in another order")
  # One per row of the data is unambiguous there.
  expect_equal(vcov_plain(part, d[c("x", "y")], 8), vcov_plain(part, ~ x + y, 8))
})

test_that("data that no longer holds the fitted rows is refused, and `data` mends it", {
  skip_if_not_installed("fixest")
  d <- rows_data()
  n <- nrow(d)
  fits <- list(
    lm = function(data) lm(w ~ z, data = data),
    feols = function(data) fixest::feols(w ~ z | g2, data = data, notes = FALSE)
  )
  for (kind in names(fits)) {
    set.seed(11)
    # A bootstrap draw in the call: evaluated again, it draws other rows.
    fit <- switch(kind,
      lm = lm(w ~ z, data = d[sample(n, replace = TRUE), ]),
      feols = fixest::feols(w ~ z | g2, data = d[sample(n, replace = TRUE), ], notes = FALSE))
    expect_error(vcovConley(fit, ~ x + y, 8),
                 "`d\\[sample\\(n, replace = TRUE\\), \\]` evaluated again, is not what was fitted: the response `w`",
                 label = kind)
    set.seed(11)
    drawn <- d[sample(n, replace = TRUE), ]
    ref <- dense_conley(fits[[kind]](drawn), as.matrix(dist(drawn[c("x", "y")])), 8)
    expect_equal(unname(vcov_plain(fit, ~ x + y, 8, data = drawn)), unname(ref),
                 tolerance = 1e-12, label = kind)
    expect_error(vcovConley(fit, ~ x + y, 8, data = d),
                 "`data` is not the data `x` was fitted on: the response `w` of the fit's observation",
                 label = kind)
    # Data sorted after the fit: same rows, another order.
    changed <- d
    fit <- switch(kind,
      lm = lm(w ~ z, data = changed),
      feols = fixest::feols(w ~ z | g2, data = changed, notes = FALSE))
    changed <- changed[order(changed$x), ]
    expect_error(vcovConley(fit, ~ x + y, 8), "evaluated again, is not what was fitted",
                 label = kind)
  }
})

test_that("the covariance is named by the fit's coefficients", {
  skip_if_not_installed("fixest")
  d <- rows_data()
  # fixest's IV scores leave the exogenous regressor's name blank.
  fit <- fixest::feols(w ~ x | g1 + g2 | z ~ inst, data = d, notes = FALSE)
  v <- vcovConley(fit, ~ x + y, 8)
  expect_identical(dimnames(v), list(names(coef(fit)), names(coef(fit))))
  prof <- conley_profile(fit, ~ x + y, c(4, 8))
  expect_identical(colnames(prof$se), names(coef(fit)))
  expect_identical(prof$se[2, ], sqrt(diag(unclass(v)))[names(coef(fit))])
})

test_that("breads are scaled by the count each model's bread uses", {
  skip_if_not_installed("MASS")
  # With weights of zero, lm's and glm's breads count the weighed
  # observations, rlm's every row, polr's the sum of the weights: each
  # covariance equals that of a refit without the zero-weight rows (rlm's
  # robust scale also sees those rows' residuals, so its reference is
  # sandwich's on the same fit).
  d <- rows_data()
  d$wt[c(3, 17, 40, 41)] <- 0
  d$rank <- cut(d$w, 3, ordered_result = TRUE)
  kept <- d[d$wt > 0, ]
  far <- function(fit) suppressWarnings(vcov_plain(fit, ~ x + y, 1e-9))
  expect_equal(far(lm(w ~ z, data = d, weights = wt)), far(lm(w ~ z, data = kept, weights = wt)),
               tolerance = 1e-12)
  expect_equal(far(glm(count ~ z, family = poisson, data = d, weights = wt)),
               far(glm(count ~ z, family = poisson, data = kept, weights = wt)), tolerance = 1e-10)
  robust <- MASS::rlm(w ~ z, data = d, weights = wt)
  expect_equal(unname(far(robust)), unname(sandwich::vcovHC(robust, type = "HC0")),
               tolerance = 1e-12)
  binary <- d$wt > 0
  ordered <- MASS::polr(rank ~ z, data = d, weights = as.numeric(binary), Hess = TRUE)
  refit <- MASS::polr(rank ~ z, data = d[binary, ], Hess = TRUE)
  expect_equal(vcov_plain(ordered, ~ x + y, 8), vcov_plain(refit, ~ x + y, 8), tolerance = 1e-6)
  # betareg keeps its na.action in its model frame and counts positive weights.
  skip_if_not_installed("betareg")
  d$share <- stats::plogis(0.3 * d$z + sin(d$x))
  d$z[c(8, 30)] <- NA
  kept <- !is.na(d$z) & binary
  beta <- betareg::betareg(share ~ z, data = d, weights = as.numeric(binary))
  refit <- betareg::betareg(share ~ z, data = d[kept, ])
  expect_equal(vcov_plain(beta, ~ x + y, 8), vcov_plain(refit, ~ x + y, 8), tolerance = 1e-6)
})
