# Shared by tools/sanitize.sh and tools/valgrind.sh, which source it: a work
# folder and a private install of the package from a fresh tarball. A fresh
# tarball, because an install from the source folder would leave objects in
# src/ and could reuse objects of another build flavour.
#
# The caller sets `tool` (its name, for messages), `keep` (1 to keep the
# folder) and `src` (the package source); `work` is set here.

make_work() {
  work=$(mktemp -d)
  if [ "$keep" -eq 1 ]; then
    echo "$tool: work folder $work"
  else
    trap 'rm -rf "$work"' EXIT
  fi
  mkdir -p "$work/lib"
}

# install_tarball [R CMD INSTALL options]: build flags come from the caller's
# environment (R_MAKEVARS_USER, MAKEFLAGS); logs go to the work folder.
install_tarball() {
  (cd "$work" && R CMD build --no-manual --no-build-vignettes "$src" >build.log 2>&1) ||
    { cat "$work/build.log"; return 2; }
  R CMD INSTALL "$@" --library="$work/lib" "$work"/kovrin_*.tar.gz \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; return 2; }
}

# The library path of the test run: the fresh build first, then the
# caller's R_LIBS, where the packages the tests need may be (the README
# allows them there); R's own libraries follow as usual.
test_libs() {
  printf '%s' "$work/lib${R_LIBS:+:$R_LIBS}"
}
