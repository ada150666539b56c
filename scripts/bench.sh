#!/usr/bin/env bash
# Runs the GM crypto benchmark under Wine: ours against libcrypto's SM3 and SM2.
# Arguments: seconds per sample and samples per side (defaults 0.2 and 5).
set -euo pipefail
. "$(dirname "$0")/common.sh"
corvane_setup_and_build
corvane_wine_session "$build/wineprefix-bench" xvfb
out="$build/bench.txt"
wine "$build/bench/crypto/gm_crypto_bench.exe" "$@" >"$out" 2>&1
cat "$out"
