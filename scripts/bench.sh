#!/usr/bin/env bash
# Runs the GM crypto benchmark under Wine: ours against libcrypto's SM3 and SM2.
# Arguments: seconds per sample and samples per side (defaults 0.2 and 5).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD:-$here/build}
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
. "$here/scripts/wine-env.sh"
trap corvane_wine_down EXIT
corvane_wine_up "$build/wineprefix-bench" xvfb
out="$build/bench.txt"
wine "$build/bench/crypto/gm_crypto_bench.exe" "$@" >"$out" 2>&1
cat "$out"
