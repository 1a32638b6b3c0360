#!/usr/bin/env bash
# R CMD check --as-cran without the network; fails on an ERROR or a WARNING
# (R CMD check itself exits 0 on a WARNING).
set -euo pipefail
cd "$(dirname "$0")/.."

# R CMD check looks a missing dependency (a suggested one too) up in the
# repository's package database, which the offline repository below does
# not have, and then stops before its status line. So every package that
# DESCRIPTION names must be installed first; tools/deps.R installs the
# missing ones, and what is still missing is named.
missing_packages() {
  Rscript -e '
    d <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo",
                                            "Suggests", "VignetteBuilder"))
    pk <- trimws(sub("[(].*$", "", unlist(strsplit(d[!is.na(d)], ","))))
    pk <- setdiff(pk[nzchar(pk)], c("R", rownames(installed.packages(priority = "base"))))
    cat(setdiff(pk, rownames(installed.packages())))'
}
missing=$(missing_packages) || { echo "R CMD check: cannot read DESCRIPTION"; exit 1; }
if [ -n "$missing" ]; then
  echo "check.sh: not installed: $missing; installing"
  # shellcheck disable=SC2086
  Rscript tools/deps.R $missing || true
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    echo "R CMD check: not run: these packages that DESCRIPTION names are not installed: $missing"
    exit 1
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/src/contrib"
: > "$work/repo/src/contrib/PACKAGES"
printf 'options(repos = c(CRAN = "file://%s/repo"))\n' "$work" > "$work/offline.Rprofile"
R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mv kovrin_*.tar.gz "$work/"
(cd "$work" &&
  _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_TESTS_NLINES_=0 \
  _R_CHECK_FORCE_SUGGESTS_=false \
  R_PROFILE="$work/offline.Rprofile" MAKEFLAGS=-j2 \
  R CMD check --as-cran --no-manual kovrin_*.tar.gz >check.log 2>&1) || true
cat "$work/check.log"
status=$(grep -E '^Status:' "$work/check.log" || true)
if [ -z "$status" ]; then
  step=$(grep -E '^\* ' "$work/check.log" | tail -n 1)
  echo "R CMD check: stopped before its status line, at: ${step:-its start} (see the log above)"
  exit 1
fi
echo "R CMD check: $status"
case "$status" in
  *ERROR*|*WARNING*|"") exit 1 ;;
esac
