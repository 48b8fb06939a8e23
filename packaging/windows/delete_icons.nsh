Delete "$SMPROGRAMS\$MUI_TEMP\Edit the rules.lnk"
Delete "$SMPROGRAMS\$MUI_TEMP\Open the log.lnk"
Delete "$SMPROGRAMS\$MUI_TEMP\Check the rules.lnk"
Delete "$SMPROGRAMS\$MUI_TEMP\README.lnk"
