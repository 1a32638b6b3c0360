#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck against a fresh install, the
# tests that CRAN skips (forked workers, clusters, interrupts, child
# sessions) included, and fails when an error or a definite leak has a frame
# in kovrin's code, in any of the processes. Errors elsewhere (R, BLAS,
# glibc) are reported but only fail the run with --strict, because memory
# the package corrupts may first be touched by R.
#
# Usage: bash tools/valgrind.sh [--strict] [--no-exec] [--keep] [--source DIR]
#   --strict      also fail on any memcheck error or definite leak anywhere
#   --no-exec     do not follow programs that the tests start (cluster
#                 workers, child R sessions): only the test process and its
#                 forks run under memcheck
#   --keep        keep the work folder (logs) and print its path
#   --source DIR  check the package source in DIR instead of this checkout
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=valgrind.sh
strict=0
follow_exec=1
own_option() {
  case "$1" in
    --strict) strict=1 ;;
    --no-exec) follow_exec=0 ;;
    *) return 1 ;;
  esac
}
. "$root/tools/args.sh" "$@"

command -v valgrind >/dev/null 2>&1 || {
  echo "valgrind.sh: valgrind is not on the PATH (Debian: apt-get install valgrind)" >&2
  exit 2
}
Rscript "$root/tools/deps.R" || exit 2

. "$root/tools/private-install.sh"
make_work
install_tarball || exit 2

# One text log per process (%p): a forked worker (parallel::mclapply) gets a
# log of its own instead of writing into its parent's, which is why the logs
# are text and not xml (memcheck reopens only the text log in a fork).
# Programs the tests start (PSOCK workers, child sessions) are followed too,
# except the small tools of R's front-end script, which only cost time, and
# the shells of system2("pgrep"/"kill"/"ps"), with which a test watches its
# workers: under memcheck each would take a second or more.
vg="valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --track-origins=yes --num-callers=40 --log-file=$work/vg-%p.log"
vg="$vg --child-silent-after-fork=no"
# Without a gdbserver, memcheck makes no vgdb-pipe files in TMPDIR, which
# it would leave behind (several per process).
vg="$vg --vgdb=no"
if [ "$follow_exec" -eq 1 ]; then
  vg="$vg --trace-children=yes"
  vg="$vg --trace-children-skip=*/uname,*/sed,*/rm,*/mkdir,*/cat,*/grep,*/pgrep,*/kill,*/which,*/dirname,*/basename,*/readlink,*/ps"
  vg="$vg --trace-children-skip-by-arg=*'pgrep'*,*'kill'*,*'ps'*"
fi

# R -d hands the remaining options to the tool only when the debugger is
# valgrind itself, so no wrapper and no env prefix goes in front of it;
# variables for the tests go before R. NOT_CRAN runs the tests that CRAN
# skips, which exercise the forked and cluster code paths. The fresh build
# comes first on the library path, and the caller's libraries (R_LIBS),
# which may hold the packages the tests need, after it. What the processes
# of the run leave in TMPDIR goes with the work folder.
mkdir -p "$work/tmp"
start=$(date +%s)
(cd "$src" && NOT_CRAN=true TMPDIR="$work/tmp" R_LIBS="$(test_libs)" \
  R -d "$vg" --vanilla -s -e \
  "testthat::test_dir('tests/testthat', package='kovrin', load_package='installed', stop_on_failure=TRUE)")
run_status=$?
echo "valgrind: the test run took $(( $(date +%s) - start )) s"

Rscript --vanilla - "$work" "$strict" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
logs <- Sys.glob(file.path(args[[1]], "vg-*.log"))
strict <- args[[2]] == "1"
if (!length(logs)) {
  message("valgrind.sh: memcheck wrote no log")
  quit(status = 3L)
}
error_start <- paste0(
  "^(Invalid (read|write|free|alignment)|Mismatched free|Conditional jump|",
  "Use of uninitialised|Syscall param|Source and destination overlap|",
  "Argument '.*' of function .* has a fishy|Jump to the invalid address|",
  "Process terminating with default action of signal 11|",
  "[0-9,]+ (\\([0-9,]+ direct, [0-9,]+ indirect\\) )?bytes in [0-9,]+ blocks are definitely lost)")
# Frames of kovrin's own code: its sources, or its object where a frame has
# no line information.
own_frame <- "\\((kovrin\\.cpp|kovrin\\.h|kovrin_types\\.h|RcppExports\\.cpp):[0-9]+\\)|\\(in [^)]*/kovrin\\.so\\)"
found <- list()
processes <- 0L
for (f in logs) {
  lines <- readLines(f, warn = FALSE)
  lines <- sub("^==[0-9]+== ?", "", grep("^==[0-9]+==", lines, value = TRUE))
  if (!length(lines)) next
  processes <- processes + 1L
  cmd <- sub("^Command: ", "", grep("^Command: ", lines, value = TRUE)[1L])
  blank <- !nzchar(trimws(lines))
  block <- cumsum(blank)
  for (b in split(lines[!blank], block[!blank])) {
    if (!grepl(error_start, b[[1L]])) next
    frames <- grep("^ +(at|by) 0x", b, value = TRUE)
    leak <- grepl("definitely lost", b[[1L]])
    found[[length(found) + 1L]] <- list(
      file = basename(f), cmd = cmd, what = b[[1L]], frames = frames, leak = leak,
      bytes = if (leak) as.numeric(gsub(",", "", sub(" .*$", "", b[[1L]]))) else 0,
      own = any(grepl(own_frame, frames)))
  }
}
own <- vapply(found, `[[`, logical(1), "own")
leak <- vapply(found, `[[`, logical(1), "leak")
bytes <- vapply(found, `[[`, numeric(1), "bytes")
for (e in found[own | strict]) {
  cat("\n== ", e$what, "  [", e$file, ": ", e$cmd, "]\n", sep = "")
  cat(paste0("   ", trimws(utils::head(e$frames, 14L))), sep = "\n")
}
cat(sprintf(paste("valgrind: %d processes, %d errors in kovrin's code, %d errors in total,",
                  "%s bytes definitely lost (%s in kovrin's code)\n"),
            processes, sum(own & !leak), sum(!leak),
            format(sum(bytes), big.mark = ","), format(sum(bytes[own]), big.mark = ",")))
quit(status = if (any(own) || (strict && length(found))) 1L else 0L)
EOF
parse_status=$?

status=0
if [ "$parse_status" -gt 1 ]; then
  echo "valgrind.sh: the memcheck output could not be read" >&2; status=1
elif [ "$parse_status" -ne 0 ]; then
  echo "valgrind.sh: memcheck reports faults in kovrin's code" >&2; status=1
fi
if [ "$run_status" -ne 0 ]; then
  echo "valgrind.sh: the test run failed (exit status $run_status)" >&2; status=1
fi
exit "$status"
