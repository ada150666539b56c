#!/usr/bin/env bash
# Runs the main job's own preparation (scripts/main-job.sh and the prefix preparation of
# scripts/wine-env.sh) on a prefix of its own with its own wineserver, on the display of the
# test run, then drives it with main_job_test.exe.
# Usage: main_job_e2e.sh BUILD_FOLDER TEST_EXE
set -euo pipefail
export CORVANE_BUILD=$1
test_exe=$2
. "$(dirname "$0")/../../scripts/common.sh"
. "$here/scripts/main-job.sh"
work="$build/main-job-test"
mkdir -p "$work"
corvane_wine_session "$work/wineprefix"
corvane_main_app "$work/app"
export MAINJOB_APP
MAINJOB_APP="$(winepath -w "$work/app" 2>/dev/null </dev/null)"
status=0
timeout 150 wine "$test_exe" >"$work/test-output.txt" 2>&1 </dev/null || status=$?
cat "$work/test-output.txt"
exit $status
