#!/usr/bin/env bash
# The main job: run a leaking Windows program under the launcher with the
# checker and print its report. Until the checker and the launcher exist,
# this shows the most end-to-end thing the project has, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The leak checker is not built yet. What exists end to end today:"
echo "a DLL built with the project's link settings, loaded under Wine by a test program."
echo
tools/winerun build/windows/tests/foundation/foundation_loader.exe
