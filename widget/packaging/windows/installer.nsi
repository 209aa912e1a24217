; Per-user installer of Vormel Perlane: no administrator rights, the program
; folder under the user's local programs folder, a Start-menu shortcut and an
; uninstaller registered for the user. The uninstaller also removes the start
; at logon value; it leaves the user's settings, store and logos.
;
; The widget holds a named mutex while it runs. Both the installer and the
; uninstaller look for it first: interactively they ask the user to quit the
; widget (retry, cancel); silently they end with exit code 3, having changed
; nothing. An update moves the earlier program folder aside whole, then writes
; the new one: a file that cannot be written aborts it with exit code 2 and
; the earlier folder comes back, never a mix of both versions.
; Defines given by make-package.sh: VERSION, SOURCE, FILELIST, ICON, OUTFILE.

; A 64-bit installer for a 64-bit program (and for Wine without its 32-bit part).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Vormel Perlane"
!define PUBLISHER "Quorvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VormelPerlane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Named by the program (shell/main.cpp) while it runs.
!define RUNNING_MUTEX "Local\VormelPerlaneRunning"
!define EXIT_WIDGET_RUNS 3
!define EXIT_NOT_WRITTEN 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

; Extracting a file that cannot be written offers retry or cancel, never skip;
; silently it cancels.
AllowSkipFiles off

; WidgetRuns check (installer) and un.WidgetRuns check (uninstaller): returns
; once the widget does not run, else quits (asking first when interactive).
!macro DEFINE_WIDGET_CHECK PREFIX
Function ${PREFIX}WaitUntilWidgetQuits
  check:
    ; SYNCHRONIZE access is enough to see whether the mutex exists.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent refuse
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Vormel Perlane est ouvert. Quittez-le (clic droit sur son icône près de l'horloge, \
puis « Quitter »), puis cliquez sur Réessayer." IDRETRY check
  refuse:
    SetErrorLevel ${EXIT_WIDGET_RUNS}
    Quit
  done:
FunctionEnd
!macroend
!insertmacro DEFINE_WIDGET_CHECK ""
!insertmacro DEFINE_WIDGET_CHECK "un."

Function .onInit
  Call WaitUntilWidgetQuits
FunctionEnd

Function un.onInit
  Call un.WaitUntilWidgetQuits
FunctionEnd

; The new files could not all be written: none of them stays, the earlier
; program folder comes back.
Function .onInstFailed
  RMDir /r "$INSTDIR"
  Rename "$INSTDIR.previous" "$INSTDIR"
  SetErrorLevel ${EXIT_NOT_WRITTEN}
FunctionEnd

Function .onInstSuccess
  RMDir /r "$INSTDIR.previous"
FunctionEnd

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  ; A folder whose files are in use cannot be moved: nothing is changed then.
  IfFileExists "$INSTDIR\*.*" 0 write
    RMDir /r "$INSTDIR.previous"
    ClearErrors
    Rename "$INSTDIR" "$INSTDIR.previous"
    IfErrors 0 write
      SetErrorLevel ${EXIT_NOT_WRITTEN}
      MessageBox MB_OK|MB_ICONSTOP "Le dossier $INSTDIR est utilisé par un autre programme : \
la mise à jour n'a rien changé." /SD IDOK
      Quit
  write:
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}\*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\VormelPerlane.exe" "" \
    "$INSTDIR\VormelPerlane.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\VormelPerlane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "VormelPerlane"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !include "${FILELIST}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
