# Moran's I of a fit's residuals at 10^4 and 10^5 lon/lat points spread over
# a US-sized box, with a distance band of 63 km (about 100 neighbours per
# point at 10^5): moran_test() at 1 and 2 threads against
# spdep::lm.morantest() with dnearneigh() (on sf points, s2's index) and
# nb2listw(style = "B") weights, building them included. Medians of 3.
# Run by hand from the root of a checkout:
#   Rscript bench/moran.R
source(file.path(getwd(), "bench", "common.R"))
need(c("spdep", "sf"))

cutoff <- 63
rows <- list()
for (n in c(1e4, 1e5)) {
  set.seed(7)
  d <- data.frame(lon = runif(n, -120, -70), lat = runif(n, 25, 50))
  d$x <- sin(d$lon / 3) + rnorm(n)
  d$y <- d$x + cos(d$lat / 2) + rnorm(n)
  fit <- lm(y ~ x, d)
  ours <- lapply(c(1L, 2L), function(threads) {
    measure(m <- moran_test(fit, ~ lon + lat, cutoff, threads = threads), warmup = 1)
  })
  m <- moran_test(fit, ~ lon + lat, cutoff)
  pts <- sf::st_as_sf(d, coords = c("lon", "lat"), crs = 4326)
  peer <- measure({
    nb <- spdep::dnearneigh(pts, 0, cutoff)
    theirs <- spdep::lm.morantest(fit, spdep::nb2listw(nb, style = "B", zero.policy = TRUE),
                                  zero.policy = TRUE)
  })
  rows[[length(rows) + 1]] <- data.frame(
    n = n, neighbours = m$neighbours, spdep_neighbours = mean(spdep::card(nb)),
    quorlan_1 = ours[[1]][["seconds"]], quorlan_2 = ours[[2]][["seconds"]],
    spdep = peer[["seconds"]],
    ratio_1 = peer[["seconds"]] / ours[[1]][["seconds"]],
    ratio_2 = peer[["seconds"]] / ours[[2]][["seconds"]],
    I = unname(m$estimate[1]), spdep_I = unname(theirs$estimate[1]),
    z = unname(m$statistic), spdep_z = unname(theirs$statistic))
}
print_table(do.call(rbind, rows),
            sprintf("Moran's I of lm residuals, lon/lat, band of %d km: quorlan vs spdep (s2 dnearneigh + lm.morantest)", cutoff))
