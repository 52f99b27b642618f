# Building networks from road lines: junctions at shared vertices (the
# default) against junctions at line ends only, on street grids drawn two
# ways (one line per block, and long streets through many crossings, as
# OpenStreetMap draws them), and lines that all share one end point against
# random lines. Run by hand from the root of a checkout:
#   Rscript bench/network_build.R            # 1,002,001-node grid
#   Rscript bench/network_build.R 301        # a smaller grid side
source(file.path(getwd(), "bench", "common.R"))
args <- commandArgs(TRUE)
side <- if (length(args)) as.numeric(args[1]) else 1001

# The streets of a jittered side x side grid with 150 m blocks: `per_block`
# gives one line per block; otherwise each street is one line through all
# its crossings, which meet other streets at interior vertices.
grid_lines <- function(side, per_block, block = 150, seed = 1) {
  set.seed(seed)
  n <- side * side
  nx <- (rep(seq_len(side), times = side) - 1) * block + runif(n, -0.15, 0.15) * block
  ny <- (rep(seq_len(side), each = side) - 1) * block + runif(n, -0.15, 0.15) * block
  id <- matrix(seq_len(n), side, side)
  from <- c(id[-side, ], id[, -side])
  to <- c(id[-1, ], id[, -1])
  street <- c(col(id[-side, ]) , side + row(id[, -side]))
  line <- if (per_block) seq_along(from) else street
  o <- order(line, from)
  data.frame(x1 = nx[from], y1 = ny[from], x2 = nx[to], y2 = ny[to], line = line)[o, ]
}

star_lines <- function(m, seed = 2) {
  set.seed(seed)
  a <- runif(m, 0, 2 * pi)
  data.frame(x1 = 0, y1 = 0, x2 = cos(a) * runif(m, 1, 100), y2 = sin(a) * runif(m, 1, 100),
             line = seq_len(m))
}
random_lines <- function(m, seed = 3) {
  set.seed(seed)
  data.frame(x1 = runif(m, 0, 1e4), y1 = runif(m, 0, 1e4), x2 = runif(m, 0, 1e4),
             y2 = runif(m, 0, 1e4), line = seq_len(m))
}

layers <- list(
  "grid, one line per block" = grid_lines(side, TRUE),
  "grid, one line per street" = grid_lines(side, FALSE),
  "160,000 lines from one point" = star_lines(1.6e5),
  "160,000 random lines" = random_lines(1.6e5)
)
rows <- lapply(names(layers), function(name) {
  l <- layers[[name]]
  ends <- measure(net_e <- network_from_lines(l, junctions = "ends"), reps = 3)
  vertices <- measure(net_v <- network_from_lines(l), reps = 3)
  data.frame(layer = name, segments = nrow(l), nodes_ends = net_e$n_nodes,
             components_ends = max(net_e$component), ends_s = ends[["seconds"]],
             nodes_vertices = net_v$n_nodes, components_vertices = max(net_v$component),
             vertices_s = vertices[["seconds"]],
             vertices_over_ends = vertices[["seconds"]] / ends[["seconds"]])
})
print_table(do.call(rbind, rows), "network_from_lines(): junctions at shared vertices and at line ends (median of 3)")
