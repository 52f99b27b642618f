osm_speeds <- data.frame(
  highway = c("motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link",
              "secondary", "secondary_link", "tertiary", "tertiary_link", "unclassified",
              "residential", "living_street", "service"),
  kmh = c(90, 45, 85, 40, 65, 30, 55, 25, 40, 20, 25, 25, 10, 15),
  stringsAsFactors = FALSE
)
