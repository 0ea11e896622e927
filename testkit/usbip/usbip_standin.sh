#!/bin/bash
# Stand-in for the Linux usbip tool where no vhci-hcd exists: tests put it on PATH as "usbip".
# It takes the command lines the Linux tool takes, refuses what it refuses, and prints what it
# prints (Debian 12's usbip 2.0), with a virtual host controller of 8 high-speed ports (0-7, where a
# full-speed device goes) and 8 super-speed ones (8-15). It does not connect to the server it is
# told to attach: the tests import the device themselves, as the kernel's driver would.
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
  echo "usage: usbip [--debug] [--log] [--tcp-port PORT] [version]"
  echo "             [help] <command> <args>"
  exit 1
}
# The whole help, as for a command it does not know.
help() {
  echo "usage: usbip [--debug] [--log] [--tcp-port PORT] [version]"
  echo "             [help] <command> <args>"
  echo
  printf '  %-10s %s\n' attach "Attach a remote USB device" detach "Detach a remote USB device" \
    list "List exportable or local USB devices" bind "Bind device to usbip-host.ko" \
    unbind "Unbind device from usbip-host.ko" port "Show imported USB devices"
  echo
  exit "${1:-1}"
}
usage_attach() {
  echo "usage: usbip attach <args>"
  echo "    -r, --remote=<host>      The machine with exported USB devices"
  echo "    -b, --busid=<busid>    Busid of the device on <host>"
  echo "    -d, --device=<devid>    Id of the virtual UDC on <host>"
  exit 1
}
usage_detach() {
  echo "usage: usbip detach <args>"
  echo "    -p, --port=<port>    vhci_hcd port the device is on"
  exit 1
}
# Without the module the tool fails as it opens the driver, after what it says of that.
vhci() {
  [ -e "$dir/no-vhci" ] || return 0
  echo "libusbip: error: udev_device_new_from_subsystem_sysname failed" >&2
  error "open vhci_driver"
  [ -n "${1:-}" ] && error "$1"
  exit 1
}
decimal() { [[ "$1" =~ ^[0-9]+$ ]]; }
tcp_port_option() {
  if ! decimal "$1"; then
    error "port: could not parse '$1' as a decimal integer"
  elif [ "$((10#$1))" -gt 65535 ]; then
    error "port: $1 too high (max=65535)"
  else
    tcp_port="$((10#$1))"
    echo "usbip: info: using port $tcp_port (\"$1\")" >&2
  fi
}

tcp_port=3240
while [ $# -gt 0 ]; do
  case "$1" in
    -t|--tcp-port) [ $# -ge 2 ] || { echo "usbip: invalid option"; usage; }
                   tcp_port_option "$2"; shift 2 ;;
    --tcp-port=*) tcp_port_option "${1#--tcp-port=}"; shift ;;
    -d|--debug|-l|--log) shift ;;
    -*) echo "usbip: invalid option"; usage ;;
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
    vhci "list imported devices"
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
        -r|--remote) [ $# -ge 2 ] || usage_attach; host="$2"; shift 2 ;;
        -b|--busid|-d|--device) [ $# -ge 2 ] || usage_attach; busid="$2"; shift 2 ;;
        --remote=*) host="${1#--remote=}"; shift ;;
        --busid=*) busid="${1#--busid=}"; shift ;;
        *) usage_attach ;;
      esac
    done
    [ -n "$host" ] && [ -n "$busid" ] || usage_attach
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
    # The first port given is the one detached.
    case "${1:-}" in
      -p|--port) [ $# -ge 2 ] || usage_detach; port="$2" ;;
      --port=*) port="${1#--port=}" ;;
      *) usage_detach ;;
    esac
    decimal "$port" || { error "invalid port $port"; exit 1; }
    vhci
    n=$((10#$port))
    if [ "$n" -ge 16 ]; then
      error "Invalid port $port > maxports 16"
      exit 1
    fi
    if [ -e "$dir/port.$n" ]; then
      rm -f "$dir/port.$n"
      info "Port $n is now detached!"
    else
      info "Port $n is already detached!"
    fi
    ;;
  version) echo "usbip (usbip-utils 2.0)" ;;
  help) help 0 ;;
  *) help ;;
esac
