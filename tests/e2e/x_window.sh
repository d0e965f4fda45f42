# Sourced by the end-to-end scripts. The page can report its first steps before the X server
# shows the window under its name (GTK maps and names it from its loop, and a loaded machine
# delays both), so the window is waited for by its own name rather than assumed.

# Prints xwininfo's description of the window named $1 once it exists; fails after $2 seconds.
wait_window() {  # name, seconds
  local info
  for _ in $(seq $(( $2 * 10 ))); do
    if info=$(xwininfo -name "$1" 2>/dev/null) && grep -q 'Map State: IsViewable' <<<"$info"; then
      printf '%s\n' "$info"
      return 0
    fi
    sleep 0.1
  done
  echo "no viewable window named \"$1\" within $2 s" >&2
  return 1
}

# The window's size and place on the screen, from xwininfo's description $1, as ImageMagick's
# crop geometry (800x600+112+84).
crop_geometry() {  # description
  awk '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} /Width:/{w=$2}
       /Height:/{h=$2} END{print w "x" h "+" x "+" y}' <<<"$1"
}
