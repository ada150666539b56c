# Sourced after common.sh: the folder the main job runs from, as scripts/run-main.sh and its
# end-to-end test use it.
# Usage: corvane_main_build  (configures, then builds what the main job runs)
#        corvane_main_app FOLDER  (exports VANTOR_SCENARIO, VANTOR_RECORD and TASKWELL_STATE
#        for Wine programs; WINEPREFIX set)

# The program and the stand-ins it runs or loads; the test command builds the rest.
CORVANE_MAIN_TARGETS=(Corvane vantor_standin qmsvc_standin adapter_probe taskwell_standin gmtoken_standin)

corvane_main_build() {
  mkdir -p "$build"
  cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw64-posix.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target "${CORVANE_MAIN_TARGETS[@]}"
}

# The product version of the resources' version block ("1, 4, 9, 1260" as 1.4.9.1260).
corvane_product_version() {
  sed -n 's/^ *PRODUCTVERSION *\([0-9][0-9, ]*\).*/\1/p' "$here/res/corvane.rc" | head -n 1 | tr -d ' ' | tr ',' '.'
}

corvane_main_app() {
  local app=$1
  mkdir -p "$app"
  # Corvane.exe starts the Vantor.exe of its own folder and loads the task and GM token
  # libraries from there, so all of them go into one folder, as on an installed machine.
  cp -f "$build/Corvane.exe" "$app/Corvane.exe"
  cp -f "$build/peers/vantor/Vantor.exe" "$app/Vantor.exe"
  cp -f "$build/peers/taskwell/Taskwell.dll" "$app/Taskwell.dll"
  cp -f "$build/peers/gmtoken/IDGM_USBToken.dll" "$app/IDGM_USBToken.dll"
  # Wine draws the caption buttons of every window with Marlett (package fonts-wine). This
  # Wine does not read the fonts of its own data folder, so the font goes where Windows
  # keeps its fonts.
  local fonts="$WINEPREFIX/drive_c/windows/Fonts" marlett=/usr/share/wine/fonts/marlett.ttf
  if [ -f "$marlett" ] && [ ! -e "$fonts/marlett.ttf" ]; then
    mkdir -p "$fonts"
    ln -sf "$marlett" "$fonts/marlett.ttf" 2>/dev/null || cp -f "$marlett" "$fonts/marlett.ttf"
  fi
  # What the installer writes: the product version (shown by About, logged at start).
  corvane_wine_reg 'HKLM\Software\Ferrowyn\Ferrowyn Corvane' /v ProductVer /t REG_SZ /d "$(corvane_product_version)"
  # The stand-in tunnel program plays a tunnel that accepts every login, unless the user gives
  # a scenario of his own (peers/vantor/README.md describes the lines).
  cp -f "${VANTOR_SCENARIO_FILE:-$here/peers/vantor/main-job.scenario}" "$app/vantor-scenario.txt"
  rm -f "$app/vantor-record.txt"
  corvane_main_connection
  export VANTOR_SCENARIO VANTOR_RECORD TASKWELL_STATE
  VANTOR_SCENARIO="$(winepath -w "$app/vantor-scenario.txt" 2>/dev/null </dev/null)"
  VANTOR_RECORD="$(winepath -w "$app/vantor-record.txt" 2>/dev/null </dev/null)"
  # The stand-in task library keeps the run-at-logon task as this file.
  TASKWELL_STATE="$(winepath -w "$app/logon-task.txt" 2>/dev/null </dev/null)"
}

# A user of a fresh prefix finds one saved connection, to the stand-in on this machine, made
# current; an existing configuration is left as it is.
corvane_main_connection() {
  local folder="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/Ferrowyn/Ferrowyn Corvane"
  [ -e "$folder/CorvaneConfig.xml" ] && return 0
  mkdir -p "$folder"
  printf '%s\n' \
    '<?xml version="1.0" encoding="utf-8"?>' \
    '<CORVANECONFIG>' \
    '	<CONFIGVERS>1.0</CONFIGVERS>' \
    '	<LOGININFO>' \
    '		<USERINFO>' \
    '			<USER>' \
    '				<ALIASID>Stand-in tunnel</ALIASID>' \
    '				<NAME>demo</NAME>' \
    '				<HOST>127.0.0.1</HOST>' \
    '				<PORT>443</PORT>' \
    '				<PASSWORD></PASSWORD>' \
    '				<REMPASSWORD>0</REMPASSWORD>' \
    '				<USBKEY></USBKEY>' \
    '				<REMPINWORD>0</REMPINWORD>' \
    '				<LOGINMODE>0</LOGINMODE>' \
    '				<ISCURRENT>1</ISCURRENT>' \
    '				<PROXDETECT>0</PROXDETECT>' \
    '				<FORGOTPASSWORDURL></FORGOTPASSWORDURL>' \
    '			</USER>' \
    '		</USERINFO>' \
    '		<CURRENTUSER>Stand-in tunnel</CURRENTUSER>' \
    '		<AUTOLOGIN>0</AUTOLOGIN>' \
    '		<RECONNECT>1</RECONNECT>' \
    '	</LOGININFO>' \
    '</CORVANECONFIG>' >"$folder/CorvaneConfig.xml"
}
