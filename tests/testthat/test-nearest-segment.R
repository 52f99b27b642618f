ns <- function(px, py, x1, y1, x2, y2) call_routine("nearest_segment", px, py, x1, y1, x2, y2)
res <- function(seg, dist, t) list(seg = as.integer(seg), dist = as.numeric(dist), t = as.numeric(t))

test_that("one segment: interior, clamped start and end", {
  expect_identical(ns(c(5, -4, 13), c(3, 3, 4), 0, 0, 10, 0),
                   res(c(1, 1, 1), c(3, 5, 5), c(0.5, 0, 1)))
  # On the segment: distance 0 and its fraction along it.
  expect_identical(ns(2.5, 0, 0, 0, 10, 0), res(1, 0, 0.25))
  # A zero-length segment is measured to its start point.
  expect_identical(ns(4, 5, 1, 1, 1, 1), res(1, 5, 0))
  expect_identical(ns(c(4, 0), c(5, 0), c(1, 1), c(1, 1), c(1, 1), c(1, 1)),
                   res(c(1, 1), c(5, sqrt(2)), c(0, 0)))
})

test_that("equal distances go to the lowest segment index", {
  # The unit square's sides, all 0.5 from its centre.
  sq <- list(x1 = c(0, 1, 1, 0), y1 = c(0, 0, 1, 1), x2 = c(1, 1, 0, 0), y2 = c(0, 1, 1, 0))
  expect_identical(with(sq, ns(0.5, 0.5, x1, y1, x2, y2)), res(1, 0.5, 0.5))
  # Whichever of two equidistant segments the rings meet first, index 1 wins.
  expect_identical(ns(10, 5, c(0, 20), c(0, 0), c(0, 20), c(10, 10)), res(1, 10, 0.5))
  expect_identical(ns(10, 5, c(20, 0), c(0, 0), c(20, 0), c(10, 10)), res(1, 10, 0.5))
})

test_that("points not searched and segments that never qualify", {
  s <- list(x1 = c(0, 0), y1 = c(0, 1), x2 = c(10, 10), y2 = c(0, 1))
  out <- with(s, ns(c(NA, NaN, Inf, 5, -Inf), c(1, 1, 1, NA, 1), x1, y1, x2, y2))
  expect_identical(out, res(rep(NA, 5), rep(NA, 5), rep(NA, 5)))
  expect_identical(with(s, ns(c(NA, 5), c(1, 0.25), x1, y1, x2, y2)), res(c(NA, 1), c(NA, 0.25), c(NA, 0.5)))
  # No segments: everything NA, and the other vectors are not looked at.
  expect_identical(ns(c(1, 2), 1, numeric(), 7, numeric(), numeric()), res(c(NA, NA), c(NA, NA), c(NA, NA)))
  expect_identical(ns(numeric(), numeric(), 0, 0, 1, 1), res(integer(), numeric(), numeric()))
  # A NaN coordinate keeps a segment out; if all are out, 0 / Inf / 0.
  expect_identical(ns(5, 5, c(0, 0), c(0, 4), c(10, NaN), c(0, 4)), res(1, 5, 0.5))
  expect_identical(ns(5, 5, c(0, 1), c(0, 1), c(NaN, NaN), c(3, 3)), res(0, Inf, 0))
})

test_that("a far-away point still finds its true nearest segment", {
  set.seed(5)
  x1 <- runif(200, 0, 10); y1 <- runif(200, 0, 10)
  x2 <- x1 + runif(200, -1, 1); y2 <- y1 + runif(200, -1, 1)
  px <- c(1e6, -3e3, 5, 1e15); py <- c(-1e6, 5, 4e4, 1e15)
  expect_identical(ns(px, py, x1, y1, x2, y2), slow_nearest_segment(px, py, x1, y1, x2, y2))
})

test_that("a few segments far from the rest are still found, NaN segments never", {
  set.seed(6)
  # 400 segments in a unit square, three 1e6 away (off the grid) and two
  # with a NaN end: points near each group, and one between them.
  x1 <- c(runif(400), 1e6, 1e6 + 5, -1e6, NaN, 0.5)
  y1 <- c(runif(400), 1e6, 1e6, 3, 0.5, NaN)
  x2 <- x1 + c(runif(400, -0.05, 0.05), 1, 1, 2, 0, 0)
  y2 <- y1 + c(runif(400, -0.05, 0.05), 1, -1, 0, 0, 0)
  px <- c(runif(50), 1e6 + 0.5, 1e6 + 5.2, -1e6 + 1, 5e5, 0.5)
  py <- c(runif(50), 1e6 + 0.2, 1e6 - 0.5, 3.3, 5e5, 0.5)
  hit <- ns(px, py, x1, y1, x2, y2)
  expect_identical(hit, slow_nearest_segment(px, py, x1, y1, x2, y2))
  expect_identical(hit$seg[51:53], 401:403)
  expect_false(any(hit$seg %in% 404:405))
})

test_that("a very elongated box is searched on a capped grid", {
  m <- 10000
  x1 <- seq(0, 999.9, length.out = m); y1 <- (seq_len(m) %% 7) * 1e-12
  x2 <- x1 + 0.1; y2 <- y1
  px <- c(0.05, 500.123, 999.95, 2000, 400); py <- c(1, -2, 3e-12, 0, 1e-13)
  expect_identical(ns(px, py, x1, y1, x2, y2), slow_nearest_segment(px, py, x1, y1, x2, y2))
})

test_that("a non-finite bounding box or short vectors are refused", {
  expect_error(ns(0, 0, c(0, 1), c(0, 0), c(1, Inf), c(1, 1)),
               "segment x coordinates \\(`x1`, `x2`\\) do not span a finite range")
  expect_error(ns(numeric(), numeric(), 0, -Inf, 1, 1), "segment y coordinates")
  expect_error(ns(0, 0, c(NaN, NaN), c(0, 0), c(1, 1), c(1, 1)), "segment x coordinates")
  expect_error(ns(0, 0, -1e308, 0, 1e308, 1), "segment x coordinates")
  expect_error(ns(c(0, 1), 0, 0, 0, 1, 1), "`py` must have at least as many elements as `px` \\(2\\), not 1")
  expect_error(ns(0, 0, c(0, 1), 0, c(1, 1), c(1, 1)), "`y1` .* `x1` \\(2\\), not 1")
  expect_error(ns(0, 0, c(0, 1), c(0, 1), 1, c(1, 1)), "`x2` .* `x1` \\(2\\), not 1")
  expect_error(ns(0, 0, c(0, 1), c(0, 1), c(1, 1), 1), "`y2` .* `x1` \\(2\\), not 1")
})

test_that("random segments agree bit for bit with a brute-force scan", {
  set.seed(9)
  for (trial in 1:20) {
    m <- sample(1:80, 1); n <- 60
    grid_like <- trial %% 2 == 0
    # Integer coordinates give many exact ties between segments.
    coord <- function(k) if (grid_like) sample(0:8, k, replace = TRUE) + 0 else runif(k, -5, 5)
    x1 <- coord(m); y1 <- coord(m); x2 <- coord(m); y2 <- coord(m)
    if (trial %% 5 == 0) y2[1] <- NaN
    px <- c(coord(n), runif(10, -30, 30)); py <- c(coord(n), runif(10, -30, 30))
    expect_identical(ns(px, py, x1, y1, x2, y2), slow_nearest_segment(px, py, x1, y1, x2, y2))
  }
})

test_that("tiny and huge coordinate scales keep the brute-force answer", {
  set.seed(10)
  for (scale in c(1e-155, 1e-160, 1e150)) {
    m <- 60
    x1 <- sample(0:8, m, replace = TRUE) * scale; y1 <- sample(0:8, m, replace = TRUE) * scale
    x2 <- sample(0:8, m, replace = TRUE) * scale; y2 <- sample(0:8, m, replace = TRUE) * scale
    px <- runif(50, -1, 9) * scale; py <- runif(50, -1, 9) * scale
    expect_identical(ns(px, py, x1, y1, x2, y2), slow_nearest_segment(px, py, x1, y1, x2, y2))
  }
})

test_that("short segments far from the origin keep the brute-force answer", {
  # Centimetre geometry at projected-coordinate magnitudes: differences of
  # large coordinates are rounded, so nearly tied segments must not be ruled
  # out by a bound that is tighter than that rounding.
  set.seed(11)
  for (offset in c(5e6, -3e7)) {
    m <- 80
    cm <- function(k) sample(0:20, k, replace = TRUE) * 0.01 + offset
    x1 <- cm(m); y1 <- cm(m); x2 <- cm(m); y2 <- cm(m)
    px <- c(cm(60), offset + runif(40, -0.05, 0.25))
    py <- c(cm(60), offset + runif(40, -0.05, 0.25))
    expect_identical(ns(px, py, x1, y1, x2, y2), slow_nearest_segment(px, py, x1, y1, x2, y2))
  }
})

test_that("points crowded around hubs of many lines keep the brute-force answer", {
  # Hundreds of spokes meet at each hub and most points lie close to a hub,
  # so crowded cells are searched through finer cells of their own. Integer
  # spoke ends and points on the hub, on spokes and halfway between
  # neighbouring spokes make exact ties that the lowest index must win.
  set.seed(12)
  hub_star <- function(hx, hy, m, reach) {
    a <- sample(seq(0, 2 * pi, length.out = 97)[-97], m, replace = TRUE) + runif(m, 0, 0.01) * (runif(m) < 0.5)
    r <- sample(1:reach, m, replace = TRUE)
    data.frame(x1 = hx, y1 = hy, x2 = round(hx + r * cos(a)), y2 = round(hy + r * sin(a)))
  }
  near_hub <- function(hx, hy, n, spread) {
    cbind(hx + c(0, rnorm(n - 1, 0, spread)), hy + c(0, rnorm(n - 1, 0, spread)))
  }
  for (offset in c(0, 5e6)) {
    segs <- rbind(hub_star(offset, offset, 400, 50), hub_star(offset + 30, offset + 7, 300, 20))
    pts <- rbind(near_hub(offset, offset, 250, 0.05), near_hub(offset + 30, offset + 7, 150, 0.5),
                 near_hub(offset, offset, 50, 1e-4))
    on <- sample(nrow(segs), 60)
    f <- runif(60)
    pts <- rbind(pts, cbind(segs$x1[on] + f * (segs$x2[on] - segs$x1[on]),
                            segs$y1[on] + f * (segs$y2[on] - segs$y1[on])))
    expect_identical(ns(pts[, 1], pts[, 2], segs$x1, segs$y1, segs$x2, segs$y2),
                     slow_nearest_segment(pts[, 1], pts[, 2], segs$x1, segs$y1, segs$x2, segs$y2))
  }
  # Long segments stacked through one small square leave a finer grid as
  # full as the cell it splits; points there still find the nearest.
  m <- 200
  y <- seq(0, 0.02, length.out = m)
  px <- runif(300, -0.01, 0.01); py <- runif(300, -0.005, 0.025)
  expect_identical(ns(px, py, rep(-100, m), y, rep(100, m), rev(y)),
                   slow_nearest_segment(px, py, rep(-100, m), y, rep(100, m), rev(y)))
})

test_that("lines meeting at hubs keep the brute-force answer", {
  # Many segments sharing one end are searched by their direction from it.
  # Layers: full and narrow fans; spokes stored from or to the hub; copies;
  # spokes at repeated angles and lengths; a segment joining two hubs; a few
  # long spokes among short lines (listed where the spokes pass rather than
  # in the fan's whole box); short spokes among many short lines. Points on
  # the hubs, on spokes, behind a narrow fan (every spoke ties at the hub's
  # distance), within rounding of a hub, and far away; at offsets 0 and 5e6.
  set.seed(44)
  spokes <- function(hx, hy, m, len, angle, flip = TRUE) {
    d <- data.frame(x1 = hx, y1 = hy, x2 = hx + len * cos(angle), y2 = hy + len * sin(angle))
    k <- flip & runif(m) < 0.5
    d[k, ] <- d[k, c(3, 4, 1, 2)]
    d
  }
  short_lines <- function(n, o, half) {
    d <- data.frame(x1 = runif(n, o - half, o + half), y1 = runif(n, o - half, o + half))
    d$x2 <- d$x1 + runif(n, -1, 1)
    d$y2 <- d$y1 + runif(n, -1, 1)
    d
  }
  layers <- list(
    full = function(o) spokes(o, o, 300, runif(300, 0.5, 10), runif(300, 0, 2 * pi)),
    narrow = function(o) spokes(o, o, 200, runif(200, 1, 5), runif(200, 0, pi / 3)),
    lattice = function(o) {
      d <- spokes(o, o, 250, sample(1:8, 250, TRUE), sample(seq(0, 2 * pi, length.out = 25)[-25], 250, TRUE))
      rbind(d, d[1:20, ])
    },
    two_hubs = function(o) rbind(spokes(o, o, 150, 2, runif(150, 0, 2 * pi)),
                                 spokes(o + 1, o, 100, 1, runif(100, 0, 2 * pi)),
                                 data.frame(x1 = o, y1 = o, x2 = o + 1, y2 = o)),
    long_spokes = function(o) rbind(short_lines(3000, o, 50),
                                    spokes(o, o, 40, runif(40, 30, 50), runif(40, 0, 2 * pi))),
    in_a_layer = function(o) rbind(short_lines(1000, o, 30),
                                   spokes(o, o, 200, runif(200, 0.2, 0.6), runif(200, 0, 2 * pi))))
  for (offset in c(0, 5e6)) for (name in names(layers)) {
    s <- layers[[name]](offset)
    on <- sample(nrow(s), 80, TRUE)
    f <- runif(80)
    px <- c(offset, offset - 1, offset + 1e-12, offset + rnorm(60, 0, 2), offset + rnorm(20, 0, 1e-7),
            s$x1[on] + f * (s$x2[on] - s$x1[on]), offset + runif(40, -60, 60), offset + 1e9)
    py <- c(offset, offset - 1e-3, offset, offset + rnorm(60, 0, 2), offset + rnorm(20, 0, 1e-7),
            s$y1[on] + f * (s$y2[on] - s$y1[on]), offset + runif(40, -60, 60), offset)
    expect_identical(ns(px, py, s$x1, s$y1, s$x2, s$y2),
                     slow_nearest_segment(px, py, s$x1, s$y1, s$x2, s$y2), label = paste(name, offset))
  }
})

test_that("searches on several threads give each point the same answer", {
  # Enough points for several blocks of work, around a crowded hub and on a
  # wide layer, so that threads take blocks in varying order.
  set.seed(31)
  m <- 3000
  x1 <- c(runif(m, 0, 100), rep(50, 500))
  y1 <- c(runif(m, 0, 100), rep(50, 500))
  a <- runif(500, 0, 2 * pi)
  x2 <- c(x1[1:m] + runif(m, -2, 2), 50 + 10 * cos(a))
  y2 <- c(y1[1:m] + runif(m, -2, 2), 50 + 10 * sin(a))
  px <- c(runif(15000, -5, 105), rnorm(5000, 50, 0.5), NA)
  py <- c(runif(15000, -5, 105), rnorm(5000, 50, 0.5), 1)
  one <- quorlan:::nearest_segment(px, py, x1, y1, x2, y2)
  expect_identical(quorlan:::cpp_nearest_segment_threads(px, py, x1, y1, x2, y2, 2L), one)
  expect_identical(quorlan:::cpp_nearest_segment_threads(px, py, x1, y1, x2, y2, 7L), one)
  expect_identical(one$seg[1:300], slow_nearest_segment(px[1:300], py[1:300], x1, y1, x2, y2)$seg)
  expect_error(quorlan:::cpp_nearest_segment_threads(px, py, x1, y1, x2, y2, 0L),
               "`threads` must be a positive count")
})

test_that("a grid built on several threads answers as one built on one", {
  # A jittered street grid of 319,200 segments with long diagonals across
  # it, and 70,000 points: enough that the segments' crossings are listed in
  # several parts, and the grid and the points are sorted into cells in
  # bands of rows. A segment or point lost or listed twice at a band's edge
  # would change an answer.
  set.seed(32)
  side <- 400
  nx <- rep(seq_len(side), times = side) + runif(side^2, -0.3, 0.3)
  ny <- rep(seq_len(side), each = side) + runif(side^2, -0.3, 0.3)
  id <- matrix(seq_len(side^2), side, side)
  from <- c(id[-side, ], id[, -side], id[1, 1], id[side, 1])
  to <- c(id[-1, ], id[, -1], id[side, side], id[1, side])
  x1 <- nx[from]; y1 <- ny[from]; x2 <- nx[to]; y2 <- ny[to]
  px <- c(runif(69990, -2, side + 2), NA, 1, seq(1, side, length.out = 8))
  py <- c(runif(69990, -2, side + 2), 1, NaN, seq(1, side, length.out = 8))
  one <- quorlan:::cpp_nearest_segment_threads(px, py, x1, y1, x2, y2, 1L)
  for (threads in test_threads(c(2L, 3L, 8L)))
    expect_identical(quorlan:::cpp_nearest_segment_threads(px, py, x1, y1, x2, y2, threads), one)
  near <- function(p, q) {
    dx <- x2 - x1; dy <- y2 - y1; len2 <- dx * dx + dy * dy
    w <- ((p - x1) * dx + (q - y1) * dy) / len2
    u <- ifelse(0 < w & w < 1, w, ifelse(w <= 0, 0, 1))
    d <- sqrt(((dx * u + x1) - p)^2 + ((dy * u + y1) - q)^2)
    s <- which.min(d)
    c(s, d[s], u[s])
  }
  pick <- c(sample(69990, 40), 69991:70000)
  want <- vapply(pick, function(k) {
    if (is.finite(px[k]) && is.finite(py[k])) near(px[k], py[k]) else c(NA, NA, NA)
  }, numeric(3))
  expect_identical(list(seg = one$seg[pick], dist = one$dist[pick], t = one$t[pick]),
                   list(seg = as.integer(want[1, ]), dist = want[2, ], t = want[3, ]))
})
