# shellcheck shell=bash
# Small assertions for the whole-network tests. Each failed check prints what
# was expected and counts as a failure; check_done ends the test with the verdict.

CHECK_FAILURES=0

_check_fail() {
  echo "FAIL: $*" >&2
  CHECK_FAILURES=$((CHECK_FAILURES + 1))
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
  [ "$2" = "$3" ] || _check_fail "$1: expected '$2', got '$3'"
}

# check_contains WHAT TEXT NEEDLE: NEEDLE occurs literally in TEXT.
check_contains() {
  case "$2" in
    *"$3"*) ;;
    *) _check_fail "$1: '$3' not found" ;;
  esac
}

# check_lacks WHAT TEXT NEEDLE: NEEDLE does not occur in TEXT.
check_lacks() {
  case "$2" in
    *"$3"*) _check_fail "$1: '$3' found" ;;
    *) ;;
  esac
}

# check_matches WHAT TEXT REGEX (extended, whole text)
check_matches() {
  [[ $2 =~ $3 ]] || _check_fail "$1: '$2' does not match /$3/"
}

# check_between WHAT ACTUAL MIN MAX: a whole number from MIN to MAX.
check_between() {
  [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] || _check_fail "$1: $2, not $3 to $4"
}

check_done() {
  if [ "$CHECK_FAILURES" -ne 0 ]; then
    echo "$CHECK_FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
