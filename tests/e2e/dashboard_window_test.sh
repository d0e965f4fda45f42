#!/usr/bin/env bash
# The dashboard of the real program (its test build) under Xvfb, with accelerated compositing on
# as the program runs, reached the user's way with the node waiting for a web service that never
# answers (dashboard_probe.js hands the page the node's first "turn" and the countdown's events):
#  1. when the message strip's countdown runs out, from 10 s, and "Time remaining: 1s" gives way
#     to the narrower "Leader time over", nothing of the earlier text stays drawn left of the new
#     one;
#  2. with the pointer on the peer id line, one tooltip shows, the page's own "Copy PeerID",
#     drawn wholly inside the window, and no window of the toolkit's own (a native tooltip) beside
#     it; after a click it reads "Copied!", and still no other window shows.
# Usage: dashboard_window_test.sh <quorvelane_test> <probe.js> <screenshot dir> <x_input>
set -euo pipefail
program=$1 probe=$2 out_dir=$3 x_input=$4
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime QV_IDENTIFIER=qv-e2e-dashboard-$$ QV_DATA_DIR=$work/data
export QV_TEST_PROBE_SCRIPT=$probe QV_INTERNET_CHECK_HOST=localhost
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$out_dir"
log=$work/stdout.txt
pid="" service_pid=""
cleanup() {
  for p in $pid $service_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { { echo "FAIL: $*"; echo "--- program output"; cat "$log"; } >&2; exit 1; }
wait_for() {  # pattern, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no line matching $1 within $2 s"
}
step() { grep -m1 -- "\"step\":\"$1\"" "$log" | sed 's/^QVTEST //'; }
# A value of a step's report: a JavaScript expression over the report `s`.
value() {  # step, expression
  step "$1" | node -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () =>
    console.log(new Function("s", `return ${process.argv[1]}`)(JSON.parse(t))))' "$2"
}
source "$(dirname "$0")/x_window.sh"
# The pixels of the window's area x y w h in $work/window.png, one "x y r g b" line each.
pixels() {  # x y width height
  convert "$work/window.png" -crop "$3x$4+$1+$2" +repage -depth 8 txt:- |
    awk -v x0="$1" -v y0="$2" 'NR > 1 { gsub(/[(),:]/, " "); split($0, v, " "); print v[1] + x0, v[2] + y0, v[3], v[4], v[5] }'
}
# How many of those pixels lie further than `tolerance` in some channel from the colour r g b.
count_unlike() {  # r g b tolerance, pixel lines on the standard input
  awk -v r="$1" -v g="$2" -v b="$3" -v t="$4" 'function d(a, c) { return a > c ? a - c : c - a }
    { if (d($3, r) > t || d($4, g) > t || d($5, b) > t) n++ } END { print n + 0 }'
}
count_like() {  # r g b tolerance, pixel lines on the standard input
  awk -v r="$1" -v g="$2" -v b="$3" -v t="$4" 'function d(a, c) { return a > c ? a - c : c - a }
    { if (d($3, r) <= t && d($4, g) <= t && d($5, b) <= t) n++ } END { print n + 0 }'
}
grab() { import -window root "$work/screen.png" && convert "$work/screen.png" -crop "$geometry" +repage "$work/window.png"; }
# The top-level windows the X server shows: the program's window, and any tooltip or menu window
# of the toolkit's own.
viewable_windows() {
  local id n=0
  for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && n=$((n + 1))
  done
  echo "$n"
}

# The network's web service: a loopback port that takes connections and never answers.
node -e 'require("net").createServer(() => {}).listen(0, "127.0.0.1", function () {
  require("fs").writeFileSync(process.argv[1], String(this.address().port)); })' "$work/service-port" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/service-port" ] && break; sleep 0.1; done
[ -s "$work/service-port" ] || fail "the silent web service did not start"
export QV_WEB_SERVICE_HOST=127.0.0.1:$(cat "$work/service-port")

cd "$work"
"$program" >"$log" 2>&1 &
pid=$!
window=$(wait_window Quorvelane 90) || fail "the window was not shown"
geometry=$(crop_geometry "$window")
[ "${geometry%%+*}" = "800x600" ] || fail "window is $geometry"
place=${geometry#*+}
wx=${place%+*} wy=${place#*+}
wait_for '"step":"\(over\|low-memory\|probe-error\)"' 120
if [ -n "$(step low-memory)" ]; then
  echo "this machine has too little memory for the dashboard: its screens are not checked"
  exit 0
fi
[ -z "$(step probe-error)" ] || fail "probe: $(step probe-error)"

# 1. The strip. Between where the last "Time remaining" began (and 3 px before) and where "Leader
# time over" begins (short of its own first 2 px), the strip must show its background alone,
# which the strip shows between its two texts. The screenshot must show "Leader time over", in
# its red, first.
read -r old_left new_left top bottom before < <(value over \
  '[...[s.before.box.left, s.after.box.left, s.after.box.top, s.after.box.bottom].map(Math.floor),
    s.before.text].join(" ")')
[ "$before" = "Time remaining: 1s" ] || fail "the countdown before: $(step over)"
from=$((old_left - 3)) to=$((new_left - 2)) height=$((bottom - top + 1))
[ "$to" -gt "$from" ] || fail "\"Leader time over\" is no narrower: $(step over)"
for _ in $(seq 40); do
  grab
  red=$(pixels "$new_left" "$top" 40 "$height" | count_like 248 113 113 40)
  [ "$red" -gt 10 ] && break
  sleep 0.1
done
cp "$work/window.png" "$out_dir/e2e-dashboard-strip.png"
[ "$red" -gt 10 ] || fail "the window does not show \"Leader time over\" ($red red pixels at x $new_left)"
read -r br bg bb < <(pixels 400 $((top + height / 2)) 1 1 | awk '{ print $3, $4, $5 }')
left=$(pixels "$from" "$top" $((to - from)) "$height" | count_unlike "$br" "$bg" "$bb" 30)
[ "$left" -eq 0 ] || fail "$left pixels of the earlier countdown stay between x $from and $to:
$(pixels "$from" "$top" $((to - from)) "$height" | awk -v r="$br" -v g="$bg" -v b="$bb" \
  '{ if (($3 - r) ^ 2 + ($4 - g) ^ 2 + ($5 - b) ^ 2 > 900) print }')"
echo "nothing of \"Time remaining: 1s\" stays left of \"Leader time over\" (x $from to $to)"

# 2. The tooltips. The pointer goes onto the peer id line; GTK would show a native tooltip there
# after half a second, so the test waits longer than that before it looks.
read -r px py < <(value peer-line '[(s.box.left + s.box.right) / 2, (s.box.top + s.box.bottom) / 2].map(Math.round).join(" ")')
"$x_input" move $((wx + px)) $((wy + py)) || fail "no pointer motion"
check_tooltip() {  # step, text, screenshot name, seconds to wait
  local titles inside tx ty tw th tooltips drawn windows
  wait_for "\"step\":\"$1\"" 60
  sleep "$4"
  grab
  cp "$work/window.png" "$out_dir/$3"
  # What the page reported, read once: its title attributes, whether the first tooltip lies in the
  # window, that tooltip's box less 2 px each side, and the texts of all tooltips shown.
  read -r titles inside tx ty tw th tooltips < <(value "$1" '((b) => [s.titles,
    b.left >= 0 && b.top >= 0 && b.right <= 800 && b.bottom <= 600,
    ...[b.left + 2, b.top + 2, b.right - b.left - 4, b.bottom - b.top - 4].map(Math.round),
    s.tooltips.map((t) => t.text).join("|")].join(" "))(
    s.tooltips.length > 0 ? s.tooltips[0].box : { left: -1, top: -1, right: -1, bottom: -1 })')
  [ "$tooltips" = "$2" ] || fail "$1: the page shows the tooltips \"$tooltips\""
  [ "$titles" = 0 ] || fail "$1: the page has title attributes: $(step "$1")"
  [ "$inside" = true ] || fail "$1: the tooltip reaches outside the window: $(step "$1")"
  # Its grey, #374151, under the most of its box: drawn, and above what lies beneath it.
  drawn=$(pixels "$tx" "$ty" "$tw" "$th" | count_like 55 65 81 12)
  [ "$((drawn * 2))" -gt "$((tw * th))" ] || fail "$1: the tooltip is not drawn ($drawn of $((tw * th)) pixels in its grey)"
  windows=$(viewable_windows)
  [ "$windows" -eq 1 ] || fail "$1: $windows windows show, the program's and a native tooltip's"
  echo "$1: one tooltip, \"$2\", drawn inside the window at $tx,$ty, and no other window"
}
check_tooltip hover "Copy PeerID" e2e-dashboard-tooltip.png 1.5
# "Copied!" stands for 2 s from the click, the probe's report 0.3 s in.
"$x_input" click $((wx + px)) $((wy + py)) 1 || fail "no click"
check_tooltip copied "Copied!" e2e-dashboard-copied.png 0.3
