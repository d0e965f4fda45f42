#!/usr/bin/env bash
# The self-update of the real program (its test build, a copy in a temporary folder) under Xvfb,
# against a loopback HTTPS update service with a test CA and a package signed by the minisign tool:
#  1. with the running version offered, check_for_updates emits "available" false and "status"
#     "No updates available" and answers null, the start-up task prints "No updates available",
#     and the dashboard's Updates view shows "Your App is Up to Date";
#  2. with a newer version offered, the start-up task downloads the package (a stripped copy of
#     the program), prints its lines, installs it over the copy and restarts: a new process of the
#     new executable with the same arguments shows the window again, and it alone runs.
# Prints the time from "update installed" to the new process's page. Usage:
#   update_road_test.sh <quorvelane_test> <update_test_server> <probe folder> <output folder>
set -euo pipefail
program=$1 server=$2 probes=$3 out_dir=$4
work=$(mktemp -d)
mkdir -m 700 "$work/runtime"
mkdir "$work/app" "$work/service" "$work/key"
export XDG_RUNTIME_DIR=$work/runtime QV_IDENTIFIER=qv-update-$$ QV_DATA_DIR=$work/data
app=$work/app/quorvelane
cp "$program" "$app"
strip -o "$work/service/package" "$program"
minisign -G -W -p "$work/key/update.pub" -s "$work/key/update.key" >/dev/null
minisign -S -s "$work/key/update.key" -m "$work/service/package" \
  -x "$work/service/package.minisig" -t "quorvelane road test" >/dev/null
export QV_UPDATE_PUBKEY=$(base64 -w0 "$work/key/update.pub")

log=$work/stdout.txt
server_pid="" pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for p in $(instances); do kill "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
# The processes running the copy (the replaced file shows as deleted).
instances() {
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$app"|"$app (deleted)") echo "${p#/proc/}";; esac
  done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program output"; grep -v '^[0-9.]* downloaded ' "$log" || true; exit 1; }
wait_for() {  # pattern, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -qF -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no line with $1 within $2 s"
}
# Waits for a line with the pattern below the first line with the marker.
wait_after() {  # marker, pattern, seconds
  for _ in $(seq $(( $3 * 10 ))); do
    awk -v marker="$1" -v pattern="$2" \
      'seen && index($0, pattern) { found = 1; exit } index($0, marker) { seen = 1 } END { exit !found }' \
      "$log" && return 0
    sleep 0.1
  done
  fail "no line with $2 after one with $1 within $3 s"
}
source "$(dirname "$0")/x_window.sh"
# Every line of the program and of the processes it starts, with the time it was written.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

"$server" "$work/service" &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/service/port" ] && break; sleep 0.1; done
[ -f "$work/service/port" ] || fail "the update service did not start"
export SSL_CERT_FILE=$work/service/ca.pem
export QV_UPDATE_ENDPOINT="https://127.0.0.1:$(cat "$work/service/port")/updates.json"
cd "$work"

# 1. Up to date. The node started on the way to the dashboard waits for a web service that never
# answers.
QV_WEB_SERVICE_HOST=127.0.0.1:$(cat "$work/service/silent-port") QV_INTERNET_CHECK_HOST=localhost \
  QV_TEST_PROBE_SCRIPT=$probes/update_check_probe.js "$app" > >(stamp >>"$log") 2>&1 &
pid=$!
wait_for '"step":"check"' 90
check=$(grep -F '"step":"check"' "$log")
grep -qF '"events":[["available",false],["status","No updates available"]],"reply":{"ok":null}' \
  <<<"$check" || fail "check_for_updates with the running version offered: $check"
wait_for " No updates available" 30
for _ in $(seq 1200); do grep -qE '"step":"(updates-view|low-memory|probe-error)"' "$log" && break; sleep 0.1; done
if grep -qF '"step":"low-memory"' "$log"; then
  echo "this machine has too little memory for the dashboard: its Updates view is not checked"
else
  view=$(grep -F '"step":"updates-view"' "$log" || true)
  grep -qF '"events":[["available",false],["status","No updates available"]],"heading":true' \
    <<<"$view" || fail "the Updates view: $view"
  import -window root "$out_dir/e2e-updates-view.png"
fi
timeout 30 "$app" --done >/dev/null 2>&1 || fail "the hand-over start failed"
code=0
wait "$pid" || code=$?
pid=""
[ "$code" -eq 0 ] || fail "exit ended the first start with $code"

# 2. A newer version: download, install, restart.
touch "$work/service/offer"
log=$work/stdout-update.txt
QV_TEST_PROBE_SCRIPT=$probes/update_ready_probe.js "$app" --road "two words" > >(stamp >>"$log") 2>&1 &
pid=$!
first=$pid
wait_for " update installed" 120
code=0
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || code=$?
pid=""
[ "$code" -eq 0 ] || fail "the updating process ended with $code"

# The start-up task's lines, in order.
size=$(stat -c %s "$work/service/package")
lines=$(sed -E 's/^[0-9.]+ //' "$log" | grep -E '^(downloaded|download finished|update installed|No updates|Failed)')
grep -qE "^downloaded [0-9]+ from Some\($size\)$" <<<"$lines" || fail "no downloaded line"
[ "$(grep -E '^downloaded' <<<"$lines" | tail -1)" = "downloaded $size from Some($size)" ] ||
  fail "last downloaded line: $(grep -E '^downloaded' <<<"$lines" | tail -1)"
[ "$(grep -vE '^downloaded' <<<"$lines" | head -2 | tr '\n' '|')" = "download finished|update installed|" ] ||
  fail "start-up lines: $(grep -vE '^downloaded' <<<"$lines")"
cmp -s "$app" "$work/service/package" || fail "the executable was not replaced by the package"
[ "$(stat -c %a "$app")" = 755 ] || fail "mode $(stat -c %a "$app")"

# The new process: same executable path, same arguments, the window shown again, alone. Its page
# is the first "ready" after "update installed": the updating process had its own before.
wait_after ' update installed' '"step":"ready"' 90
installed_line=$(grep -n ' update installed' "$log" | head -1 | cut -d: -f1)
wait_for " No updates available" 60
running=$(instances)
[ "$(wc -w <<<"$running")" -eq 1 ] || fail "running instances: $running"
[ "$running" != "$first" ] || fail "no new process"
[ "$(readlink "/proc/$running/exe")" = "$app" ] || fail "the new process runs $(readlink "/proc/$running/exe")"
[ "$(tr '\0' '|' <"/proc/$running/cmdline")" = "$app|--road|two words|" ] ||
  fail "arguments of the new process: $(tr '\0' '|' <"/proc/$running/cmdline")"
[ "$(readlink "/proc/$running/cwd")" = "$work/data" ] ||
  fail "the new process works in $(readlink "/proc/$running/cwd")"
window=$(wait_window Quorvelane 90) || fail "the window was not shown again"
geometry=$(awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}' <<<"$window")
[ "$geometry" = "800x600" ] || fail "window is $geometry"
windows=$(xwininfo -root -tree | grep -c '"Quorvelane": (' || true)
[ "$windows" -eq 1 ] || fail "$windows windows"
import -window root "$out_dir/e2e-after-update.png" 2>/dev/null || true

installed_at=$(grep -F ' update installed' "$log" | head -1 | cut -d' ' -f1)
loaded_at=$(tail -n +"$installed_line" "$log" | grep -F 'QVLOAD' | head -1 | cut -d' ' -f1)
ready_at=$(tail -n +"$installed_line" "$log" | grep -F '"step":"ready"' | head -1 | cut -d' ' -f1)
awk -v a="$installed_at" -v b="$loaded_at" -v c="$ready_at" \
  'BEGIN { printf "restart: %.0f ms from \"update installed\" to the new page starting, %.0f ms to its script running\n", (b - a) * 1000, (c - a) * 1000 }'
kill "$running"
echo "PASS"
