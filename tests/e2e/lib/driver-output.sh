# shellcheck shell=bash
# Reading the output of the analysis driver: one line per result received,
# "property<TAB>milliseconds<TAB>escaped value".

# driver_all FILE PROPERTY: every value of PROPERTY, in order, one a line
# (a value's own line ends are kept).
driver_all() {
  local name ms value
  while IFS=$'\t' read -r name ms value; do
    [ "$name" = "$2" ] && printf '%b\n' "$value"
  done <"$1"
  return 0
}

# driver_last FILE PROPERTY: the last value of PROPERTY.
driver_last() {
  local name ms value last=""
  while IFS=$'\t' read -r name ms value; do
    [ "$name" = "$2" ] && last=$value
  done <"$1"
  printf '%b' "$last"
}

# driver_gap FILE STATUS: milliseconds from the status STATUS to the next status.
driver_gap() {
  awk -F '\t' -v status="$2" '
    $1 == "currentProcessingStatus" { if (start != "") { print $2 - start; exit } if ($3 == status) start = $2 }'  "$1"
}

# driver_at FILE STATUS: milliseconds at which the status STATUS came.
driver_at() {
  awk -F '\t' -v status="$2" '$1 == "currentProcessingStatus" && $3 == status { print $2; exit }' "$1"
}
