#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, prepares one Wine prefix with one
# persistent wineserver and one Xvfb, runs CTest, and stops both at the end, also on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD:-$here/build}
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
. "$here/scripts/wine-env.sh"
. "$here/tests/prefix-fixtures.sh"
trap corvane_wine_down EXIT
corvane_wine_up "$build/wineprefix" xvfb
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 300 "$@"
