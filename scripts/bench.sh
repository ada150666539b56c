#!/usr/bin/env bash
# Runs the benchmarks under Wine: the GM crypto code against libcrypto's SM3 and SM2, then
# the front end's command pipe, configuration load and connection add against their floors.
# Arguments: seconds per sample and samples per side of the crypto one (defaults 0.2 and 5);
# CORVANE_BENCH_SAMPLES sets the front end's samples per side (default 7).
set -euo pipefail
. "$(dirname "$0")/common.sh"
corvane_setup_and_build
corvane_wine_session "$build/wineprefix-bench" xvfb
out="$build/bench.txt"
wine "$build/bench/crypto/gm_crypto_bench.exe" "$@" >"$out" 2>&1
cat "$out"
out="$build/bench-frontend.txt"
wine "$build/bench/frontend/frontend_bench.exe" ${CORVANE_BENCH_SAMPLES:-7} >"$out" 2>&1
cat "$out"
