#include "audio/microphone_permission.h"

#include <QDesktopServices>
#include <QUrl>

#include <windows.h>

namespace {

// Windows 10 and later keep the microphone privacy switches in the capability consent store. A desktop program
// is never asked: it may record unless one of three switches is off — microphone access for the whole device
// (machine hive), for this user, or for desktop programs of this user ("NonPackaged"). Only the Settings app can
// turn them back on, so a refusal is a permanent one. Older systems have no such keys and always allow.
constexpr wchar_t kConsentKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore"
                                  L"\\microphone";
constexpr wchar_t kNonPackagedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager"
                                      L"\\ConsentStore\\microphone\\NonPackaged";

bool switchedOff(HKEY root, const wchar_t* key) {
    wchar_t value[16] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(root, key, L"Value", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return false;
    return _wcsicmp(value, L"Deny") == 0;
}

class WindowsMicrophonePermission : public MicrophonePermissionPlugin {
public:
    QCoro::Task<PermissionStatus> status() override {
        const bool off = switchedOff(HKEY_LOCAL_MACHINE, kConsentKey) || switchedOff(HKEY_CURRENT_USER, kConsentKey) ||
                         switchedOff(HKEY_CURRENT_USER, kNonPackagedKey);
        co_return off ? PermissionStatus::permanentlyDenied : PermissionStatus::granted;
    }
    // There is no consent prompt for desktop programs: asking changes nothing.
    QCoro::Task<PermissionStatus> request() override { co_return co_await status(); }

    QCoro::Task<bool> openAppSettings() override {
        co_return QDesktopServices::openUrl(QUrl(QStringLiteral("ms-settings:privacy-microphone")));
    }
};

} // namespace

std::unique_ptr<MicrophonePermissionPlugin> createPlatformMicrophonePermission() {
    return std::make_unique<WindowsMicrophonePermission>();
}
