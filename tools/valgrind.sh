#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck against a fresh install and
# fails when an error or a definite leak has a frame in kovrin.so. Errors
# elsewhere (R, BLAS, glibc) are reported but only fail the run with
# --strict, because memory the package corrupts may first be touched by R.
#
# Usage: bash tools/valgrind.sh [--strict] [--keep] [--source DIR]
#   --strict      also fail on any memcheck error anywhere (--error-exitcode)
#   --keep        keep the work folder (xml and log) and print its path
#   --source DIR  check the package source in DIR instead of this checkout
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root
strict=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --strict) strict=1 ;;
    --keep) keep=1 ;;
    --source) shift; src=$(cd "${1:?--source needs a folder}" && pwd) || exit 2 ;;
    *) echo "valgrind.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

command -v valgrind >/dev/null 2>&1 || {
  echo "valgrind.sh: valgrind is not on the PATH (Debian: apt-get install valgrind)" >&2
  exit 2
}
Rscript "$root/tools/deps.R" xml2 || exit 2

tool=valgrind.sh
. "$root/tools/private-install.sh"
make_work
install_tarball || exit 2

vg="valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --track-origins=yes --xml=yes --xml-file=$work/vg.xml --log-file=$work/vg.log"
vg="$vg --child-silent-after-fork=yes"
exitcode=97
[ "$strict" -eq 1 ] && vg="$vg --error-exitcode=$exitcode"

# A forked child (parallel::mclapply) inherits the open xml file and would
# interleave its output with the parent's; it is silenced, so faults that
# only happen inside a forked worker are not seen here.
# R -d hands the remaining options to the tool only when the debugger is
# valgrind itself, so no wrapper and no env prefix goes in front of it.
(cd "$src" && R_LIBS="$work/lib" R -d "$vg" --vanilla -s -e \
  "testthat::test_dir('tests/testthat', package='kovrin', load_package='installed', stop_on_failure=TRUE)")
run_status=$?

Rscript --vanilla - "$work" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
doc <- tryCatch(xml2::read_xml(file.path(args[[1]], "vg.xml")), error = function(e) {
  message("valgrind.sh: cannot read the memcheck output: ", conditionMessage(e))
  quit(status = 3L)
})
errs <- as.list(xml2::xml_find_all(doc, "/valgrindoutput/error"))
kind <- vapply(errs, function(e) xml2::xml_text(xml2::xml_find_first(e, "kind")), "")
in_pkg <- vapply(errs, function(e) {
  objs <- xml2::xml_text(xml2::xml_find_all(e, ".//stack/frame/obj"))
  any(grepl("(^|/)kovrin\\.so$", objs))
}, logical(1))
bytes <- vapply(errs, function(e) {
  suppressWarnings(as.numeric(xml2::xml_text(xml2::xml_find_first(e, "xwhat/leakedbytes"))))
}, numeric(1))
definite <- kind == "Leak_DefinitelyLost"
lost <- sum(bytes[definite], na.rm = TRUE)
for (i in which(in_pkg)) {
  e <- errs[[i]]
  what <- xml2::xml_text(xml2::xml_find_first(e, "what|xwhat/text"))
  cat("\n== ", kind[i], ": ", what, "\n", sep = "")
  frames <- xml2::xml_find_all(e, "stack[1]/frame")
  for (f in utils::head(frames, 12)) {
    get <- function(tag) {
      x <- xml2::xml_find_first(f, tag)
      if (inherits(x, "xml_missing")) "" else xml2::xml_text(x)
    }
    loc <- if (nzchar(get("file"))) paste0(get("file"), ":", get("line")) else basename(get("obj"))
    cat("   ", get("fn"), " (", loc, ")\n", sep = "")
  }
}
cat(sprintf("valgrind: %d errors in kovrin.so, %d errors in total, %s bytes definitely lost (%s in kovrin.so)\n",
            sum(in_pkg & !grepl("^Leak_", kind)) + sum(in_pkg & definite),
            sum(!grepl("^Leak_", kind)) + sum(definite),
            format(lost, big.mark = ","),
            format(sum(bytes[definite & in_pkg], na.rm = TRUE), big.mark = ",")))
quit(status = if (any(in_pkg & (definite | !grepl("^Leak_", kind)))) 1L else 0L)
EOF
parse_status=$?

status=0
if [ "$parse_status" -gt 1 ]; then
  echo "valgrind.sh: the memcheck output could not be read" >&2; status=1
elif [ "$parse_status" -ne 0 ]; then
  echo "valgrind.sh: memcheck reports faults in kovrin.so" >&2; status=1
fi
if [ "$strict" -eq 1 ] && [ "$run_status" -eq "$exitcode" ]; then
  echo "valgrind.sh: --strict: memcheck reports errors (anywhere)" >&2; status=1
elif [ "$run_status" -ne 0 ]; then
  echo "valgrind.sh: the test run failed (exit status $run_status)" >&2; status=1
fi
exit "$status"
