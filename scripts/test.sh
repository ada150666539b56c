#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, prepares one Wine prefix with one
# persistent wineserver and one Xvfb, runs CTest, and stops both at the end, also on failure.
set -euo pipefail
. "$(dirname "$0")/common.sh"
corvane_setup_and_build
. "$here/tests/prefix-fixtures.sh"
corvane_wine_session "$build/wineprefix" xvfb
cd "$build"
# The windows tests run beside each other under one display and one wineserver: a test
# that fails is run once more, and the run fails when it fails again. A caller's own
# --repeat (CTest takes one) replaces this.
repeat=(--repeat until-pass:2)
for arg in "$@"; do [ "$arg" = --repeat ] && repeat=(); done
ctest -j"$(nproc)" --output-on-failure --timeout 300 "${repeat[@]}" "$@"
