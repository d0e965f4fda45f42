#!/usr/bin/env bash
# The released program itself, as the build writes it, under Xvfb: its window must draw the splash
# screen from the front end that it embeds, not a blank page. The splash screen is near black with
# the title across the middle in green to blue; a window that lacks its script or style sheet stays
# one flat colour (white, or unstyled black text on white). From its first appearance to the
# splash screen no frame of the window may be light: the toolkit's grey or WebKit's white page
# flashing before the dark splash screen.
# Usage: release_window_test.sh <quorvelane> <screenshot dir> <x_light_watch>
set -euo pipefail
program=$1 out_dir=$2 light_watch=$3
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime QV_IDENTIFIER=qv-e2e-release-$$ QV_DATA_DIR=$work/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$out_dir"
log=$work/stdout.txt
pid="" watch_pid=""
cleanup() {
  for p in $pid $watch_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { { echo "FAIL: $*"; echo "--- program output"; cat "$log"; } >&2; exit 1; }
source "$(dirname "$0")/x_window.sh"

cd "$work"
# The watch waits for the window, so it sees the window's very first frames.
"$light_watch" Quorvelane 90 >"$work/light.txt" 2>&1 &
watch_pid=$!
"$program" >"$log" 2>&1 &
pid=$!
window=$(wait_window Quorvelane 90) || fail "the window was not shown"
geometry=$(crop_geometry "$window")
[ "${geometry%%+*}" = "800x600" ] || fail "window is $geometry"
shot=$out_dir/e2e-release-splash.png
# Spread over the window, the brightest of a corner's channels, and the share of the middle band's
# pixels that are green to blue (green or blue clearly above red): about 8 % under the splash
# screen's title, 2 % on the key choice that follows it.
format='%[fx:standard_deviation] %[fx:max(p{8,8}.r,max(p{8,8}.g,p{8,8}.b))]\n'
# The splash screen shows for 5 s once the page has loaded, which a minute leaves ample time for.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  import -window root "$work/screen.png"
  measure=$(convert "$work/screen.png" -crop "$geometry" +repage -write "$work/window.png" \
            -format "$format" -write info: -crop 800x160+0+160 +repage \
            -fx 'max(g,b) - r > 0.25 ? 1 : 0' -format '%[fx:mean]\n' info: | tr '\n' ' ')
  if awk -v m="$measure" 'BEGIN{split(m, v, " "); exit !(v[1] > 0.02 && v[2] < 0.1 && v[3] > 0.04)}'; then
    cp "$work/window.png" "$shot"
    echo "the release program drew its splash screen (spread, corner, share of title colours: $measure)"
    kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    watch_pid=""
    # Seconds since the window appeared, and the share of its pixels that are light.
    frames=$(awk 'NF == 2' "$work/light.txt" | wc -l)
    [ "$frames" -gt 0 ] || fail "the light watch saw no frame of the window: $(cat "$work/light.txt")"
    light=$(awk '$2 > 0.5 { n++; if (!first) first = $1 " s (" $2 ")"; last = $1 " s" }
                 END { if (n) print n " frames, from " first " to " last }' "$work/light.txt")
    [ -z "$light" ] || fail "the window was light before the splash screen in $light, of $frames frames"
    echo "none of the window's $frames frames before the splash screen was light"
    exit 0
  fi
  sleep 0.2
done
cp "$work/window.png" "$shot"
fail "the window shows no splash screen in $shot (spread, corner, share of title colours: $measure)"
