#!/usr/bin/env bash
# The real program (its test build) under Xvfb: the window "main" at 800 x 600 with a screenshot,
# generate_keys and check_key through the real bridge, a remote fetch blocked by the content
# security policy, clipboard text read, a refused shell operation, a second start (with bytes
# that are not UTF-8) that only produces "single-instance" with the folder it was started from,
# refused navigation and a refused foreign page, and `exit` ending the process with code 0. The
# program works in its data folder, made 0700, not in the folder it is started from; a data
# folder that can't be made, or one on a read-only file system, ends the start with code 1 before
# any window.
# Usage: shell_window_test.sh <quorvelane_test> <probe.js> <dir>
set -euo pipefail
program=$1 probe=$2 out_dir=$3
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime QV_IDENTIFIER=qv-e2e-$$ QV_TEST_PROBE_SCRIPT=$probe
export QV_DATA_DIR=$work/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The second start comes from a folder named in Latin-1 and passes a byte that is not UTF-8: both
# arrive as U+FFFD.
second_cwd=$work/second-caf$'\xe9'
replacement=$'\xef\xbf\xbd'
mkdir "$second_cwd"
log=$work/stdout.txt
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  mountpoint -q "$work/read-only" 2>/dev/null && umount -l "$work/read-only"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$log"; exit 1; }
wait_for() {  # pattern, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no line matching $1 within $2 s"
}
step() { grep -m1 -- "\"step\":\"$1\"" "$log"; }
source "$(dirname "$0")/x_window.sh"

cd "$work"
touch "$work/plain"
code=0
QV_DATA_DIR=$work/plain/data timeout 30 "$program" >"$work/no-folder.txt" 2>&1 || code=$?
[ "$code" -eq 1 ] && grep -qxF "cannot make the data folder $work/plain/data: Not a directory" "$work/no-folder.txt" ||
  fail "a data folder under a plain file: code $code, $(cat "$work/no-folder.txt")"
# A data folder on a read-only file system passes any mode check, the more so for root; the
# start writes in it to tell.
mkdir "$work/read-only"
if mount -t tmpfs -o size=1m tmpfs "$work/read-only" 2>/dev/null; then
  mkdir "$work/read-only/data"
  mount -o remount,ro "$work/read-only"
  code=0
  QV_DATA_DIR=$work/read-only/data timeout 30 "$program" >"$work/read-only.txt" 2>&1 || code=$?
  listing=$(ls -A "$work/read-only/data")
  umount "$work/read-only"
  [ "$code" -eq 1 ] && [ -z "$listing" ] && grep -qxF \
    "cannot write in the data folder $work/read-only/data: Read-only file system" "$work/read-only.txt" ||
    fail "a read-only data folder: code $code, $(cat "$work/read-only.txt")"
else
  echo "the read-only data folder is not tried: mounting a tmpfs is not permitted here"
fi

"$program" >"$log" 2>&1 &
pid=$!
wait_for '"step":"ready"' 60
[ "$(readlink "/proc/$pid/cwd")" = "$work/data" ] || fail "working directory $(readlink "/proc/$pid/cwd")"
[ "$(stat -c %a "$work/data")" = 700 ] || fail "data folder mode $(stat -c %a "$work/data")"

window=$(wait_window Quorvelane 60) || fail "the window was not shown"
geometry=$(awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}' <<<"$window")
[ "$geometry" = "800x600" ] || fail "window is $geometry"
import -window root "$out_dir/e2e-window.png"

generated=$(step generate)
public=$(sed -E 's/.*"public":"([^"]+)".*/\1/' <<<"$generated")
phrase=$(sed -E 's/.*"private":"([^"]+)".*/\1/' <<<"$generated")
[ "$(wc -w <<<"$phrase")" -eq 24 ] || fail "phrase of $(wc -w <<<"$phrase") words"
[[ "$public" =~ ^5[1-9A-HJ-NP-Za-km-z]{47}$ ]] || fail "address $public"
step check | grep -qF "{\"key\":true,\"status\":\"$public\"}" || fail "check_key of the new phrase"
step check-wrong | grep -qF '{"key":false,"status":"The private key you entered is incorrect!"}' ||
  fail "check_key of a wrong phrase"
step memory | grep -qE '"reply":(true|false)' || fail "memory_check"
step csp | grep -qF '"directive":"connect-src"' || fail "remote fetch not blocked by the policy"
step clipboard | grep -qE '"reply":(null|"[^"]*")' || fail "clipboard text read"
step refused | grep -qF '"error":"plugin:window|set_size not allowed"' || fail "set_size not refused"
ops=$(step window-ops)
for expected in '"title":{"ok":"Quorvelane"}' '"setTitle":{"ok":null}' \
    '"newTitle":{"ok":"Quorvelane probe"}' '"inner_size":{"ok":{"height":600,"width":800}}' \
    '"scale_factor":{"ok":1}' '"is_visible":{"ok":true}' '"is_resizable":{"ok":false}' \
    '"is_maximized":{"ok":false}' '"is_minimized":{"ok":false}' '"is_fullscreen":{"ok":false}' \
    '"set_size":{"err":"plugin:window|set_size not allowed"}' \
    '"set_position":{"err":"plugin:window|set_position not allowed"}' \
    '"close":{"err":"plugin:window|close not allowed"}' \
    '"minimize":{"err":"plugin:window|minimize not allowed"}'; do
  grep -qF -- "$expected" <<<"$ops" || fail "window operations: $expected in $ops"
done

# A second start hands over and ends; the first emits "single-instance" and keeps one window.
(cd "$second_cwd" && timeout 30 "$program" --second "an arg" $'\xff' >"$work/second.txt" 2>&1) ||
  fail "second start ended with $?"
wait_for '"step":"single-instance"' 30
step single-instance | grep -qF "\"args\":[\"$program\",\"--second\",\"an arg\",\"$replacement\"],\"cwd\":\"$work/second-caf$replacement\"" ||
  fail "single-instance payload"
grep -qF "Quorvelane, [\"$program\", \"--second\", \"an arg\", \"$replacement\"], $work/second-caf$replacement" "$log" ||
  fail "single-instance line"
windows=$(xwininfo -root -tree | grep -c '"Quorvelane": (' || true)
[ "$windows" -eq 1 ] || fail "$windows windows"

# Navigation and new windows away from the app's origin are refused.
wait_for '"step":"after-navigation"' 30
step after-navigation | grep -qE '"where":"quorvelane://app/[^"]*","opened":false' ||
  fail "navigation left the app"
wait_for "navigation refused: http://127.0.0.1:9/direct" 10

# A page of a foreign origin (loaded past the policy by the test hook) gets no bridge and every
# call refused.
wait_for '"step":"foreign"' 30
foreign=$(step foreign)
grep -qF '"bridge":"undefined"' <<<"$foreign" || fail "bridge injected into a foreign page"
grep -qF '"generate":{"err":"Command generate_keys is not allowed from this origin"}' <<<"$foreign" ||
  fail "foreign generate_keys"
grep -qF '"listen":{"err":"plugin:event|listen not allowed"}' <<<"$foreign" || fail "foreign listen"
grep -qF '"exit":{"err":"Command exit is not allowed from this origin"}' <<<"$foreign" ||
  fail "foreign exit"

# `exit` from the app's page ends the process with code 0.
wait_for '"step":"exiting"' 30
code=0
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || code=$?
pid=""
[ "$code" -eq 0 ] || fail "exit code $code"
echo "PASS"
