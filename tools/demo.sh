#!/usr/bin/env bash
# The main job: run a Windows test program under the launcher with the leak
# checker (hnx.dll) and show what the checker wrote: its XML status file.
# HNX_DEMO_BUILD names the build folder (default build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
b=${HNX_DEMO_BUILD:-build/windows}
win() { echo "Z:$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\\'; }
out=$b/demo-out
rm -rf "$out"
mkdir -p "$out"

echo "Running tests/apps/app_spine.cpp (spine.exe) under zov.exe -t hnx.dll;"
echo "the program loads and frees a library, then returns 7."
echo
set +e
tools/winerun "$b/bin/zov.exe" -t "$(win "$b/bin/hnx.dll")" -result-dir "$(win "$out")" -- \
  "$(win "$b/tests/apps/spine.exe")" return
status=$?
set -e
echo "exit status $status (the program's own: 7)"
echo
for f in "$out"/qr_*.log; do
  [ -e "$f" ] || { echo "no status file was written"; exit 1; }
  echo "== status file $(basename "$f")"
  tr -d '\r' < "$f"
done
