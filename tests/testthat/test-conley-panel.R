# Panels: spatial pairs within periods, serial pairs within units, and the
# checks and messages of `unit`, `time` and `lag_cutoff`.

test_that("panels add serial pairs within units and keep spatial pairs within periods", {
  p <- panel(10)  # 2005 is missing: 2004 and 2006 are two years apart
  fit <- lm(w ~ z, data = p)
  D <- as.matrix(dist(p[c("x", "y")]))
  Dll <- haversine(p$lon, p$lat)
  for (lag in c(0, 1, 3)) {
    v <- vcov_plain(fit, p[c("x", "y")], 4, unit = if (lag) p$id, time = p$year, lag_cutoff = lag)
    ref <- dense_panel(fit, D, 4, p$id, p$year, lag)
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
    v <- vcov_plain(fit, p[c("lon", "lat")], 120, unit = if (lag) p$id, time = p$year, lag_cutoff = lag)
    ref <- dense_panel(fit, Dll, 120, p$id, p$year, lag)
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-10)
  }
  # Times that are not whole numbers: a quarter-year apart.
  quarter <- p$year + (p$id %% 4) / 4
  expect_equal(vcov_plain(fit, p[c("x", "y")], 4, unit = p$id, time = quarter, lag_cutoff = 2),
               dense_panel(fit, D, 4, p$id, quarter, 2), tolerance = 1e-10)
  # Dates count days.
  day <- as.Date("2020-01-01") + (p$year - 2001) * 7
  expect_equal(vcov_plain(fit, p[c("x", "y")], 4, unit = p$id, time = day, lag_cutoff = 14),
               dense_panel(fit, D, 4, p$id, as.numeric(day), 14), tolerance = 1e-10)
  # Along a network too: the planar road of the tests above.
  p$y <- p$y / 100
  p$x <- p$x * 10
  fitr <- lm(w ~ z, data = p)
  Dr <- abs(outer(p$x, p$x, "-")) + outer(abs(p$y), abs(p$y), "+")
  diag(Dr) <- 0
  Dr[outer(p$id, p$id, "==")] <- 0
  expect_equal(vcov_plain(fitr, p[c("x", "y")], 15, network = network_from_lines(road),
                          unit = p$id, time = p$year, lag_cutoff = 2),
               dense_panel(fitr, Dr, 15, p$id, p$year, 2), tolerance = 1e-10)
})

test_that("panel arguments are checked", {
  p <- panel(11)
  fit <- lm(w ~ z, data = p)
  xy <- p[c("x", "y")]
  cases <- list(
    list(list(unit = p$id[-1], time = p$year, lag_cutoff = 1), "`unit` has 149 values, but the model uses 150 observations: give one per observation used \\(150\\)"),
    list(list(unit = p$id, time = replace(p$year, 3, NA), lag_cutoff = 1), "`time` must not contain missing values"),
    list(list(unit = p$id, time = p$year, lag_cutoff = -1), "`lag_cutoff` must be a single non-negative whole number, not the number -1"),
    list(list(unit = p$id, time = p$year, lag_cutoff = 1.5), "`lag_cutoff` must be a single non-negative whole number"),
    list(list(unit = p$id, time = as.character(p$year), lag_cutoff = 1), "`time` must be numeric, integer or a Date"),
    list(list(unit = p$id %% 10, time = p$year, lag_cutoff = 1), "must not repeat a \\(unit, time\\) pair"),
    list(list(time = p$year, lag_cutoff = 1), "`lag_cutoff` > 0 needs both `unit` and `time`")
  )
  for (case in cases) {
    expect_error(do.call(vcovConley, c(list(fit, xy, 4), case[[1]])), case[[2]])
  }
  # Periods alone may be labels of any kind.
  expect_identical(vcov_plain(fit, xy, 4, time = as.character(p$year)),
                   vcov_plain(fit, xy, 4, time = p$year))
})

test_that("serial pairs weigh the later rows of a unit within the lag, each pair once", {
  # Unit 1 at times 1, 2 and 4, unit 2 at time 1, lag 2: weights 1 - gap / 3
  # for (1, 2) and (2, 4); (1, 4) lies beyond the lag, unit 2 has no pair.
  s <- matrix(c(1, 2, 4, 8, 0.5, -1, 3, 2), 4)
  q <- outer(s[1, ], (1 - 1 / 3) * s[2, ]) + outer(s[2, ], (1 - 2 / 3) * s[3, ])
  expect_identical(quorlan:::cpp_hac_serial(c(1L, 1L, 1L, 2L), c(1, 2, 4, 1), s, 2), q + t(q))
  cases <- list(
    list(c(2L, 1L), c(1, 1), "`unit` and `time` must be sorted by unit and then by strictly increasing time within a unit; row 2 is not"),
    list(c(1L, 1L), c(2, 2), "row 2 is not"),
    list(c(1L, NA), c(1, 2), "`unit` must hold ids in .*element 2 is NA"),
    list(c(1L, 1L), c(1, NaN), "`time` must hold finite numbers only; element 2")
  )
  for (case in cases) {
    expect_error(quorlan:::cpp_hac_serial(case[[1]], case[[2]], s[1:2, ], 1), case[[3]])
  }
  expect_error(quorlan:::cpp_hac_serial(1:2, c(1, 2), s, 1),
               "`scores` must have a row for each of the 2 observations, not 4")
  expect_error(quorlan:::cpp_hac_serial(1:2, c(1, 2), s[1:2, ], NA),
               "`lag` must be a single non-negative finite number, not NA")
})

test_that("serial pairs that never happen warn; huge lags are whole panels", {
  p <- panel(43)
  fit <- lm(w ~ z, data = p)
  dates <- as.Date(paste0(p$year, "-07-01"))
  expect_warning(vcovConley(fit, p[c("x", "y")], 5, unit = p$id, time = dates, lag_cutoff = 2),
                 "pairs no two observations of one unit.*a Date, which counts days")
  expect_no_warning(vcovConley(fit, p[c("x", "y")], 5, unit = p$id, time = p$year, lag_cutoff = 2))
  # A lag beyond every time span weighs each pair of a unit by nearly 1.
  huge <- vcov_plain(fit, p[c("x", "y")], 5, unit = p$id, time = p$year, lag_cutoff = 1e308)
  D <- as.matrix(dist(p[c("x", "y")]))
  same <- outer(p$year, p$year, "==")
  W <- pmax(1 - D / 5, 0) * same + outer(p$id, p$id, "==") * !same
  S <- sandwich::estfun(fit)
  B <- sandwich::bread(fit)
  ref <- B %*% crossprod(S, W %*% S) %*% B / nrow(S)^2
  expect_equal(huge, (ref + t(ref)) / 2, tolerance = 1e-12)
})

test_that("a unit that changes nothing says so", {
  p <- panel(73)
  fit <- lm(w ~ z, data = p)
  expect_message(a <- vcov_plain(fit, ~ x + y, 4, unit = ~ id), "`unit` has no effect without `time`")
  expect_identical(a, vcov_plain(fit, ~ x + y, 4))
  expect_message(vcovConley(fit, ~ x + y, 4, unit = ~ id, time = ~ year),
                 "`unit` has no effect with `lag_cutoff` = 0")
  expect_silent(vcovConley(fit, ~ x + y, 4, unit = ~ id, time = ~ year, lag_cutoff = 1))
  expect_silent(vcovConley(fit, ~ x + y, 4, time = ~ year))
})
