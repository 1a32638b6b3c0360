#!/usr/bin/env bash
# R CMD check --as-cran without the network; fails on an ERROR or a WARNING
# (R CMD check itself exits 0 on a WARNING).
set -euo pipefail
cd "$(dirname "$0")/.."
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
echo "R CMD check: ${status:-no status line}"
case "$status" in
  *ERROR*|*WARNING*|"") exit 1 ;;
esac
