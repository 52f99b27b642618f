# The package's main job on a small built-in example: installs quorlan into
# the checkout's library and answers the questions users bring to it.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(script_dir, "setup.R"))
invisible(install_quorlan())
library(quorlan)

section <- function(title) cat("\n==", title, "==\n")

section("Which district is each home in? (district 1 has a park cut out)")
districts <- data.frame(
  x = c(0, 200, 200, 0, 50, 150, 150, 50, 200, 300, 300, 200),
  y = c(0, 0, 200, 200, 50, 50, 150, 150, 0, 0, 100, 100),
  ring = rep(1:3, each = 4), feature = rep(c(1, 1, 2), each = 4)
)
homes <- data.frame(x = c(30, 140, 190, 60, 250, 100), y = c(12, 95, 170, 60, 50, 100))
homes$district <- which_polygon(homes, districts)
print(homes)

section("A 3 x 3 street grid, 100 m blocks")
node_xy <- expand.grid(x = c(0, 100, 200), y = c(0, 100, 200))
streets <- rbind(data.frame(from = c(1, 2, 4, 5, 7, 8), to = c(2, 3, 5, 6, 8, 9)),
                 data.frame(from = 1:6, to = 4:9))
streets$weight <- 100
net <- network_from_edges(streets)
print(net)

section("Snapping the homes onto the streets")
segments <- data.frame(x1 = node_xy$x[streets$from], y1 = node_xy$y[streets$from],
                       x2 = node_xy$x[streets$to], y2 = node_xy$y[streets$to])
print(cbind(home = seq_len(nrow(homes)), snap_to_lines(homes, segments)))

section("Street distances between the corners (metres)")
corners <- c(1, 3, 7, 9)
print(network_distances(net, from = corners, to = corners))

section("Nearest corner for every crossing, and corner pairs closer than 250 m")
print(nearest_source(net, sources = corners))
print(network_pairs(net, from = corners, to = list(centre = 5, edges = c(2, 4, 6, 8)), cutoff = 250))

section("Conley standard errors in a simulated city (1,500 observations)")
city <- simulate_city(blocks = 12, n = 1500)
roads <- network_from_lines(city$streets)
fit <- lm(w ~ z, data = city$obs)
coords <- city$obs[c("x", "y")]
se_z <- function(v) sqrt(diag(v))[["z"]]
print(data.frame(
  estimator = c("iid", "HC0 (robust)", "Conley, planar, 600 m", "Conley, network, 600 m"),
  slope = unname(coef(fit)["z"]),
  std_error = c(se_z(vcov(fit)), se_z(sandwich::vcovHC(fit, type = "HC0")),
                se_z(vcovConley(fit, coords, cutoff = 600)),
                se_z(vcovConley(fit, coords, cutoff = 600, network = roads)))
), digits = 4)

section("Conley standard errors for longitude/latitude (cutoff in km)")
set.seed(2)
towns <- data.frame(lon = runif(2000, 5, 15), lat = runif(2000, 45, 55))
towns$z <- sin(towns$lon) + rnorm(2000)
towns$w <- towns$z + cos(towns$lat * 2) + rnorm(2000)
tfit <- lm(w ~ z, data = towns)
print(data.frame(
  estimator = c("HC0 (robust)", "Conley, great circle, 100 km", "Conley, great circle, 300 km"),
  std_error = c(se_z(sandwich::vcovHC(tfit, type = "HC0")),
                se_z(vcovConley(tfit, towns[c("lon", "lat")], cutoff = 100)),
                se_z(vcovConley(tfit, towns[c("lon", "lat")], cutoff = 300)))
), digits = 4)
