#!/usr/bin/env bash
# The program's main job: sets up and builds, then runs Corvane.exe under Wine with the
# stand-in tunnel program beside it, on your display (or on Xvfb when there is none), until
# you pick Exit in its tray menu.
set -euo pipefail
. "$(dirname "$0")/common.sh"
corvane_setup_and_build
corvane_wine_session "$build/wineprefix-main"

# Corvane.exe starts the Vantor.exe of its own folder, so both go into one folder.
app="$build/app"
mkdir -p "$app"
cp -f "$build/Corvane.exe" "$app/Corvane.exe"
cp -f "$build/peers/vantor/Vantor.exe" "$app/Vantor.exe"
# What the stand-in receives is recorded here; an empty scenario keeps it idle and
# disconnected (peers/vantor/README.md describes the scenario lines).
export VANTOR_RECORD="$(winepath -w "$app/vantor-record.txt" 2>/dev/null </dev/null)"
if [ -n "${VANTOR_SCENARIO_FILE:-}" ]; then
  export VANTOR_SCENARIO="$(winepath -w "$VANTOR_SCENARIO_FILE" 2>/dev/null </dev/null)"
fi

echo "Corvane.exe runs on display $DISPLAY; pick Exit in its tray menu to end it."
echo "Log: the prefix's ProgramData\\Ferrowyn\\Ferrowyn Corvane\\log.txt; requests: $app/vantor-record.txt"
cd "$app"
status=0
wine "$app/Corvane.exe" >"$build/run-main.log" 2>&1 </dev/null || status=$?
echo "Corvane.exe ended (exit code $status)."
exit $status
