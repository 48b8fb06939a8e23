; Added to the installer's main section after the files are in place.
; The rules folder (C:\ProgramData\portForward): the example rule file goes there only when
; there is none, so an upgrade keeps the rules; the programs' folder keeps no rule file.
SetShellVarContext all
CreateDirectory "$APPDATA\portForward"
IfFileExists "$APPDATA\portForward\portForward.conf" pf_rules_kept
  CopyFiles /SILENT "$INSTDIR\portForward.conf" "$APPDATA\portForward\portForward.conf"
pf_rules_kept:
Delete "$INSTDIR\portForward.conf"

; The service: registered (or its registration updated) by the host itself, as without the
; installer. It starts at boot; now only if it ran before the upgrade, since a new rules
; folder holds no rule yet.
nsExec::ExecToLog '"$INSTDIR\portForward-service.exe" install "$APPDATA\portForward"'
Pop $0
StrCmp $0 "0" pf_registered
  MessageBox MB_OK|MB_ICONEXCLAMATION "The service portForward could not be registered (status $0)." /SD IDOK
pf_registered:
StrCmp $PF_WAS_RUNNING "1" 0 pf_not_restarted
  nsExec::ExecToLog '"$SYSDIR\net.exe" start portForward'
  Pop $0
pf_not_restarted:

; The firewall: one rule for the program, so that every listen port it is given is covered.
; Offered in the dialogue; in silent mode added only with /FIREWALL=yes.
${GetOptions} $CMDLINE "/FIREWALL=" $0
StrCmp $0 "yes" pf_firewall
IfSilent pf_no_firewall
MessageBox MB_YESNO|MB_ICONQUESTION "Allow incoming TCP connections to portForward.exe through Windows Defender Firewall?$\n$\nNeeded for rules that listen on an address other than 127.0.0.1. Without it, such connections are blocked without a prompt, because the service runs without a desktop." IDNO pf_no_firewall
pf_firewall:
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=portForward program="$INSTDIR\portForward.exe"'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name=portForward dir=in action=allow protocol=TCP program="$INSTDIR\portForward.exe" enable=yes'
  Pop $0
pf_no_firewall:
