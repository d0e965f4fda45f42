#!/usr/bin/env bash
# The embedding tool takes a front-end folder only whole: one that lacks index.html, or whose
# index.html names a script or style sheet on the site's root that the folder does not hold, fails
# with a line naming what is missing, and leaves the table source it would replace as it was, with
# no partial one beside it.
# Usage: embed_assets_test.sh <qv_embed_assets>
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A folder as the front end's build writes it, less the files that a case leaves out.
make_site() {  # folder, files left out...
  local site=$1
  shift
  mkdir -p "$site/assets"
  printf '%s' '<!DOCTYPE html><html><head><link rel="icon" href="/favicon.ico">' \
    '<link rel="stylesheet" href="/assets/app-X1.css"><script defer src="/assets/app-X1.js?v=1">' \
    '</script><link rel="preconnect" href="https://example.invalid/"></head><body></body></html>' \
    >"$site/index.html"
  echo 'body{}' >"$site/assets/app-X1.css"
  echo 'void 0' >"$site/assets/app-X1.js"
  echo 'icon' >"$site/favicon.ico"
  local name
  for name in "$@"; do rm "$site/$name"; done
}

# case name | files left out | expected exit code | expected line on the error output
while IFS='|' read -r name left_out code message; do
  site=$work/$name
  make_site "$site" $left_out
  output=$work/$name.cpp
  echo stale >"$output"
  [ "$code" -eq 0 ] && rm "$output"
  actual=0
  "$tool" "$site" "$output" kSite >"$work/$name.txt" 2>&1 || actual=$?
  if [ "$actual" -ne "$code" ]; then
    echo "FAIL $name: exit code $actual, not $code: $(cat "$work/$name.txt")"
    failures=$((failures + 1))
  elif [ "$code" -eq 0 ]; then
    grep -q 'const qv::app::AssetTable kSite' "$output" || {
      echo "FAIL $name: no table in the source"
      failures=$((failures + 1))
    }
  else
    message=${message//@/$site}
    grep -qxF "embed_assets: $message" "$work/$name.txt" && [ "$(cat "$output")" = stale ] &&
      [ ! -e "$output.partial" ] || {
      echo "FAIL $name: $(cat "$work/$name.txt"), source now $(head -c 40 "$output")"
      failures=$((failures + 1))
    }
  fi
done <<'CASES'
whole||0|
no-index|index.html|1|"@" holds no index.html
no-script|assets/app-X1.js|1|index.html names /assets/app-X1.js, which "@" does not hold
no-style-sheet|assets/app-X1.css|1|index.html names /assets/app-X1.css, which "@" does not hold
no-icon|favicon.ico|1|index.html names /favicon.ico, which "@" does not hold
empty|index.html assets/app-X1.css assets/app-X1.js favicon.ico|1|"@" holds no index.html
CASES

[ "$failures" -eq 0 ] || exit 1
echo "embedding: every case as expected"
