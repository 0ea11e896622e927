#!/bin/bash
# Stand-in for the Linux usbip tool where no vhci-hcd exists: tests put it on PATH as "usbip".
# It appends its arguments (one run per line, tab-separated) to the file calls of its state folder and
# keeps the attached ports as files port.N there, printing what the Linux tool prints. The state
# folder is "state" beside the folder it is installed in (<root>/bin/usbip keeps <root>/state), so
# a test hands it nothing through the environment; USBIP_STANDIN_DIR names another.
#   attach.exit / attach.out / attach.err  an attach that fails or prints (default: success, silent)
#   hang.<command>                         that command sleeps until killed (its pid in hung.<command>.pid)
set -u
dir="${USBIP_STANDIN_DIR:-$(dirname "$0")/../state}"
mkdir -p "$dir"
(IFS=$'\t'; printf '%s\n' "$*") >>"$dir/calls"

tcp_port=3240
while [ $# -gt 0 ]; do
  case "$1" in
    --tcp-port) tcp_port="$2"; shift 2 ;;
    --tcp-port=*) tcp_port="${1#--tcp-port=}"; shift ;;
    -d|--debug|-l|--log) shift ;;
    *) break ;;
  esac
done
command="${1:-}"
shift || true
if [ -e "$dir/hang.$command" ]; then
  # Written whole, then renamed: a test that sees the file must never read it empty.
  echo $$ >"$dir/hung.$command.pid.tmp"
  mv "$dir/hung.$command.pid.tmp" "$dir/hung.$command.pid"
  exec sleep 3600
fi

case "$command" in
  port)
    echo "Imported USB devices"
    echo "===================="
    for file in "$dir"/port.*; do
      [ -e "$file" ] || continue
      n="${file##*.}"
      printf 'Port %02d: <Port in Use> at Full Speed(12Mbps)\n' "$n"
      echo "       unknown vendor : unknown product (3285:0689)"
      printf '%10s -> %s\n' "1-1" "$(cat "$file")"
      printf '%10s -> remote bus/dev 001/002\n' " "
    done
    ;;
  attach)
    host="" busid=""
    while [ $# -gt 0 ]; do
      case "$1" in
        -r|--remote) host="$2"; shift 2 ;;
        -b|--busid) busid="$2"; shift 2 ;;
        *) echo "usbip: error: unknown option $1" >&2; exit 1 ;;
      esac
    done
    [ -e "$dir/attach.out" ] && cat "$dir/attach.out"
    [ -e "$dir/attach.err" ] && cat "$dir/attach.err" >&2
    if [ -e "$dir/attach.exit" ]; then
      code="$(cat "$dir/attach.exit")"
      [ "$code" != 0 ] && exit "$code"
    fi
    n=0
    while [ -e "$dir/port.$n" ]; do n=$((n + 1)); done
    echo "usbip://$host:$tcp_port/$busid" >"$dir/port.$n"
    ;;
  detach)
    [ "${1:-}" = "-p" ] || { echo "usbip: error: detach needs -p" >&2; exit 1; }
    n=$((10#$2))
    if [ -e "$dir/port.$n" ]; then
      rm -f "$dir/port.$n"
      echo "usbip: info: Port $n is now detached!" >&2
    else
      echo "usbip: error: Port $n is not in use" >&2
      exit 1
    fi
    ;;
  *)
    echo "usbip: error: unknown command ${command}" >&2
    exit 1
    ;;
esac
