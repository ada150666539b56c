# Sourced after common.sh: the folder the main job runs from, as scripts/run-main.sh and its
# end-to-end test use it.
# Usage: corvane_main_app FOLDER  (exports VANTOR_SCENARIO and VANTOR_RECORD for Wine programs;
# WINEPREFIX set)

corvane_main_app() {
  local app=$1
  mkdir -p "$app"
  # Corvane.exe starts the Vantor.exe of its own folder, so both go into one folder.
  cp -f "$build/Corvane.exe" "$app/Corvane.exe"
  cp -f "$build/peers/vantor/Vantor.exe" "$app/Vantor.exe"
  # The stand-in tunnel program plays a tunnel that accepts every login, unless the user gives
  # a scenario of his own (peers/vantor/README.md describes the lines).
  cp -f "${VANTOR_SCENARIO_FILE:-$here/peers/vantor/main-job.scenario}" "$app/vantor-scenario.txt"
  rm -f "$app/vantor-record.txt"
  corvane_main_connection
  export VANTOR_SCENARIO VANTOR_RECORD
  VANTOR_SCENARIO="$(winepath -w "$app/vantor-scenario.txt" 2>/dev/null </dev/null)"
  VANTOR_RECORD="$(winepath -w "$app/vantor-record.txt" 2>/dev/null </dev/null)"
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
