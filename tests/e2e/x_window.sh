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
