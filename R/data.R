#' Typical car speeds by OpenStreetMap road class
#'
#' A starting point for travel-time weights on OpenStreetMap road layers: one
#' row per `highway` class that cars use, with a typical free-flow speed. It
#' is an ordinary data frame, meant to be copied and edited (local speed
#' limits, congestion, a walking or cycling table of one's own) and then
#' looked up in the `weight` formula of [network_from_lines()].
#'
#' The speeds are the default speeds by `highway` class of the car profile
#' of the Open Source Routing Machine (OSRM, `profiles/car.lua` in
#' Project-OSRM/osrm-backend, version 5), which that router lowers further
#' by surface and caps by `maxspeed` tags. Classes not in the table (footways,
#' paths, cycleways, tracks, steps) are not driven; drop those lines, or give
#' them a speed, before building a network of travel times.
#'
#' @format A data frame with 14 rows and 2 columns:
#' \describe{
#'   \item{highway}{the OpenStreetMap `highway` tag.}
#'   \item{kmh}{typical car speed in km/h.}
#' }
#' @source The car profile of OSRM (the Project-OSRM/osrm-backend repository
#'   on GitHub); the tags' meanings are those of the OpenStreetMap wiki's
#'   page on the key `highway`.
#' @examples
#' speed <- setNames(osm_speeds$kmh, osm_speeds$highway)
#' speed[["residential"]] <- 20
#' # minutes along each line, for network_from_lines(roads, weight = minutes)
#' minutes <- ~ length / (speed[highway] / 3.6) / 60
"osm_speeds"
