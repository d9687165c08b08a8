// The Windows native host behind the two method channels of this process, under wine: calls cross to the host's
// threads and their replies, errors and "not implemented" come back on the event loop as the channel's values and
// exceptions.
#include "common/coro.h"
#include "channel/native_contract.h"
#include "channel/method_channel.h"
#include "channel/native_host.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QTest>
#include <QThread>

namespace nc = native_contract;

class NativeHostWinTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY(!MethodChannelHost::hasHandler(QString::fromLatin1(nc::kInsertChannel)));
        registerNativeHost();
        QVERIFY(MethodChannelHost::hasHandler(QString::fromLatin1(nc::kHotkeyChannel)));
        QVERIFY(MethodChannelHost::hasHandler(QString::fromLatin1(nc::kInsertChannel)));
    }

    void hotkeyStartsAndStops() {
        MethodChannel hotkey(QString::fromLatin1(nc::kHotkeyChannel));
        QVariantMap args;
        args.insert(QStringLiteral("prefer"), QStringLiteral("rightAlt"));
        const QVariant started = syncWait(hotkey.invokeMethod(QString::fromLatin1(nc::kStartDictateHotkey), args));
        QCOMPARE(started, QVariant(true));
        const QVariant stopped = syncWait(hotkey.invokeMethod(QString::fromLatin1(nc::kStopDictateHotkey)));
        QVERIFY(!stopped.isValid());
    }

    // Without a captured session the text is only copied: the reply says so and the clipboard holds it.
    void insertWithoutSessionCopies() {
        MethodChannel insert(QString::fromLatin1(nc::kInsertChannel));
        QVariantMap args;
        args.insert(QString::fromLatin1(nc::kKeyText), QStringLiteral("芦汐 test"));
        const QVariantMap reply = syncWait(insert.invokeMethod(QString::fromLatin1(nc::kInsertText), args)).toMap();
        QCOMPARE(reply.value(QString::fromLatin1(nc::kKeyMethod)).toString(),
                 QString::fromLatin1(nc::kMethodClipboardOnly));
        QCOMPARE(reply.value(QString::fromLatin1(nc::kKeyOk)), QVariant(true));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("芦汐 test"));
        const QVariant valid = syncWait(insert.invokeMethod(QString::fromLatin1(nc::kValidateTarget), QVariantMap{}));
        QCOMPARE(valid, QVariant(false));
    }

    void unknownMethodIsMissing() {
        MethodChannel insert(QString::fromLatin1(nc::kInsertChannel));
        QVERIFY_THROWS_EXCEPTION(MissingPluginException, syncWait(insert.invokeMethod(QStringLiteral("noSuchMethod"))));
    }

    // A host failure arrives as the channel's platform error, with the host's code.
    void hostFailureIsPlatformError() {
        MethodChannel hotkey(QString::fromLatin1(nc::kHotkeyChannel));
        QVariantMap args;
        args.insert(QStringLiteral("prefer"), QStringLiteral("none"));
        args.insert(QStringLiteral("fallback"), QStringLiteral("none"));
        try {
            syncWait(hotkey.invokeMethod(QString::fromLatin1(nc::kStartDictateHotkey), args));
            QFAIL("no error");
        } catch (const PlatformException& e) {
            QCOMPARE(e.code(), QStringLiteral("hotkey_unavailable"));
        }
    }

    // Every answer is delivered on the event loop's thread, whichever host thread produced it.
    void repliesArriveOnTheGuiThread() {
        MethodChannel insert(QString::fromLatin1(nc::kInsertChannel));
        const QThread* gui = QThread::currentThread();
        bool sameThread = false;
        syncWait([](MethodChannel ch, const QThread* expected, bool& same) -> QCoro::Task<> {
            QVariantMap args;
            args.insert(QString::fromLatin1(nc::kKeyText), QStringLiteral("x"));
            co_await ch.invokeMethod(QString::fromLatin1(nc::kInsertText), args);
            same = QThread::currentThread() == expected;
        }(insert, gui, sameThread));
        QVERIFY(sameThread);
    }
};

QTEST_MAIN(NativeHostWinTest)
#include "test_native_host_win.moc"
