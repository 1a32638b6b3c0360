#!/usr/bin/env bash
# Builds kovrin with AddressSanitizer and UndefinedBehaviorSanitizer from a
# fresh tarball into a private library and runs the test suite against it,
# halting on the first report. Fails on any report or test failure.
#
# Usage: bash tools/sanitize.sh [--fuzz N] [--keep] [--source DIR]
#   --fuzz N      afterwards run N fuzz calls (tools/fuzz.R) against the build
#   --keep        keep the work folder (library and logs) and print its path
#   --source DIR  check the package source in DIR instead of this checkout
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=sanitize.sh
fuzz=0
own_option() {
  case "$1" in
    --fuzz) fuzz=${2:?--fuzz needs a number of calls}; taken=2 ;;
    *) return 1 ;;
  esac
}
. "$root/tools/args.sh" "$@"
case "$fuzz" in
  ''|*[!0-9]*) echo "sanitize.sh: --fuzz must be a whole number, not '$fuzz'" >&2; exit 2 ;;
esac

if [ "$fuzz" -gt 0 ]; then
  Rscript "$root/tools/deps.R" processx || exit 2
else
  Rscript "$root/tools/deps.R" || exit 2
fi

asan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$asan" ]; then
  echo "sanitize.sh: gcc has no libasan.so (Debian: apt-get install libasan8 or gcc)" >&2
  exit 2
fi

. "$root/tools/private-install.sh"
make_work
# The sanitizer runtime must come first in the process, so the library
# cannot be loaded by the install itself: hence --no-test-load.
R_MAKEVARS_USER="$root/tools/Makevars.sanitize" MAKEFLAGS="${MAKEFLAGS:--j4}" \
  install_tarball --no-test-load || exit 2
so="$work/lib/kovrin/libs/kovrin.so"
# A build that silently lost the flags would pass every test.
if ! ldd "$so" | grep -q 'libasan' || ! ldd "$so" | grep -q 'libubsan'; then
  echo "sanitize.sh: kovrin.so is not linked against the sanitizer runtimes" >&2
  cat "$work/install.log"
  exit 2
fi

# Reports go to files, one per process: a PSOCK worker's output goes to
# /dev/null, so a report on its stderr would be lost with the worker.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allow_user_segv_handler=0:log_path=$work/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/ubsan"
# NOT_CRAN runs the tests that CRAN skips: forked workers, clusters,
# interrupts, child sessions.
export NOT_CRAN=true

# procps tools (ps, pgrep, pkill) hang at start with the runtime preloaded;
# the tests that watch their workers call them, so these run without it.
mkdir -p "$work/bin"
for t in ps pgrep pkill; do
  p=$(command -v "$t") || continue
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$p" >"$work/bin/$t"
  chmod +x "$work/bin/$t"
done
export PATH="$work/bin:$PATH"

# What the processes of the run leave in TMPDIR (a worker a test kills
# cannot remove its temporary folder) goes with the work folder.
#
# The tests' workers and child sessions must run on the sanitizer build too:
# a forked worker is a copy of the test process, a cluster worker or child
# session a new R that gets the runtime from LD_PRELOAD in its environment.
# Each answers whether the runtime is mapped and kovrin loads.
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
LD_PRELOAD="$asan" R_LIBS="$(test_libs)" Rscript --vanilla -e '
  probe <- function(...) {
    loaded <- requireNamespace("kovrin", quietly = TRUE)
    any(grepl("libasan", readLines("/proc/self/maps"))) && loaded
  }
  cl <- parallel::makeCluster(1)
  on.exit(parallel::stopCluster(cl))
  child <- system2(file.path(R.home("bin"), "Rscript"),
    c("-e", shQuote("cat(any(grepl(\"libasan\", readLines(\"/proc/self/maps\"))))")),
    stdout = TRUE)
  got <- c(test = probe(), forked = parallel::mclapply(1, probe, mc.cores = 1)[[1]],
           cluster = parallel::clusterCall(cl, probe)[[1]],
           child = identical(child, "TRUE"))
  if (!all(got)) {
    message("sanitize.sh: not on the sanitizer build: ", paste(names(got)[!got], collapse = ", "))
    quit(status = 1L)
  }' || exit 2

start=$(date +%s)
(cd "$src" && LD_PRELOAD="$asan" R_LIBS="$(test_libs)" Rscript --vanilla -e \
  "testthat::test_dir('tests/testthat', package='kovrin', load_package='installed', stop_on_failure=TRUE)") \
  2>&1 | tee "$work/test.log"
test_status=${PIPESTATUS[0]}
echo "sanitize: the test run took $(( $(date +%s) - start )) s"

status=0
pattern='ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
reports=$(cat "$work/test.log" "$work"/asan.* "$work"/ubsan.* 2>/dev/null | grep -cE "$pattern")
for f in "$work"/asan.* "$work"/ubsan.*; do
  [ -e "$f" ] && { echo "== $(basename "$f")"; cat "$f"; }
done
if [ "$reports" -gt 0 ]; then
  echo "sanitize.sh: sanitizer report in the test run" >&2; status=1
fi
if [ "$test_status" -ne 0 ]; then
  echo "sanitize.sh: the test run failed (exit status $test_status)" >&2; status=1
fi
echo "sanitize: tests exit status $test_status, $reports sanitizer report lines (workers and child sessions included)"

if [ "$fuzz" -gt 0 ]; then
  Rscript --vanilla "$root/tools/fuzz.R" --calls "$fuzz" --lib "$work/lib" --asan "$asan"
  fuzz_status=$?
  [ "$fuzz_status" -ne 0 ] && { echo "sanitize.sh: the fuzz run has findings" >&2; status=1; }
fi
exit "$status"
