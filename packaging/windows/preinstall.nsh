; Added to the installer's main section before the files are copied: a running service is
; stopped, so that its programs can be replaced, and started again afterwards.
StrCpy $PF_WAS_RUNNING "0"
IfFileExists "$INSTDIR\portForward-service.exe" 0 pf_fresh
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop portForward'
  Pop $0
  StrCmp $0 "0" 0 pf_fresh
    StrCpy $PF_WAS_RUNNING "1"
pf_fresh:
