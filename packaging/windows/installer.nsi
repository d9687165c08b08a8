; Installer of 芦汐输入法 for Windows, made on Linux with makensis (scripts/build-windows.sh):
;   makensis -DVERSION=1.0.0 -DDEPLOY_DIR=<deploy folder> -DOUT_FILE=<installer.exe> [-DICON=<.ico>] installer.nsi
; Per-user: no administrator rights, installs under %LOCALAPPDATA%\Programs, registers its uninstaller for this
; user only. Start-menu entry always; start at login optional. The program folder holds mirelo.exe and, beside it,
; the speech service mirelo-service.exe with its DLLs and the speech engine's (sherpa-onnx, ONNX Runtime): the
; application starts the service from its own folder. The user's data (%LOCALAPPDATA%\mirelo: the service's
; history and models) stays on uninstall unless the user ticks its removal (never in a silent uninstall).

; A 64-bit installer for the 64-bit program (it also runs where only 64-bit wine is installed).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef DEPLOY_DIR
  !error "DEPLOY_DIR is not defined"
!endif
!ifndef ICON
  !define ICON "mirelo.ico"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "mirelo-setup-${VERSION}.exe"
!endif

!define PRODUCT "芦汐输入法"
!define EXE "mirelo.exe"
!define SERVICE_EXE "mirelo-service.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Mirelo"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Mirelo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "立即启动 ${PRODUCT}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The program folder is replaced on update and removed whole on uninstall, so it must be ours: empty, new, or
; holding an earlier installation. A folder with other files (Documents, the desktop…) is refused.
Function .onVerifyInstDir
  IfFileExists "$INSTDIR\${EXE}" ok
  FindFirst $0 $1 "$INSTDIR\*.*"
  loop:
    StrCmp $1 "" done
    StrCmp $1 "." next
    StrCmp $1 ".." next
    FindClose $0
    Abort
  next:
    FindNext $0 $1
    Goto loop
  done:
  FindClose $0
  ok:
FunctionEnd

; A running copy holds its files open: ask it to leave first. Its service stops when the application goes (its
; standard input closes); one still there after that is ended too.
!macro CloseRunning
  nsExec::Exec 'taskkill /IM ${EXE}'
  Sleep 500
  nsExec::Exec 'taskkill /F /IM ${EXE}'
  Sleep 500
  nsExec::Exec 'taskkill /F /IM ${SERVICE_EXE}'
!macroend

Section "${PRODUCT}（必需）" SecMain
  SectionIn RO
  !insertmacro CloseRunning
  ; An update replaces the whole program folder (checked to be ours above); the user's data lives in Documents
  ; and %LOCALAPPDATA%\mirelo and is not touched.
  IfFileExists "$INSTDIR\${EXE}" 0 +2
    RMDir /r "$INSTDIR"
  SetOutPath "$INSTDIR"
  File /r "${DEPLOY_DIR}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "开机时自动启动" SecLogin
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
SectionEnd

; Without the optional section an earlier choice to start at login is withdrawn.
Section "-login cleanup"
  ${IfNot} ${SectionIsSelected} ${SecLogin}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "程序文件与开始菜单快捷方式。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLogin} "登录 Windows 后自动启动并常驻托盘，随时可用快捷键口述。"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "un.${PRODUCT}" UnSecMain
  SectionIn RO
  !insertmacro CloseRunning
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Only the program folder, and only when it is ours; the history in Documents stays the user's.
  IfFileExists "$INSTDIR\${EXE}" 0 +2
    RMDir /r "$INSTDIR"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; Off unless ticked, and so never in a silent uninstall (/S): the history and the downloaded models stay for a
; later installation.
Section /o "un.同时删除我的数据（识别记录与离线模型）" UnSecData
  RMDir /r "$LOCALAPPDATA\mirelo"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecMain} "程序文件、语音服务与开始菜单快捷方式。"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "删除 %LOCALAPPDATA%\mirelo：语音服务的识别记录与下载的离线模型。不勾选则保留，重新安装后可继续使用。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
