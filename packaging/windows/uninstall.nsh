; Added to the uninstaller before the files are removed: the service is stopped and removed,
; the firewall rule too. The rules and the log stay unless the user asks (in silent mode:
; /PURGE).
SetShellVarContext all
nsExec::ExecToLog '"$INSTDIR\portForward-service.exe" uninstall'
Pop $0
nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=portForward program="$INSTDIR\portForward.exe"'
Pop $0
ClearErrors
${un.GetOptions} $CMDLINE "/PURGE" $0
IfErrors 0 pf_purge
MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "Also delete the rules and the log in $APPDATA\portForward?" /SD IDNO IDNO pf_keep
pf_purge:
  RMDir /r "$APPDATA\portForward"
pf_keep:
