# Draws the README's figure, man/figures/minutes-to-clinic.png: walking
# routes to the nearest of three clinic sites and the 10-minute reach, on
# the OpenStreetMap roads of Roxel that sfnetworks ships (the same steps as
# the article "Minutes to the nearest clinic"). Run by hand from the root of
# a checkout after installing quorlan:
#   Rscript tools/readme-figures.R
library(quorlan)
library(sf)
roads <- st_transform(sfnetworks::roxel, 25832)
clinics <- st_sfc(st_point(c(398900, 5756300)), st_point(c(399700, 5757300)),
                  st_point(c(399500, 5756000)), crs = 25832)
set.seed(4)
homes <- st_sample(st_convex_hull(st_union(roads)), 400)
walk <- network_from_lines(roads, weight = ~ length / (5000 / 60))
on_foot <- nearest_source(walk, sources = clinics, to = homes)
some <- 1:60
routes <- network_paths(walk, from = homes[some], to = clinics, legs = TRUE)
routes <- routes[routes$to == on_foot$source[routes$from], ]
reach <- network_reach(walk, from = clinics, cutoff = c(5, 10))$edges

png(file.path("man", "figures", "minutes-to-clinic.png"), width = 900, height = 480, res = 96)
par(mfrow = c(1, 2), mar = c(0.5, 0.5, 2, 0.5))
plot(st_geometry(roads), col = "grey80", main = "Walking routes to the nearest clinic")
plot(st_geometry(routes), col = "steelblue", lwd = 2, add = TRUE)
plot(homes[some], pch = 16, cex = 0.6, add = TRUE)
plot(clinics, pch = 4, cex = 2, lwd = 3, col = "firebrick", add = TRUE)
plot(st_geometry(roads), col = "grey80", main = "Within 5 and 10 minutes on foot")
plot(st_geometry(reach[reach$cutoff == 10, ]), col = "darkorange", lwd = 2, add = TRUE)
plot(st_geometry(reach[reach$cutoff == 5, ]), col = "firebrick", lwd = 2, add = TRUE)
plot(clinics, pch = 4, cex = 2, lwd = 3, col = "black", add = TRUE)
invisible(dev.off())
