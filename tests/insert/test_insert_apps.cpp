// Insertion into real applications, through the insertion port and the Linux host as the application uses them:
// Chromium fields (editable and read-only), xfce4-terminal, a GTK 4 entry, a GTK 3 read-only text view, a Tk entry
// with a clipboard manager or a clipboard-reading client running, and our target that reads the clipboard twice
// per paste. Every row asserts the exact text once, or an honest copy-only answer with the target untouched and
// the text on the clipboard; after a paste, the user's clipboard and primary selection hold what they held.

#include "common/coro.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_desktop.h"
#include "insert/app_targets.h"
#include "insert/insertion_port.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <csignal>

Q_DECLARE_METATYPE(App)
Q_DECLARE_METATYPE(ClipboardReader::Kind)

namespace {

const QString kLine = QStringLiteral("语音输入 voice typing：好的！😀");
const QString kLines = QStringLiteral("你好，世界! Hello, world.\n第二行 line 2「测试」");

} // namespace

class InsertAppsTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<X11Desktop> m_x;

    void desktopRows() {
        using R = ClipboardReader::Kind;
        QTest::newRow("xfce4-terminal") << App::xfceTerminal << R::none << true << kLine << false;
        QTest::newRow("xfce4-terminal, multi-line") << App::xfceTerminal << R::none << true << kLines << true;
        QTest::newRow("gtk4 entry") << App::gtk4Entry << R::none << true << kLine << false;
        QTest::newRow("gtk3 read-only view") << App::gtk3ReadonlyView << R::none << true << kLine << true;
        QTest::newRow("tk entry, clipman") << App::tkEntry << R::clipman << true << kLine << false;
        QTest::newRow("tk entry, clipboard watcher") << App::tkEntry << R::watcher << true << kLine << false;
        QTest::newRow("two reads at once, watcher") << App::doubleRead << R::watcher << true << kLine << false;
        QTest::newRow("two reads 30 ms apart") << App::doubleReadGap << R::none << true << kLine << false;
    }

    void setBefore(const QString& clip, const QString& primary) {
        QVERIFY(setForeignSelections(*m_x, clip, primary));
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
        m_x = X11Desktop::open();
        QVERIFY(m_x);
    }

    void insertsExactlyOnceOrHonestly_data() {
        QTest::addColumn<App>("app");
        QTest::addColumn<ClipboardReader::Kind>("reader");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("copyOnly"); // the only honest answer is copy-only
        using R = ClipboardReader::Kind;
        // Chromium rows and the others run as two test programs, each well under a minute.
        if (qEnvironmentVariable("MIRELO_APP_ROWS") != QLatin1String("browser"))
            return desktopRows();
        QTest::newRow("chromium textarea") << App::chromiumTextarea << R::none << true << kLines << false;
        // Without the accessibility bus the paste is the only way: Chromium reads twice per paste.
        QTest::newRow("chromium textarea, paste") << App::chromiumTextarea << R::none << false << kLines << false;
        QTest::newRow("chromium input") << App::chromiumInput << R::none << true << kLine << false;
        QTest::newRow("chromium contenteditable, clipman")
            << App::chromiumContentEditable << R::clipman << true << kLine << false;
        QTest::newRow("chromium read-only") << App::chromiumReadonly << R::none << true << kLine << true;
    }
    void insertsExactlyOnceOrHonestly() {
        QFETCH(App, app);
        QFETCH(ClipboardReader::Kind, reader);
        QFETCH(bool, accessibility);
        QFETCH(QString, text);
        QFETCH(bool, copyOnly);
        if (!AppTarget::available(app))
            QSKIP("target not installed (scripts/install-deps.sh)");

        ClipboardReader readerProcess(reader);
        QVERIFY(readerProcess.start());
        AppTarget target(app, *m_x);
        QVERIFY2(target.start(), "the target window never became active");
        const QString initial = target.initial();

        LinuxInsertOptions options;
        options.useAccessibility = accessibility;
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        DesktopInsertTarget captured = syncWait(port.captureTarget());
        // A browser, and a GTK 4 window, fill their accessibility tree in after the window shows (the capture
        // itself asks again for a moment, but a busy machine can take longer); the user, too, dictates only once
        // the field is there. GTK 4 reports the panel around its entry as not showing: the entry is found all the
        // same once the tree is there.
        if ((isChromium(app) || app == App::gtk4Entry) && accessibility)
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             if (captured.elementHint && !captured.elementHint->startsWith(QLatin1String("document")))
                                 return true;
                             captured = syncWait(port.captureTarget());
                             return false;
                         },
                         15000),
                     qPrintable(captured.elementHint.value_or(QStringLiteral("no focused element"))));
        QCOMPARE(captured.windowId, std::optional<QString>(QString::number(target.window())));

        const QString before = QStringLiteral("用户的剪贴板 ") + QString::fromLatin1(QTest::currentDataTag());
        const QString beforePrimary = QStringLiteral("primary 之前");
        setBefore(before, beforePrimary);

        const DesktopInsertResult r = syncWait(port.insertText(text));
        QClipboard* cb = QGuiApplication::clipboard();
        if (copyOnly) {
            QCOMPARE(desktopInsertMethodName(r.method), QStringLiteral("clipboardOnly"));
            QVERIFY(r.ok);
            QVERIFY(r.message.has_value());
            QTest::qWait(300);
            QCOMPARE(target.value(), initial);
            // Left where the user can paste it; the primary selection is untouched.
            QCOMPARE(cb->text(QClipboard::Clipboard), text);
            QCOMPARE(cb->text(QClipboard::Selection), beforePrimary);
            return;
        }
        if (r.method != DesktopInsertMethod::accessibility && r.method != DesktopInsertMethod::clipboardPaste) {
            QTest::qWait(2000); // whether the text arrived late or never
            QFAIL(qPrintable(desktopInsertMethodName(r.method) + u' ' + r.message.value_or(QString()) + u' ' +
                             captured.elementHint.value_or(QString()) + QStringLiteral(", target now: ") +
                             target.value()));
        }
        QVERIFY(r.ok);
        // A browser busy with its own work (a loaded machine) can take seconds to act on the paste key.
        QTRY_COMPARE_WITH_TIMEOUT(target.value(), initial + text, 15000);
        // Exactly once: nothing more arrives later (a second paste, the old clipboard).
        QTest::qWait(400);
        QCOMPARE(target.value(), initial + text);
        QCOMPARE(cb->text(QClipboard::Clipboard), before);
        QCOMPARE(cb->text(QClipboard::Selection), beforePrimary);
    }

    // The capture learned that the focused field is read-only; at insertion the application answers nothing for a
    // while (stopped, as a busy machine can hold it): a state read that got no answer does not make the field
    // writable, and no paste goes into it (Chromium's read-only field reads the clipboard and inserts nothing).
    void readOnlyVerdictStandsWhileTheTargetIsSilent_data() {
        QTest::addColumn<App>("app");
        if (qEnvironmentVariable("MIRELO_APP_ROWS") == QLatin1String("browser"))
            QTest::newRow("chromium read-only") << App::chromiumReadonly;
        else
            QTest::newRow("gtk3 read-only view") << App::gtk3ReadonlyView;
    }
    void readOnlyVerdictStandsWhileTheTargetIsSilent() {
        QFETCH(App, app);
        if (!AppTarget::available(app))
            QSKIP("target not installed (scripts/install-deps.sh)");
        AppTarget target(app, *m_x);
        QVERIFY2(target.start(), "the target window never became active");
        LinuxInsertOptions options;
        options.atspiCallTimeoutMs = 300;
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        // A browser fills its tree in after the window shows: the user dictates once the field is there.
        DesktopInsertTarget captured = syncWait(port.captureTarget());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         if (captured.elementHint && !captured.elementHint->startsWith(QLatin1String("document")))
                             return true;
                         captured = syncWait(port.captureTarget());
                         return false;
                     },
                     15000),
                 qPrintable(captured.elementHint.value_or(QStringLiteral("no focused element"))));
        setBefore(QStringLiteral("silent before"), QStringLiteral("silent primary"));

        const auto pid = pid_t(target.pid());
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QTimer::singleShot(2500, [pid] { ::kill(pid, SIGCONT); });
        const DesktopInsertResult r = syncWait(port.insertText(kLine));
        ::kill(pid, SIGCONT);
        QTest::qWait(1500); // a keystroke sent meanwhile would be handled by now
        QCOMPARE(desktopInsertMethodName(r.method) + u' ' + r.message.value_or(QString()),
                 QStringLiteral("clipboardOnly the focused element is not editable"));
        QVERIFY(r.ok);
        QCOMPARE(target.value(), target.initial());
        QCOMPARE(QGuiApplication::clipboard()->text(), kLine);
    }
};

QTEST_MAIN(InsertAppsTest)
#include "test_insert_apps.moc"
