#!/bin/bash
# Stand-in for the Linux usbip tool where no vhci-hcd exists: tests put it on PATH as "usbip".
# It takes the command lines the Linux tool takes, refuses what it refuses, and prints what it
# prints, with a virtual host controller of 8 high-speed ports (0-7, where a full-speed device goes)
# and 8 super-speed ones (8-15). It does not connect to the server it is told to attach.
# It appends its arguments (one run per line, tab-separated) to the file calls of its state folder and
# keeps the attached ports as files port.N there, each holding "usbip://HOST:PORT/BUSID". The state
# folder is "state" beside the folder it is installed in (<root>/bin/usbip keeps <root>/state), so
# a test hands it nothing through the environment; USBIP_STANDIN_DIR names another.
#   no-vhci                                the vhci-hcd module is not loaded
#   attach.exit / attach.out / attach.err  an attach that fails or prints (default: success, silent)
#   attach.dropped                         the attached port is free again at once (the server closed)
#   hang.<command>                         that command sleeps until killed (its pid in hung.<command>.pid)
set -u
dir="${USBIP_STANDIN_DIR:-$(dirname "$0")/../state}"
mkdir -p "$dir"
(IFS=$'\t'; printf '%s\n' "$*") >>"$dir/calls"

error() { echo "usbip: error: $*" >&2; }
info() { printf 'usbip: info: %s\n\n' "$*" >&2; }
usage() {
  echo "usage: usbip [--debug] [--log] [--tcp-port PORT] [version]" >&2
  echo "             [help] <command> <args>" >&2
  exit 1
}
vhci() {
  [ -e "$dir/no-vhci" ] || return 0
  error "open vhci_driver (is vhci_hcd loaded?)"
  exit 1
}
decimal() { [[ "$1" =~ ^[0-9]+$ ]]; }

tcp_port=3240
while [ $# -gt 0 ]; do
  case "$1" in
    -t|--tcp-port) [ $# -ge 2 ] || usage; tcp_port="$2"; shift 2 ;;
    --tcp-port=*) tcp_port="${1#--tcp-port=}"; shift ;;
    -d|--debug|-l|--log) shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
decimal "$tcp_port" || { error "port $tcp_port: invalid"; usage; }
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
    [ $# -eq 0 ] || usage
    vhci
    echo "Imported USB devices"
    echo "===================="
    for n in $(seq 0 15); do
      file="$dir/port.$n"
      [ -e "$file" ] || continue
      if [ "$n" -lt 8 ]; then local_busid="3-$((n + 1))"; else local_busid="4-$((n - 7))"; fi
      printf 'Port %02d: <Port in Use> at Full Speed(12Mbps)\n' "$n"
      echo "       unknown vendor : unknown product (045e:02ea)"
      printf '%10s -> %s\n' "$local_busid" "$(cat "$file")"
      printf '%10s -> remote bus/dev 001/002\n' " "
    done
    ;;
  attach)
    host="" busid=""
    while [ $# -gt 0 ]; do
      case "$1" in
        -r|--remote) [ $# -ge 2 ] || usage; host="$2"; shift 2 ;;
        -b|--busid) [ $# -ge 2 ] || usage; busid="$2"; shift 2 ;;
        *) usage ;;
      esac
    done
    [ -n "$host" ] && [ -n "$busid" ] || usage
    vhci
    [ -e "$dir/attach.out" ] && cat "$dir/attach.out"
    [ -e "$dir/attach.err" ] && cat "$dir/attach.err" >&2
    if [ -e "$dir/attach.exit" ]; then
      code="$(cat "$dir/attach.exit")"
      [ "$code" != 0 ] && exit "$code"
    fi
    n=0
    while [ $n -lt 8 ] && [ -e "$dir/port.$n" ]; do n=$((n + 1)); done
    if [ $n -ge 8 ]; then
      error "no free port"
      exit 1
    fi
    [ -e "$dir/attach.dropped" ] || echo "usbip://$host:$tcp_port/$busid" >"$dir/port.$n"
    ;;
  detach)
    [ $# -eq 2 ] && { [ "$1" = "-p" ] || [ "$1" = "--port" ]; } || usage
    vhci
    decimal "$2" || { error "invalid port $2"; exit 1; }
    n=$((10#$2))
    if [ "$n" -ge 16 ]; then
      error "Invalid port $2 > maxports 16"
      exit 1
    fi
    if [ -e "$dir/port.$n" ]; then
      rm -f "$dir/port.$n"
      info "Port $n is now detached!"
    else
      info "Port $n is already detached!"
    fi
    ;;
  *)
    usage
    ;;
esac
