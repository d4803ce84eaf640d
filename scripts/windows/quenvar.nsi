; The Windows installer, made by scripts/windows/package.sh with makensis:
;   makensis -DPROGRAM=quenvar.exe -DEXTENSIONS=<folder> -DVERSION=1.0.0 -DOUTFILE=<setup.exe>
; Installs per machine into Program Files\Quenvar: the program, the two browser-extension
; folders the page points to, a Start-menu entry, an uninstaller listed in Apps, and optionally
; the current user's sign-in start. An upgrade first asks the running program to quit, with the
; new program's "--quit". The user's settings, list, log and downloads are never touched.
;
; Silent use: "Quenvar-Setup.exe /S [/SIGNIN=0|1] [/D=folder]" (the folder last, unquoted);
; "uninstall.exe /S".

Unicode true
; 64-bit, like the program; makensis makes 32-bit installers unless told.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
; The installed files carry the time of installation, not of the build: the same inputs make
; the same installer.
SetDateSave off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenvar"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Quenvar"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quenvar"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quenvar ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Quenvar"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Quenvar Setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" ""

!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Quenvar"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAsUser
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Runs `program --quit` until no Quenvar of this user runs any more; the user may retry after
; closing it by hand, or cancel (a silent run cancels), which aborts.
!macro QuitRunning program
  ${Do}
    ExecWait '"${program}" --quit' $0
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Quenvar is running and could not be asked to quit.$\r$\nClose it, then choose Retry." \
      /SD IDCANCEL IDRETRY +2
    Abort "Quenvar is still running."
  ${Loop}
!macroend

Section "-Quenvar"
  SectionIn RO
  ; The running program, of whatever version, quits through the new program's "--quit".
  InitPluginsDir
  File "/oname=$PLUGINSDIR\quenvar.exe" "${PROGRAM}"
  !insertmacro QuitRunning "$PLUGINSDIR\quenvar.exe"
  Delete "$PLUGINSDIR\quenvar.exe"

  SetOutPath "$INSTDIR"
  File "/oname=quenvar.exe" "${PROGRAM}"
  ; Whole folders, so that files an earlier version had and this one dropped go.
  RMDir /r "$INSTDIR\extension"
  RMDir /r "$INSTDIR\extension-firefox"
  ; "File /r folder\name" would take every folder of that name below; the contents are named.
  SetOutPath "$INSTDIR\extension"
  File /r "${EXTENSIONS}\extension\*"
  SetOutPath "$INSTDIR\extension-firefox"
  File /r "${EXTENSIONS}\extension-firefox\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Quenvar.lnk" "$INSTDIR\quenvar.exe"
  SetShellVarContext current

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quenvar"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quenvar.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The next section writes it back when chosen.
  DeleteRegValue HKCU "${RUN_KEY}" "Quenvar"
SectionEnd

Section "Start Quenvar when I sign in" SecSignIn
  WriteRegStr HKCU "${RUN_KEY}" "Quenvar" '"$INSTDIR\quenvar.exe" --background'
SectionEnd

Function .onInit
  ; An upgrade keeps the earlier choice; "/SIGNIN=0" or "/SIGNIN=1" decides a silent run.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${RUN_KEY}" "Quenvar"
  ${If} $0 != ""
  ${AndIf} $1 == ""
    !insertmacro UnselectSection ${SecSignIn}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SIGNIN=" $1
  ${IfNot} ${Errors}
    ${If} $1 == "0"
      !insertmacro UnselectSection ${SecSignIn}
    ${Else}
      !insertmacro SelectSection ${SecSignIn}
    ${EndIf}
  ${EndIf}
FunctionEnd

; The installer runs elevated; Explorer starts the program as the signed-in user instead.
Function StartAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\quenvar.exe"'
FunctionEnd

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\quenvar.exe"
    !insertmacro QuitRunning "$INSTDIR\quenvar.exe"
  ${EndIf}
  Delete "$INSTDIR\quenvar.exe"
  RMDir /r "$INSTDIR\extension"
  RMDir /r "$INSTDIR\extension-firefox"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else is there is not ours.
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Quenvar.lnk"
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "Quenvar"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
