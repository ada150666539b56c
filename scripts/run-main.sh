#!/usr/bin/env bash
# The program's main job: sets up, builds the program and the stand-ins it runs, then runs
# Corvane.exe under Wine with the stand-in tunnel program beside it, on your display (or on
# Xvfb when there is none), until you pick Exit in its tray menu.
set -euo pipefail
. "$(dirname "$0")/common.sh"
. "$here/scripts/main-job.sh"
bash "$here/scripts/setup.sh"
corvane_main_build
corvane_wine_session "$build/wineprefix-main"
app="$build/app"
corvane_main_app "$app"

echo "Corvane.exe runs on display $DISPLAY; pick Exit in its tray menu to end it."
echo "Log: the prefix's ProgramData\\Ferrowyn\\Ferrowyn Corvane\\log.txt; requests: $app/vantor-record.txt"
cd "$app"
status=0
wine "$app/Corvane.exe" >"$build/run-main.log" 2>&1 </dev/null || status=$?
echo "Corvane.exe ended (exit code $status)."
exit $status
