#!/usr/bin/env bash
# Checks the bookkeeping of .ci/run and of the memory-check scripts without
# running any of their stages: .ci/run runs in a copy of its folder where
# `make`, the sanitizer script and the system tools it looks for are
# stand-ins that pass or fail as each case asks, and test_libs()
# (tools/private-install.sh) gives the library path of a test run. Takes a
# second; exits non-zero, saying which case, when one does not hold.
#
# Usage: bash tools/ci-selftest.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
mkdir -p "$box/repo/.ci" "$box/repo/tools" "$box/bin" "$box/tmp"
cp "$root/.ci/run" "$box/repo/.ci/run"

# `make test` prints the suite's last line (none with TEST_SILENT, as when
# it cannot start); every stand-in exits with the status its case gives.
cat >"$box/bin/make" <<'EOF'
#!/bin/sh
case "$1" in
  test)
    [ -n "${TEST_SILENT:-}" ] || echo "12 passed, ${TEST_FAILS:-0} failed"
    exit "${TEST_RC:-0}" ;;
  check) exit "${CHECK_RC:-0}" ;;
  fuzz) exit "${FUZZ_RC:-0}" ;;
  valgrind) exit "${VALGRIND_RC:-0}" ;;
esac
exit 0
EOF
printf '#!/bin/sh\nexit "${SANITIZE_RC:-0}"\n' >"$box/repo/tools/sanitize.sh"
printf '#!/bin/sh\nexit "${SELFTEST_RC:-0}"\n' >"$box/repo/tools/ci-selftest.sh"
for t in qpdf valgrind; do printf '#!/bin/sh\nexit 0\n' >"$box/bin/$t"; done
chmod +x "$box/bin/make" "$box/bin/qpdf" "$box/bin/valgrind"

status=0
complain() { echo "ci-selftest: $*" >&2; status=1; }

# ci_case VARS LAST FAILS: with the stand-ins' variables VARS, .ci/run must
# end with the line LAST, exit non-zero exactly when FAILS is 1, and leave
# nothing in TMPDIR.
ci_case() {
  local vars=$1 want=$2 fails=$3 out rc last left
  # shellcheck disable=SC2086
  out=$(env $vars TMPDIR="$box/tmp" PATH="$box/bin:$PATH" \
    bash "$box/repo/.ci/run" 2>&1)
  rc=$?
  last=$(printf '%s\n' "$out" | tail -n 1)
  left=$(ls -A "$box/tmp")
  local case_name=${vars:-every stage passing}
  [ "$last" = "$want" ] ||
    complain "$case_name: .ci/run ends with '$last', not '$want'"
  [ $((rc != 0)) -eq "$fails" ] ||
    complain "$case_name: .ci/run exits with status $rc"
  [ -z "$left" ] || complain "$case_name: .ci/run leaves $left in TMPDIR"
  rm -rf "${box:?}/tmp" && mkdir "$box/tmp"
}

ci_case "" "12 passed, 0 failed" 0
ci_case "VALGRIND_RC=1" "12 passed, 1 failed" 1
ci_case "SANITIZE_RC=1 CHECK_RC=1" "12 passed, 2 failed" 1
ci_case "SELFTEST_RC=1" "12 passed, 1 failed" 1
ci_case "TEST_FAILS=3 TEST_RC=1 FUZZ_RC=1" "12 passed, 4 failed" 1
ci_case "TEST_RC=1" "12 passed, 1 failed" 1
ci_case "TEST_SILENT=1 TEST_RC=1" "0 passed, 1 failed" 1

# The test runs of sanitize.sh and valgrind.sh find the fresh build first
# and the caller's libraries after it, where the packages may be.
work="$box/work"
# shellcheck source=tools/private-install.sh
. "$root/tools/private-install.sh"
got=$(R_LIBS="$box/a:$box/b" test_libs)
[ "$got" = "$work/lib:$box/a:$box/b" ] ||
  complain "test_libs with R_LIBS set gives '$got'"
got=$(unset R_LIBS; test_libs)
[ "$got" = "$work/lib" ] || complain "test_libs without R_LIBS gives '$got'"

[ "$status" -eq 0 ] && echo "ci-selftest: .ci/run and the library path of the check scripts behave"
exit "$status"
