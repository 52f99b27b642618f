#!/usr/bin/env bash
# Runs the core calls of every routine once under valgrind memcheck against
# the ordinary build, installed into .rlib; invalid accesses and definite
# leaks fail.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind; }
Rscript -e "script_dir <- 'tools'; source('tools/setup.R'); invisible(install_quorlan())"
R_LIBS="$PWD/.rlib" R --no-save --no-restore -d "valgrind --tool=memcheck --error-exitcode=1 \
  --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite" \
  -f tools/valgrind-core.R
