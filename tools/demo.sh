#!/usr/bin/env bash
# The main job: run a leaking Windows program under the launcher with the
# checker and print its report. Until the checker and the launcher exist,
# this shows the most end-to-end thing the project has, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The leak checker is not built yet. What exists end to end today:"
echo "the launcher starts a test program with the VM and a small tool built on the"
echo "client library, which counts the program's malloc calls through a probed replacement."
echo
b=build/windows
win() { echo "Z:${PWD}/$1" | tr / '\\'; }
set +e
tools/winerun "$b/bin/zov.exe" -t "$(win "$b/tests/platform_vm/platform_e2e_tool.dll")" -- \
  "$(win "$b/tests/platform_vm/platform_test_app.exe")" 25 7 "with space"
echo "exit status $? (the program's own: 7); the program makes 25 malloc calls in main,"
echo "its start-up code a few more before main."
