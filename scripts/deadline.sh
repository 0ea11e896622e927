# Time budget helpers for the scripts CI runs; sourced, not run.
# A deadline is a time in seconds since 1970; an empty one means none.

seconds_left() {
  local deadline=${1:-}
  if [ -z "$deadline" ]; then echo 999999; return; fi
  local left=$((deadline - $(date +%s)))
  [ "$left" -lt 0 ] && left=0
  echo "$left"
}

# run_until DEADLINE COMMAND...: the command, ended with its whole process group at the deadline
# (TERM, then KILL 20 s later). Its status, or 124 when the deadline ended it.
run_until() {
  local deadline=$1
  shift
  if [ -z "$deadline" ]; then
    "$@"
    return
  fi
  local left
  left=$(seconds_left "$deadline")
  [ "$left" -gt 0 ] || return 124
  timeout --kill-after=20 "$left" "$@"
}

minutes() {
  awk -v s="$1" 'BEGIN { printf "%d s (%.1f min)", s, s / 60 }'
}

# left_out WHAT: says what the time budget left out, and adds it to $LARKSPOOL_LEFT_OUT (a file)
# for scripts/ci-hardening's one line.
left_out() {
  say_left_out "$@"
}
say_left_out() {
  echo "$1 left out for time"
  [ -z "${LARKSPOOL_LEFT_OUT:-}" ] || echo "$1" >>"$LARKSPOOL_LEFT_OUT"
}
