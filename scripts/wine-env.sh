# Sourced by the run and test scripts: one Wine prefix and one persistent wineserver per
# run, an X display (the user's, or Xvfb when there is none), and a prefix prepared the
# way a Windows machine would look to the program.
# Usage: corvane_wine_up PREFIX [xvfb]  /  corvane_wine_down
. "$(dirname "${BASH_SOURCE[0]}")/adapter-standin.sh"
export WINEDEBUG=-all
export WINEARCH=win64
_corvane_xvfb_pid=""

corvane_wine_up() {
  export WINEPREFIX=$1
  if [ -z "${DISPLAY:-}" ] || [ "${2:-}" = xvfb ]; then
    local n=$((100 + RANDOM % 800))
    while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"${WINEPREFIX%/*}/xvfb.log" 2>&1 &
    _corvane_xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
  fi
  local fresh=0
  [ -f "$WINEPREFIX/system.reg" ] || fresh=1
  mkdir -p "$WINEPREFIX"
  wineserver -p
  if [ $fresh = 1 ]; then
    # No Mono or Gecko installers: they would ask on the display.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$WINEPREFIX/../wineboot.log" 2>&1
    # Right after the first boot the service manager refuses new service programs;
    # a new session of the same prefix does not.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p
  fi
  corvane_wine_prepare
}

corvane_wine_reg() { wine reg add "$@" /f >/dev/null 2>&1 </dev/null; }

corvane_wine_prepare() {
  # Hidden windows cost two seconds each while the window manager manages them.
  corvane_wine_reg 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N
  corvane_wine_reg 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
  corvane_wine_reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1
  corvane_wine_reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d 'false'
  # A fresh prefix has the WMI service stopped; on Windows it runs.
  corvane_wine_start_service winmgmt
  corvane_adapter_standin
  # Further fixtures of the tests (tests/prefix-fixtures.sh).
  local hook
  for hook in "${CORVANE_PREFIX_HOOKS[@]:-}"; do [ -n "$hook" ] && "$hook"; done
  return 0
}

# Starts a service and waits, up to the seconds given (90 when none are), until the service
# manager reports it running: on a loaded machine a fresh prefix's service manager can take
# many seconds to take the first start.
# Usage: corvane_wine_start_service NAME [SECONDS]
corvane_wine_start_service() {
  local q="$WINEPREFIX/../sc-query.txt" deadline=$((SECONDS + ${2:-90}))
  while :; do
    wine sc start "$1" >/dev/null 2>&1 </dev/null || true
    wine sc query "$1" >"$q" 2>&1 </dev/null || true
    grep -q 'RUNNING' "$q" && return 0
    [ $SECONDS -ge $deadline ] && break
    sleep 1
  done
  echo "service $1 did not start; the service manager said:" >&2
  cat "$q" >&2
  return 1
}

corvane_wine_down() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "$_corvane_xvfb_pid" ]; then kill "$_corvane_xvfb_pid" 2>/dev/null || true; fi
}
