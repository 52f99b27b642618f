# Small hand-checked fixtures shared by the tests of the R functions.

# A 4 x 4 square with a 2 x 2 hole (feature 1) and a 2 x 2 square to its
# right (feature 2), as ring vertices.
fixture_rings <- data.frame(
  x = c(0, 4, 4, 0, 1, 3, 3, 1, 4, 6, 6, 4),
  y = c(0, 0, 4, 4, 1, 1, 3, 3, 0, 0, 2, 2),
  ring = rep(1:3, each = 4),
  feature = rep(c(1, 1, 2), each = 4)
)

# Five nodes with known distances: a -1- b -2- c -3- d, a -10- d, e isolated
# by a one-way edge e -> a.
fixture_edges <- data.frame(
  from = c("a", "b", "c", "a", "e"),
  to = c("b", "c", "d", "d", "a"),
  weight = c(1, 2, 3, 10, 4)
)
