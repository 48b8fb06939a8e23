; Start-menu entries beside the uninstaller's. Saving the rules needs an administrator, so
; Notepad is started elevated for them.
CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Edit the rules.lnk" "$SYSDIR\WindowsPowerShell\v1.0\powershell.exe" "-NoProfile -WindowStyle Hidden -Command $\"Start-Process notepad.exe -Verb RunAs -ArgumentList '$APPDATA\portForward\portForward.conf'$\"" "$WINDIR\notepad.exe"
CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Open the log.lnk" "$WINDIR\notepad.exe" "$\"$APPDATA\portForward\portForward.log$\""
CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Check the rules.lnk" "$SYSDIR\cmd.exe" "/k cd /d $\"$APPDATA\portForward$\" && $\"$INSTDIR\portForward-check.exe$\""
CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\README.lnk" "$INSTDIR\README.txt"
