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

# The leak report of a program that leaks on purpose (tests/apps/app_leaks.cpp):
# once as text, printed here, once as XML (the default), whose path is shown.
echo
echo "Running tests/apps/app_leaks.cpp (leaks.exe) under the checker; it leaks 3 x 48,"
echo "200 (holding a pointer to 72), 33, 44, 5000 and 16+16+40 bytes, keeps 111 (+64)"
echo "in a global, and its library leakmod.dll leaks 55, 66 and 77 bytes."
for mode in text xml; do
  dir=$out/leaks-$mode
  mkdir -p "$dir"
  knobs=()
  [ "$mode" = text ] && knobs=(-no-xml)
  set +e
  tools/winerun "$b/bin/zov.exe" -t "$(win "$b/bin/hnx.dll")" -result-dir "$(win "$dir")" \
    "${knobs[@]}" -- "$(win "$b/tests/apps/leaks.exe")" > /dev/null
  status=$?
  set -e
  echo "leaks.exe ($mode report): exit status $status"
done
echo
for f in "$out"/leaks-text/leaks_*.qrd; do
  [ -e "$f" ] || { echo "no text report was written"; exit 1; }
  echo "== text report $f"
  tr -d '\r' < "$f"
done
echo
for f in "$out"/leaks-xml/leaks_*.vsk; do
  [ -e "$f" ] || { echo "no XML report was written"; exit 1; }
  echo "XML report of the second run (the default format): $f"
done
for f in "$out"/leaks-xml/qr_*.log; do
  [ -e "$f" ] && echo "its status file: $f"
done
