// The Windows microphone permission against the real registry (wine's, under the test prefix): the privacy
// switches of the consent store decide, and a switch that is off is a refusal only the Settings app can undo.
#include "common/coro.h"
#include "audio/microphone_permission.h"

#include <QTest>

#include <windows.h>

namespace {

const wchar_t kConsent[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
const wchar_t kNonPackaged[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged";

void setSwitch(const wchar_t* key, const QString& value) {
    if (value.isEmpty()) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"Value");
        return;
    }
    const std::wstring v = value.toStdWString();
    QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Value", REG_SZ, v.c_str(), DWORD((v.size() + 1) * sizeof(wchar_t))),
             LSTATUS(ERROR_SUCCESS));
}

} // namespace

Q_DECLARE_METATYPE(PermissionStatus)

class MicrophonePermissionWinTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() {
        setSwitch(kConsent, {});
        setSwitch(kNonPackaged, {});
    }

    void followsThePrivacySwitches_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("desktopApps");
        QTest::addColumn<PermissionStatus>("expected");
        QTest::newRow("no keys (older Windows)") << "" << "" << PermissionStatus::granted;
        QTest::newRow("both allowed") << "Allow" << "Allow" << PermissionStatus::granted;
        QTest::newRow("off for this user") << "Deny" << "Allow" << PermissionStatus::permanentlyDenied;
        QTest::newRow("off for desktop programs") << "Allow" << "Deny" << PermissionStatus::permanentlyDenied;
        QTest::newRow("value case does not matter") << "deny" << "" << PermissionStatus::permanentlyDenied;
    }
    void followsThePrivacySwitches() {
        QFETCH(QString, user);
        QFETCH(QString, desktopApps);
        QFETCH(PermissionStatus, expected);
        setSwitch(kConsent, user);
        setSwitch(kNonPackaged, desktopApps);
        const auto permission = createPlatformMicrophonePermission();
        QCOMPARE(syncWait(permission->status()), expected);
        // There is no prompt to ask: a request reports the same.
        QCOMPARE(syncWait(permission->request()), expected);
    }
};

QTEST_GUILESS_MAIN(MicrophonePermissionWinTest)
#include "test_microphone_permission_win.moc"
