#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest. Wine's helper processes inherit and keep
# open whatever pipe the program's output goes to, so the output goes to a file first.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
