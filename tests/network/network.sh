#!/usr/bin/env bash
# The local test network: a js-libp2p relay and the HTTPS web service on one loopback address,
# with their state and logs in one folder, and copies of the program started against them.
#
#   network.sh up                 make the CA (once), start the relay and the web service
#   network.sh down               stop everything this folder started (nodes, displays included)
#   network.sh status             what runs, and the relay's chain, validators and balances
#   network.sh relay-stop|relay-start   take the relay away and bring it back (same identity)
#   network.sh node [N]           start N copies of the program (default 1), each with its own
#                                 data folder, HOME, XDG_RUNTIME_DIR and Xvfb display
#   network.sh env [K]            the environment of copy K, as lines to `export`
#
# Settings (environment): QV_NET_DIR the state folder (default /tmp/quorvelane-net-$USER),
# QV_NET_HOST the loopback address (default 127.0.0.1), QV_NET_SNAPSHOT_PORT the relay's snapshot
# port (default a free one, kept for the relay's restarts and handed to the copies), QV_PROGRAM the program to start (default
# build/quorvelane_test of this checkout), QV_NET_VISIBLE=1 to show the copies on the current
# display instead of Xvfb, QV_NET_SNAPSHOT_DELAY=MS to make the relay pause halfway through each
# snapshot download.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
net_dir=${QV_NET_DIR:-/tmp/quorvelane-net-${USER:-$(id -un)}}
net_host=${QV_NET_HOST:-127.0.0.1}
program=${QV_PROGRAM:-$here/../../build/quorvelane_test}
mkdir -p "$net_dir"
net_dir=$(cd "$net_dir" && pwd)

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_file() {  # file, seconds, pid file of the process that writes it
  for _ in $(seq $(( $2 * 10 ))); do
    [ -s "$1" ] && return 0
    running "$3" || { echo "process of $3 ended; see its log" >&2; return 1; }
    sleep 0.1
  done
  echo "no $1 within $2 s" >&2
  return 1
}

make_ca() {
  [ -f "$net_dir/ca.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Quorvelane test network CA" \
    -keyout "$net_dir/ca.key" -out "$net_dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$net_host" \
    -keyout "$net_dir/service.key" -out "$net_dir/service.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s,DNS:localhost\nextendedKeyUsage=serverAuth\n' "$net_host" \
    >"$net_dir/service.ext"
  openssl x509 -req -in "$net_dir/service.csr" -CA "$net_dir/ca.pem" -CAkey "$net_dir/ca.key" \
    -CAcreateserial -days 30 -extfile "$net_dir/service.ext" -out "$net_dir/service.pem" 2>/dev/null
}

relay_start() {
  mkdir -p "$net_dir/relay1"
  running "$net_dir/relay1/pid" && return 0
  rm -f "$net_dir/relay1/relay.json"
  (cd "$here" && exec node relay.mjs --state="$net_dir/relay1" --host="$net_host" \
     ${QV_NET_SNAPSHOT_PORT:+--snapshot-port="$QV_NET_SNAPSHOT_PORT"} \
     --snapshot-delay="${QV_NET_SNAPSHOT_DELAY:-0}") \
    >>"$net_dir/relay1/log.txt" 2>&1 &
  echo $! >"$net_dir/relay1/pid"
  wait_file "$net_dir/relay1/relay.json" 60 "$net_dir/relay1/pid"
}

stop_pid_file() {
  local file=$1
  if running "$file"; then
    local pid
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

relay_stop() {
  stop_pid_file "$net_dir/relay1/pid"
  rm -f "$net_dir/relay1/relay.json"
}

service_start() {
  running "$net_dir/service.pid" && return 0
  rm -f "$net_dir/service.json"
  (cd "$here" && exec node service.mjs --state="$net_dir" --host="$net_host" \
     --cert="$net_dir/service.pem" --key="$net_dir/service.key") >>"$net_dir/service.log" 2>&1 &
  echo $! >"$net_dir/service.pid"
  wait_file "$net_dir/service.json" 30 "$net_dir/service.pid"
}

service_address() { sed -E 's/.*"port":([0-9]+).*/\1/' "$net_dir/service.json" | sed "s/^/$net_host:/"; }

node_env() {  # copy number
  local k=$1 node=$net_dir/node$1
  echo "QV_WEB_SERVICE_HOST=$(service_address)"
  echo "QV_INTERNET_CHECK_HOST=localhost"
  [ -s "$net_dir/relay1/snapshot.port" ] && echo "QV_SNAPSHOT_PORT=$(cat "$net_dir/relay1/snapshot.port")"
  echo "SSL_CERT_FILE=$net_dir/ca.pem"
  echo "QV_DATA_DIR=$node/work"
  echo "HOME=$node/home"
  echo "XDG_RUNTIME_DIR=$node/runtime"
  echo "QV_IDENTIFIER=qv-net-$k-$$"
}

free_display() {
  local n=${1:-90}
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  echo "$n"
}

node_start() {  # copy number
  local k=$1 node=$net_dir/node$1
  mkdir -p "$node/work" "$node/home"
  mkdir -p -m 700 "$node/runtime"
  running "$node/pid" && { echo "copy $k runs already"; return 0; }
  local display=${DISPLAY:-}
  if [ "${QV_NET_VISIBLE:-0}" != 1 ]; then
    local n
    n=$(free_display $((90 + k)))
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$node/xvfb.log" 2>&1 &
    echo $! >"$node/xvfb.pid"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    display=:$n
  fi
  (
    cd "$node/work"
    while read -r line; do export "${line?}"; done < <(node_env "$k")
    export DISPLAY=$display
    exec "$program"
  ) >"$node/stdout.txt" 2>&1 &
  echo $! >"$node/pid"
  echo "copy $k: pid $(cat "$node/pid"), display $display, folder $node/work"
}

status() {
  for file in "$net_dir"/relay1/pid "$net_dir"/service.pid "$net_dir"/node*/pid; do
    [ -e "$file" ] || continue
    if running "$file"; then echo "running  $(dirname "$file")/$(basename "$file" .pid) pid $(cat "$file")"
    else echo "stopped  $file"; fi
  done
  if [ -f "$net_dir/relay1/relay.json" ]; then
    local control
    control=$(sed -nE 's/.*"control": ([0-9]+).*/\1/p' "$net_dir/relay1/relay.json")
    curl -s "http://$net_host:$control/state" || true
    echo
  fi
}

case "${1:-}" in
  up)
    make_ca
    relay_start
    service_start
    echo "relay:       $(sed -nE 's/.*"addr": "([^"]+)".*/\1/p' "$net_dir/relay1/relay.json")"
    echo "web service: https://$(service_address)  (CA $net_dir/ca.pem)"
    echo "state:       $net_dir"
    ;;
  down)
    for file in "$net_dir"/node*/pid "$net_dir"/node*/xvfb.pid; do
      [ -e "$file" ] && stop_pid_file "$file"
    done
    relay_stop
    stop_pid_file "$net_dir/service.pid"
    ;;
  status) status ;;
  relay-stop) relay_stop ;;
  relay-start) relay_start ;;
  node)
    count=${2:-1}
    first=1
    while [ -e "$net_dir/node$first" ]; do first=$((first + 1)); done
    for k in $(seq "$first" $((first + count - 1))); do node_start "$k"; done
    ;;
  env) node_env "${2:-1}" ;;
  *)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
