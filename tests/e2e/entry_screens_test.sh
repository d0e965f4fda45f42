#!/usr/bin/env bash
# The real program (its test build, with the front end that the build embeds) under Xvfb: the
# splash screen, then the memory check with the real `memory_check` and the key choice, each in a
# screenshot of the 800 x 600 window; a machine under 4 GiB must show the low-memory text instead.
# A right click on the key choice then opens no menu, and the probe moves to the key entry screen,
# where it enters the 24 words of the BIP-39 list that are widest in the window's font: each must
# show whole in its cell, with the card and "Continue" inside the window. A right click there
# opens no menu either, and the probe presses "Continue": the phrase is wrong, and the error
# dialog opens. A right click on it moves the probe to a path that names no page: the not-found
# page, where a right click opens the web view's menu. A second start then makes the probe call
# `exit`, which must end the process with code 0.
# The program then starts again with accelerated compositing off, goes straight to the key choice,
# the key entry screen and its error dialog, and must draw the first two as the composited run did
# but for a few pixels: a layer that only the compositor draws (a blur of what lies behind it)
# shows as the difference. The dialog's backdrop is such a blur, so there the screen behind the
# dialog must come out clearly apart between the runs, and the dialog's card the same.
# Usage: entry_screens_test.sh <quorvelane_test> <probe.js> <screenshot dir> <x_input> <word list>
set -euo pipefail
program=$1 probe=$2 out_dir=$3 x_input=$4 word_list=$5
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime QV_IDENTIFIER=qv-e2e-entry-$$ QV_TEST_PROBE_SCRIPT=$work/probe-skip-false.js
export QV_DATA_DIR=$work/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$out_dir"
# The probe, with the word list before it as QV_WORD_LIST and whether it skips the splash screen
# as QV_SKIP_SPLASH: one for each run.
words=$(sed 's/.*/"&"/' "$word_list" | paste -sd, -)
for skip in false true; do
  { printf 'const QV_WORD_LIST = [%s];\nconst QV_SKIP_SPLASH = %s;\n' "$words" "$skip"; cat "$probe"; } \
    >"$work/probe-skip-$skip.js"
done
log=$work/stdout.txt
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { { echo "FAIL: $*"; echo "--- program output"; cat "$log"; } >&2; exit 1; }
wait_for() {  # pattern, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no line matching $1 within $2 s"
}
step() { grep -m1 -- "\"step\":\"$1\"" "$log"; }
expect() {  # step, exact JSON fragment, what it is
  step "$1" | grep -qF -- "$2" || fail "$1: $3"
}
source "$(dirname "$0")/x_window.sh"
# The window's size and place on the screen, as ImageMagick's crop geometry.
window_geometry() {
  local window
  window=$(wait_window Quorvelane 90) || fail "the window was not shown"
  crop_geometry "$window"
}
# A right click 20 px inside the window's top-left corner (or at x y in the window), on the
# screen's own background.
right_click() {  # [x y]
  local geometry place
  geometry=$(window_geometry)
  place=${geometry#*+}
  "$x_input" click $(( ${place%+*} + ${1:-20} )) $(( ${place#*+} + ${2:-20} )) 3 || fail "no right click"
}
# Screenshot of the whole screen once the window shows the screen that the page reports: the web
# view paints a moment after the page has settled, and until then the window is one flat colour
# or still the screen before. So the window must not be flat, must be emerald at the point that
# the page names (where it names one), and must differ from an earlier screenshot (where given).
shoot() {  # file, step, [earlier screenshot]
  local point format pixel changed
  point=$(step "$2" | sed -nE 's/.*"emerald":\{"x":([0-9]+),"y":([0-9]+)\}.*/\1,\2/p')
  format="%[fx:standard_deviation]"
  [ -n "$point" ] && format+=" %[fx:p{$point}.r] %[fx:p{$point}.g] %[fx:p{$point}.b]"
  # The splash screen lasts 5 s: on a loaded machine each round must cost as few processes as
  # it can, so the window's place is read once and the crop and the measure are one convert.
  local geometry
  geometry=$(window_geometry)
  for _ in $(seq 40); do
    # The page's lines up to the moment of this screenshot: what it had reported by then.
    shot_lines=$(wc -l <"$log")
    import -window root "$1"
    pixel=$(convert "$1" -crop "$geometry" +repage -write "$work/window.png" -format "$format" info:)
    if awk -v p="$pixel" 'BEGIN{n = split(p, c, " ");
          exit !(c[1] > 0.02 && (n == 1 || (c[3] > 0.45 && c[3] - c[2] > 0.25 && c[3] - c[4] > 0.1)))}'; then
      [ $# -lt 3 ] && return 0
      convert "$3" -crop "$geometry" +repage "$work/earlier.png"
      changed=$(compare -metric AE -fuzz 5% "$work/earlier.png" "$work/window.png" null: 2>&1 || true)
      awk -v n="${changed%% *}" 'BEGIN{exit !(n > 20000)}' && return 0
    fi
    sleep 0.1
  done
  fail "the window does not show $2 in $1 (spread and colour at ${point:-none}: $pixel)"
}

# As shoot, for a screen that grows in over the one before: it must also have come to rest,
# two screenshots in a row the same.
shoot_still() {  # file, step, earlier screenshot
  local geometry
  shoot "$@"
  geometry=$(window_geometry)
  for _ in $(seq 40); do
    mv "$work/window.png" "$work/still.png"
    import -window root "$1"
    convert "$1" -crop "$geometry" +repage "$work/window.png"
    [ "$(compare -metric AE "$work/still.png" "$work/window.png" null: 2>&1 || true)" = 0 ] && return 0
  done
  fail "$2 does not come to rest in $1"
}

cd "$work"
"$program" >"$log" 2>&1 &
pid=$!

# The splash screen: its texts, the label and count of its progress, and the product mark.
wait_for '"step":"splash"' 90
geometry=$(window_geometry)
[ "${geometry%%+*}" = "800x600" ] || fail "window is $geometry"
shoot "$out_dir/e2e-splash.png" splash
! head -n "$shot_lines" "$log" | grep -q '"step":"left-splash"' ||
  fail "the splash screen was gone before its screenshot"
expect splash '"path":"/index.html"' "not on the window's start page"
expect splash '"headings":["Welcome to Quorvelane"]' "title"
expect splash '"paragraphs":["Empowering the decentralized network revolution"]' "line"
expect splash '"buttons":[]' "buttons"
expect splash '"logo":true' "product mark not loaded"
step splash | grep -qE '"label":"(Connecting to network|Loading blockchain|Syncing data|Almost ready)","count":"[0-9]+%"' ||
  fail "splash label and count"

# Then "/pre_start" with the real memory check: the key choice where the machine has 4 GiB.
wait_for '"step":"\(key-choice\|low-memory\)"' 60
memory_kib=$(awk '/^MemTotal:/{print $2}' /proc/meminfo)
if [ $(( memory_kib * 1024 )) -ge 4294967296 ]; then
  choice=key-choice
  shot=$out_dir/e2e-key-choice.png
  shoot "$shot" key-choice "$out_dir/e2e-splash.png"
  expect key-choice '"path":"/pre_start"' "not on /pre_start"
  expect key-choice '"headings":["Welcome to Quorvelane"]' "heading"
  expect key-choice "\"paragraphs\":[\"To become a Validator on the Quorvelane network, you'll need a unique keypair. If you already have one, click 'I HAVE'. If not, don't worry – you can quickly generate a new keypair by clicking 'GENERATE'. This keypair is essential for your role in securing and validating transactions on our decentralized network.\"]" "text"
  expect key-choice '"buttons":["I HAVE","GENERATE"]' "buttons"
else
  choice=low-memory
  shot=$out_dir/e2e-low-memory.png
  shoot "$shot" low-memory "$out_dir/e2e-splash.png"
  expect low-memory '"path":"/pre_start"' "not on /pre_start"
  expect low-memory "\"paragraphs\":[\"You Dont' have Enough Memory For Join To Quorvelane!\"]" "text"
fi
step left-splash >/dev/null || fail "no move from the splash screen"

# The key choice cancels the right click's menu; the probe then moves to the key entry screen.
right_click
wait_for '"step":"menu","path":"/pre_start"' 60
expect menu '"path":"/pre_start","prevented":true' "the key choice kept its context menu"

# The widest words of the list, each whole in its cell; the probe reports the widest three and a
# cell's room for text, in px.
wait_for '"step":"word-grid"' 90
shoot "$out_dir/e2e-word-grid.png" word-grid "$shot"
composited_geometry=$(window_geometry)
step word-grid | sed -nE 's/.*("widest":.*"room":[0-9.]+).*/word grid: \1/p'
expect word-grid '"path":"/key_check"' "not on /key_check"
expect word-grid '"cells":24' "not 24 cells"
expect word-grid '"clipped":[]' "words cut in their cells"
expect word-grid '"inside":true' "the card or \"Continue\" reaches outside the window"

# The key entry screen cancels the menu too (a right click in its top-right corner, clear of the
# back button); the probe then presses "Continue", whose check of the phrase fails (the widest
# words make no valid phrase) and opens the error dialog. A right click there moves the probe to
# the not-found page.
right_click 780 20
wait_for '"step":"menu","path":"/key_check","prevented":true' 60
wait_for '"step":"error-dialog"' 60
expect error-dialog '"messages":["The private key you entered is incorrect!"]' "error text"
shoot_still "$out_dir/e2e-error-dialog.png" error-dialog "$out_dir/e2e-word-grid.png"
right_click 780 20
wait_for '"step":"not-found"' 90
expect not-found '"path":"/no_such_page"' "not on the path that names no page"
expect not-found '"headings":["404"]' "not-found code"
expect not-found '"subheadings":["This page could not be found."]' "not-found text"
# The not-found page keeps it: the shell lets the web view open its menu.
wait_for '"step":"listening","path":"/no_such_page"' 60
right_click
wait_for '"step":"menu","path":"/no_such_page","prevented":false' 60
wait_for '^QVMENU quorvelane://app/no_such_page$' 60
menus=$(grep -c '^QVMENU ' "$log" || true)
[ "$menus" -eq 1 ] || fail "$menus context menus opened, not only the not-found page's"
# The menu opens below and right of the pointer: light where the page is slate.
geometry=$(window_geometry)
place=${geometry#*+}
menu_point="$(( ${place%+*} + 30 )),$(( ${place#*+} + 30 ))"
for _ in $(seq 300); do
  import -window root "$out_dir/e2e-not-found-menu.png"
  light=$(convert "$out_dir/e2e-not-found-menu.png" -format "%[fx:p{$menu_point}.intensity]" info:)
  awk -v l="$light" 'BEGIN{exit !(l > 0.7)}' && break
  sleep 0.1
done
awk -v l="$light" 'BEGIN{exit !(l > 0.7)}' || fail "no menu drawn at $menu_point (intensity $light)"
"$x_input" key Escape || fail "no Escape key"

# A second start reaches the probe, whose `exit` ends the process with code 0.
end_by_second_start() {
  timeout 30 "$program" --second >"$work/second-start.txt" 2>&1 || fail "second start ended with $?"
  wait_for '"step":"exiting"' 30
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "still running 10 s after exit"
  local code=0
  wait "$pid" || code=$?
  pid=""
  [ "$code" -eq 0 ] || fail "exit code $code"
}
end_by_second_start

# The same screens with accelerated compositing off, in a run of its own (its own instance and
# data), which leaves the splash screen at once. The pointer rests on no button of the key choice
# in either run (in the first where the X server put it, here where that run's last click left
# it), and the same right click as in the first run takes the probe to the key entry screen.
export QV_IDENTIFIER=qv-e2e-entry-uncomposited-$$ QV_DATA_DIR=$work/data-uncomposited
export QV_TEST_PROBE_SCRIPT=$work/probe-skip-true.js
log=$work/stdout-uncomposited.txt
WEBKIT_DISABLE_COMPOSITING_MODE=1 "$program" >"$log" 2>&1 &
pid=$!
wait_for "\"step\":\"$choice\"" 90
shoot "$out_dir/e2e-$choice-uncomposited.png" "$choice" "$out_dir/e2e-splash.png"
right_click
wait_for '"step":"word-grid"' 90
shoot "$out_dir/e2e-word-grid-uncomposited.png" word-grid "$out_dir/e2e-$choice-uncomposited.png"
uncomposited_geometry=$(window_geometry)
right_click 780 20
wait_for '"step":"error-dialog"' 60
expect error-dialog '"messages":["The private key you entered is incorrect!"]' "error text with compositing off"
shoot_still "$out_dir/e2e-error-dialog-uncomposited.png" error-dialog "$out_dir/e2e-word-grid-uncomposited.png"
end_by_second_start
# The pixels of a pair, cropped to the window (and within it to a region where given), that
# differ by more than the given share.
differ() {  # name, fuzz, [region of the window]
  local crop=()
  [ -n "${3:-}" ] && crop=(-crop "$3" +repage)
  convert "$out_dir/e2e-$1.png" -crop "$composited_geometry" +repage "${crop[@]}" \
    \( "$out_dir/e2e-$1-uncomposited.png" -crop "$uncomposited_geometry" +repage "${crop[@]}" \) \
    -fuzz "$2" -metric AE -compare -format "%[distortion]" info: 2>&1 || true
}
# Each pair, cropped to the window, may differ in at most 100 pixels by more than 2 %: a few
# pixels of the word cells' rounded corners (the cells grow in) come out a shade apart. Text drawn
# blurred under its sharp self differs in over 100 000, and a translucent fill laid on twice is
# 3 % lighter.
same_screen() {  # name
  local count
  count=$(differ "$1" 2%)
  [[ $count =~ ^[0-9]+$ ]] || fail "$1: no comparison ($count)"
  echo "$1: $count pixels differ with compositing off"
  [ "$count" -le 100 ] || fail "$1 is drawn differently with compositing off: $count pixels"
}
same_screen "$choice"
same_screen word-grid

# The error dialog's backdrop blurs the whole screen behind the card, and only the compositor
# draws it: without compositing the screen shows sharp under the dimming. So the heading, which
# lies under the backdrop beside the card, must come apart clearly between the runs: its letters
# and their edges, over 2 000 of its some 11 000 pixels by more than 5 % (about 4 300 do; none
# where the second run keeps compositing). The card, drawn above the backdrop, must match but for
# 100 pixels by more than 10 %: behind its 80 % red, the screen shows through blurred in one run
# and sharp in the other, a few per cent apart, while its text or place drawn otherwise is far
# more.
box() {  # field of the error-dialog step, log -> crop geometry
  grep -m1 '"step":"error-dialog"' "$2" |
    sed -nE "s/.*\"$1\":\{\"x\":([0-9]+),\"y\":([0-9]+),\"width\":([0-9]+),\"height\":([0-9]+)\}.*/\3x\4+\1+\2/p"
}
heading=$(box heading "$work/stdout.txt") card=$(box card "$work/stdout.txt")
[ -n "$heading" ] && [ -n "$card" ] || fail "error-dialog: no boxes of the heading and the card"
moved="$(box heading "$log") $(box card "$log")"
[ "$moved" = "$heading $card" ] ||
  fail "error-dialog: the heading and the card lie at $moved with compositing off, not $heading $card"
blurred=$(differ error-dialog 5% "$heading")
kept=$(differ error-dialog 10% "$card")
[[ "$blurred $kept" =~ ^[0-9]+\ [0-9]+$ ]] || fail "error-dialog: no comparison ($blurred, $kept)"
echo "error-dialog: $blurred pixels of the heading ($heading) and $kept of the card ($card) differ with compositing off"
[ "$blurred" -gt 2000 ] ||
  fail "error-dialog: the backdrop is drawn the same with compositing off ($blurred pixels of the heading differ)"
[ "$kept" -le 100 ] || fail "error-dialog: the card is drawn differently with compositing off: $kept pixels"
echo "PASS"
