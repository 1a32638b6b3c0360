# The options shared by the check scripts (sanitize.sh, valgrind.sh), parsed
# in one place. The caller sets `root` and `tool` (its name, for messages),
# defines own_option, and sources this file with its arguments:
#   . "$root/tools/args.sh" "$@"
# own_option OPTION [VALUE] handles an option of the caller's own: it sets
# `taken` to the number of words it used (1, or 2 with a value) and returns
# non-zero for an option it does not know. Sets `src` (--source DIR, by
# default the checkout) and `keep` (1 with --keep).
src=$root
keep=0
while [ $# -gt 0 ]; do
  taken=1
  case "$1" in
    --keep) keep=1 ;;
    --source) src=$(cd "${2:?--source needs a folder}" && pwd) || exit 2; taken=2 ;;
    *) own_option "$@" || { echo "$tool: unknown argument '$1'" >&2; exit 2; } ;;
  esac
  shift "$taken"
done
