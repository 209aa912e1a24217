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
; the earlier folder comes back, never a mix of both versions. Only a folder
; that holds our own installation (our uninstaller, and our InstallLocation
; value naming it) is ever moved aside or removed; a chosen folder that holds
; other files is refused (exit code 4), and the files in it stay untouched.
; The earlier folder is removed only once the new one is complete; a rollback
; that cannot finish keeps it as "<folder>.previous" and says so (exit code
; 5); the next run puts it back first.
; Defines given by make-package.sh: VERSION, SOURCE, FILELIST, ICON, OUTFILE,
; and SIGN (a command that signs a file in place) for a signed build.

; A 64-bit installer for a 64-bit program (and for Wine without its 32-bit part).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Vormel Perlane"
!define PUBLISHER "Quorvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VormelPerlane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Named by the program (shell/main.cpp) while it runs.
!define RUNNING_MUTEX "Local\VormelPerlaneRunning"
!define EXIT_NOT_WRITTEN 2
!define EXIT_WIDGET_RUNS 3
!define EXIT_FOLDER_NOT_OURS 4
!define EXIT_ROLLBACK_INCOMPLETE 5

!ifdef SIGN
  !finalize '"${SIGN}" "%1"'
  !uninstfinalize '"${SIGN}" "%1"'
!endif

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

; An update started by the widget itself (/UPDATE): the widget ends right
; after starting it, so the installer waits for it to go; then it writes its
; exit code to the widget's update folder (read by the widget's next start)
; and, with /RELAUNCH, starts the widget again, hidden in the notification
; area as at logon, unless it still runs or the update left no whole folder.
!define UPDATE_FOLDER "$LOCALAPPDATA\VormelPerlane\updates"
Var UpdateMode
Var Relaunch

Function Finish
  GetErrorLevel $0
  ${If} $UpdateMode == 1
    SetShellVarContext current
    CreateDirectory "${UPDATE_FOLDER}"
    FileOpen $1 "${UPDATE_FOLDER}\install-result.txt" w
    FileWrite $1 "$0"
    FileClose $1
  ${EndIf}
  ${If} $Relaunch == 1
  ${AndIf} $0 != ${EXIT_WIDGET_RUNS}
  ${AndIf} $0 != ${EXIT_ROLLBACK_INCOMPLETE}
    Exec '"$INSTDIR\VormelPerlane.exe" startup'
  ${EndIf}
FunctionEnd

; Whether the widget runs: 1 or 0 in $0.
!macro DEFINE_WIDGET_RUNS PREFIX
Function ${PREFIX}WidgetRuns
  ; SYNCHRONIZE access is enough to see whether the mutex exists.
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r1'
  StrCpy $0 0
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_WIDGET_RUNS ""
!insertmacro DEFINE_WIDGET_RUNS "un."

; WaitUntilWidgetQuits (installer) and un.WaitUntilWidgetQuits (uninstaller):
; returns once the widget does not run, else quits (asking first when
; interactive).
!macro DEFINE_WIDGET_CHECK PREFIX
Function ${PREFIX}WaitUntilWidgetQuits
  ${Do}
    Call ${PREFIX}WidgetRuns
    ${If} $0 == 0
      Return
    ${EndIf}
    ${If} ${Silent}
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Vormel Perlane est ouvert. Quittez-le (clic droit sur son icône près de l'horloge, \
puis « Quitter »), puis cliquez sur Réessayer." IDRETRY +2
    ${Break}
  ${Loop}
  SetErrorLevel ${EXIT_WIDGET_RUNS}
  !if "${PREFIX}" == ""
    Call Finish
  !endif
  Quit
FunctionEnd
!macroend
!insertmacro DEFINE_WIDGET_CHECK ""
!insertmacro DEFINE_WIDGET_CHECK "un."

; The widget that started an update ends within moments; a minute at most.
Function WaitForWidgetToEnd
  ${For} $2 1 600
    Call WidgetRuns
    ${If} $0 == 0
      Return
    ${EndIf}
    Sleep 100
  ${Next}
FunctionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
    ClearErrors
    ${GetOptions} $R0 "/RELAUNCH" $R1
    ${IfNot} ${Errors}
      StrCpy $Relaunch 1
    ${EndIf}
    Call WaitForWidgetToEnd
  ${EndIf}
  Call WaitUntilWidgetQuits
FunctionEnd

Function un.onInit
  ; A copy started by an uninstaller that ran in place: it removes that
  ; uninstaller's file and the emptied folder once it has ended.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/cleanup" $R1
  ${IfNot} ${Errors}
    Call un.RemoveInPlaceUninstaller
    Quit
  ${EndIf}
  Call un.WaitUntilWidgetQuits
FunctionEnd

Function un.RemoveInPlaceUninstaller
  StrCpy $0 0
  ${Do}
    Delete "$INSTDIR\Uninstall.exe"
    ${IfNot} ${FileExists} "$INSTDIR\Uninstall.exe"
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $0 $0 + 1
  ${LoopUntil} $0 >= 600
  RMDir "$INSTDIR"
FunctionEnd

; Set once this run has moved an earlier installation aside.
Var MovedAside

; Whether folder $0 holds our own installation: our uninstaller in it, and
; our uninstall entry naming the install folder. Leaves 1 or 0 in $1.
Function IsOurInstallation
  StrCpy $1 0
  ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ; StrCmp ignores case, as Windows paths do.
  ${If} ${FileExists} "$0\Uninstall.exe"
  ${AndIf} $2 == $INSTDIR
    StrCpy $1 1
  ${EndIf}
FunctionEnd

; Whether folder $0 holds anything. Leaves 1 or 0 in $1.
Function HoldsFiles
  StrCpy $1 0
  FindFirst $2 $3 "$0\*.*"
  ${DoWhile} $3 != ""
    ${If} $3 != "."
    ${AndIf} $3 != ".."
      StrCpy $1 1
      ${Break}
    ${EndIf}
    FindNext $2 $3
  ${Loop}
  FindClose $2
FunctionEnd

; A folder that holds someone else's files is never written into: leaves an
; error message in $R0, or "" for a folder that may be used.
Function CheckChosenFolder
  StrCpy $R0 ""
  StrCpy $0 "$INSTDIR"
  Call IsOurInstallation
  ${If} $1 == 0
    Call HoldsFiles
    ; A partial folder beside our earlier installation left aside is ours too.
    StrCpy $0 "$INSTDIR.previous"
    ${If} $1 == 1
      Call IsOurInstallation
      ${If} $1 == 0
        StrCpy $R0 "Le dossier $INSTDIR contient déjà d'autres fichiers. Choisissez un \
dossier vide ou un nouveau dossier : Vormel Perlane ne s'installe pas parmi d'autres fichiers."
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call CheckChosenFolder
  ${If} $R0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$R0"
    Abort
  ${EndIf}
FunctionEnd

; The earlier installation could not be put back whole: it stays aside, for
; the next run to put back.
Function RollbackIncomplete
  SetErrorLevel ${EXIT_ROLLBACK_INCOMPLETE}
  MessageBox MB_OK|MB_ICONSTOP "La mise à jour a échoué et la version précédente n'a pas pu \
être remise en place : elle est conservée dans $INSTDIR.previous. Fermez les programmes \
qui utilisent ce dossier, puis relancez l'installation." /SD IDOK
FunctionEnd

; Puts the earlier installation back in place of a partial one. Leaves 1 in
; $1 when it is back, else 0.
Function PutBackPrevious
  StrCpy $1 0
  RMDir /r "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    Rename "$INSTDIR.previous" "$INSTDIR"
    ${IfNot} ${Errors}
      StrCpy $1 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; The new files could not all be written: none of them stays, the earlier
; program folder comes back. Without one, the folder was empty or new.
Function .onInstFailed
  SetErrorLevel ${EXIT_NOT_WRITTEN}
  ${If} $MovedAside == 1
    Call PutBackPrevious
    ${If} $1 == 0
      Call RollbackIncomplete
    ${EndIf}
  ${Else}
    RMDir /r "$INSTDIR"
  ${EndIf}
  Call Finish
FunctionEnd

; The new installation is complete: the earlier one can go.
Function .onInstSuccess
  ${If} $MovedAside == 1
    RMDir /r "$INSTDIR.previous"
  ${EndIf}
  SetErrorLevel 0
  Call Finish
FunctionEnd

; Quits with exit code `exit`, `text` shown, having changed nothing.
!macro REFUSE exit text
  SetErrorLevel ${exit}
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  Call Finish
  Quit
!macroend

Page directory "" "" DirectoryLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  ; Silent installs skip the folder page: the same check here.
  Call CheckChosenFolder
  ${If} $R0 != ""
    !insertmacro REFUSE ${EXIT_FOLDER_NOT_OURS} "$R0"
  ${EndIf}

  ; Our earlier installation left aside: by an update whose rollback could
  ; not finish (it is put back first), or by one that could not remove it
  ; (older than the complete installation in place, which is kept).
  StrCpy $0 "$INSTDIR.previous"
  Call IsOurInstallation
  ${If} $1 == 1
    StrCpy $0 "$INSTDIR"
    Call IsOurInstallation
    ${If} $1 == 1
      RMDir /r "$INSTDIR.previous"
    ${Else}
      Call PutBackPrevious
      ${If} $1 == 0
        Call RollbackIncomplete
        Call Finish
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}

  ; Our earlier installation goes aside whole; a folder whose files are in
  ; use cannot be moved, and nothing is changed then.
  StrCpy $0 "$INSTDIR"
  Call IsOurInstallation
  ${If} $1 == 1
    ${If} ${FileExists} "$INSTDIR.previous\*.*"
      !insertmacro REFUSE ${EXIT_NOT_WRITTEN} "Le dossier $INSTDIR.previous existe déjà : \
la mise à jour n'a rien changé."
    ${EndIf}
    ClearErrors
    Rename "$INSTDIR" "$INSTDIR.previous"
    ${If} ${Errors}
      !insertmacro REFUSE ${EXIT_NOT_WRITTEN} "Le dossier $INSTDIR est utilisé par un autre \
programme : la mise à jour n'a rien changé."
    ${EndIf}
    StrCpy $MovedAside 1
  ${EndIf}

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
  ; In place (_?=), so that a deployment tool waits for the uninstaller and
  ; reads its true exit code.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\Uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "VormelPerlane"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !include "${FILELIST}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\Uninstall.exe"
  ${If} ${FileExists} "$INSTDIR\Uninstall.exe"
    ; Run in place (_?=), the uninstaller cannot remove its own file: a copy
    ; in the temporary folder does, as soon as this one has ended.
    GetTempFileName $0
    Delete $0
    CopyFiles /SILENT "$INSTDIR\Uninstall.exe" "$0.exe"
    Exec '"$0.exe" /S /cleanup _?=$INSTDIR'
  ${EndIf}
  RMDir "$INSTDIR"
SectionEnd
