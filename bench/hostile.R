# Input shapes that once made the compiled indexes crash, take gigabytes or
# fall back to brute force, each timed beside an ordinary input of the same
# size. Run by hand from the root of a checkout:
#   Rscript bench/hostile.R
source(file.path(getwd(), "bench", "common.R"))
set.seed(1)
rows <- list()
case <- function(routine, input, hostile, ordinary) {
  h <- measure(hostile(), reps = 1)
  o <- measure(ordinary(), reps = 1)
  rows[[length(rows) + 1]] <<- data.frame(routine = routine, input = input,
                                          seconds = h[["seconds"]], ordinary_s = o[["seconds"]],
                                          ratio = h[["seconds"]] / o[["seconds"]],
                                          peak_mb = h[["peak_mb"]])
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
ns <- function(px, py, x1, y1, x2, y2) q$nearest_segment(px, py, x1, y1, x2, y2)
short <- function(m) {
  x <- runif(m); y <- runif(m)
  list(x1 = x, y1 = y, x2 = x + runif(m, -1e-3, 1e-3), y2 = y + runif(m, -1e-3, 1e-3))
}
s <- short(1e5)
px <- runif(1e4); py <- runif(1e4)

m <- 1626
case("nearest_segment", "1,626 segments (0,0)-(1e-170,1e-170)",
     function() ns(px * 1e-170, py * 1e-170, rep(0, m), rep(0, m), rep(1e-170, m), rep(1e-170, m)),
     function() ns(px, py, s$x1[1:m], s$y1[1:m], s$x2[1:m], s$y2[1:m]))
m <- 65536
case("nearest_segment", "65,536 segments spanning the box",
     function() ns(px, py, rep(0, m), rep(0, m), rep(1, m), rep(1, m)),
     function() ns(px, py, s$x1[1:m], s$y1[1:m], s$x2[1:m], s$y2[1:m]))
case("nearest_segment", "10^4 points at +10 outside 10^5 short segments",
     function() ns(px + 10, py + 10, s$x1, s$y1, s$x2, s$y2),
     function() ns(px, py, s$x1, s$y1, s$x2, s$y2))
s2 <- short(2e5)
case("nearest_segment", "2 x 10^5 short segments plus one at (1e6, 1e6)",
     function() ns(px, py, c(s2$x1, 1e6), c(s2$y1, 1e6), c(s2$x2, 1e6 + 1), c(s2$y2, 1e6)),
     function() ns(px, py, s2$x1, s2$y1, s2$x2, s2$y2))
k <- 1e155
case("nearest_segment", "coordinates scaled by 1e155",
     function() ns(px * k, py * k, s$x1 * k, s$y1 * k, s$x2 * k, s$y2 * k),
     function() ns(px, py, s$x1, s$y1, s$x2, s$y2))

a <- seq(0, 2 * pi, length.out = 1e5 + 1)[-1]
cx <- cos(a); cy <- sin(a)
spike <- cy; spike[1] <- 1e9
qx <- runif(1e5, -1, 1); qy <- runif(1e5, -1, 1)
case("points_in_rings", "10^5-vertex circle, one vertex at y = 1e9",
     function() q$points_in_rings(qx, qy, cx, spike, rep(1L, 1e5)),
     function() q$points_in_rings(qx, qy, cx, cy, rep(1L, 1e5)))

hx <- runif(1e5); hy <- runif(1e5); sc <- matrix(rnorm(2e5), 1e5)
case("hac_euclidean", "10^5 points plus one at (1e6, 1e6), cutoff 1e-7",
     function() q$hac_euclidean(c(hx, 1e6), c(hy, 1e6), rbind(sc, 1), 1e-7),
     function() q$hac_euclidean(hx, hy, sc, 1e-7))

one <- matrix(1)
case("hac_network", "one point on node 2^30",
     function() q$hac_network(2^30, 2^30, 0, 0, 0, 2^30, 2^30, 0, 2^30, one, 1),
     function() q$hac_network(1L, 1L, 0, 0, 0, 1L, 1L, 0, 1L, one, 1))
n <- 1e4
big <- rep(1e308, n)
case("hac_network", "offsets and table distances of 1e308",
     function() q$hac_network(rep(1L, n), rep(2L, n), big, big, rep(0, n), c(1L, 2L), c(2L, 1L),
                              c(1e308, 1e308), 2L, matrix(1, n), 1),
     function() q$hac_network(rep(1L, n), rep(2L, n), rep(1, n), rep(1, n), rep(0, n), c(1L, 2L),
                              c(2L, 1L), c(1, 1), 2L, matrix(1, n), 1))
case("hac_network", "10^5 duplicate rows of one table entry",
     function() q$hac_network(1L, 1L, 0, 0, 0, rep(1L, 1e5), rep(1L, 1e5), rep(0, 1e5), 1L, one, 1),
     function() q$hac_network(1L, 1L, 0, 0, 0, 1L, 1L, 0, 1L, one, 1))

print_table(do.call(rbind, rows), "Hostile inputs beside ordinary ones")
