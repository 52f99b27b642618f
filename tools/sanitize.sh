#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# .rlib-asan and runs the whole test suite against that build. Any sanitizer
# report aborts R, so the stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# Dependencies are installed here, before the sanitizer runtime is preloaded
# into every process the test run starts.
Rscript -e "script_dir <- 'tools'; source('tools/setup.R'); need_test_packages(); invisible(install_quorlan('-O1 $flags', '$flags', lib = '.rlib-asan', test_load = FALSE))"
# R itself is not instrumented: the runtime must be loaded first, and R's
# own allocations at exit are not leaks of this package.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
QUORLAN_TEST_LIB="$PWD/.rlib-asan" \
  Rscript tools/run-tests.R
