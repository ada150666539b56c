# Sourced by wine-env.sh: the virtual adapter as the program finds it on an installed machine,
# played by stand-ins (runs with WINEPREFIX set and $build the build folder):
# - the "qmsvc" stand-in service registered and running;
# - the network class key record of the virtual adapter: component id "qmsvc" and the
#   instance GUID of a real adapter of the prefix (read by adapter_probe.exe).
CORVANE_NET_CLASS_KEY='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
CORVANE_QMSVC_RECORD="$CORVANE_NET_CLASS_KEY\\0010"

corvane_adapter_standin() {
  local svc="$build/peers/qmsvc/qmsvc.exe" probe="$build/peers/qmsvc/adapter_probe.exe"
  local work="${WINEPREFIX%/*}"
  local out="$work/adapter-standin.txt"
  if [ -f "$svc" ]; then
    local bin
    bin=$(winepath -w "$svc" 2>/dev/null </dev/null)
    if ! wine sc query qmsvc >"$out" 2>&1 </dev/null || ! grep -q qmsvc "$out"; then
      wine sc create qmsvc binPath= "$bin" type= own start= demand DisplayName= qmsvc >"$out" 2>&1 </dev/null || true
    else
      wine sc config qmsvc binPath= "$bin" >"$out" 2>&1 </dev/null || true
    fi
    if ! corvane_wine_start_service qmsvc 8 2>/dev/null; then
      # A session fresh from wineboot does not start new service programs (services.exe
      # answers 1053 at once); a new session does.
      wineserver -k >/dev/null 2>&1 </dev/null || true
      wineserver -w >/dev/null 2>&1 </dev/null || true
      wineserver -p
      corvane_wine_start_service winmgmt || true
      corvane_wine_start_service qmsvc || true
    fi
  else
    echo "adapter stand-in: $svc not built, qmsvc not registered" >&2
  fi
  if [ -f "$probe" ]; then
    local list="$work/prefix-adapters.txt" guid
    rm -f "$list"
    wine "$probe" "$(winepath -w "$list" 2>/dev/null </dev/null)" >"$out" 2>&1 </dev/null || true
    guid=$(head -n 1 "$list" 2>/dev/null | tr -d '\r\n')
    if [ -n "$guid" ]; then
      corvane_wine_reg "$CORVANE_QMSVC_RECORD" /v ComponentId /t REG_SZ /d qmsvc
      corvane_wine_reg "$CORVANE_QMSVC_RECORD" /v NetCfgInstanceId /t REG_SZ /d "$guid"
      corvane_wine_reg "$CORVANE_QMSVC_RECORD" /v DriverDesc /t REG_SZ /d 'Corvane virtual adapter (stand-in)'
    else
      echo "adapter stand-in: no adapter found in the prefix" >&2
    fi
  fi
  return 0
}
