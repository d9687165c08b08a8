// The input-method route end to end: fcitx5 with pinyin active and our add-on (host/linux/fcitx5) loaded from the
// build folder, in the private desktop session, and real GTK 3 and Qt 6 fields using fcitx5's own frontends
// (GTK_IM_MODULE / QT_IM_MODULE). The Linux insertion service must take this route first, land the text exactly,
// leave the clipboard alone, keep pinyin active and keep a preedit in progress; without fcitx5 it takes the next
// route. Where the desktop lets no application read global keys (Wayland), a key held to talk reaches mirelo
// through the add-on too: its press and release are reported, and it alone is taken from the field.

#include "api/scripted_server.h"
#include "channel/method_channel.h"
#include "channel/native_contract.h"
#include "common/coro.h"
#include "host/linux/fcitx5_route.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_desktop.h"
#include "host/linux/x11_hotkey.h"
#include "insert/app_targets.h"
#include "insert/fcitx5_session.h"
#include "insert/insert_target_driver.h"
#include "insert/insertion_port.h"
#include "store/box_store.h"
#include "store/desktop_prefs.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Chinese, English, punctuation and an emoji.
const QString kLine = QStringLiteral("你好，世界! Hello, world. 「测试」😀");
// The same with a line break, for the multi-line field.
const QString kLines = QStringLiteral("语音输入 voice typing：好的！😀\n第二行 line 2");
// Pinyin typed before the dictation ends, and what choosing its first candidate commits.
const char kPinyin[] = "nihao";
const QString kPinyinCommit = QStringLiteral("你好");

bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// Presses (or releases) the keys in order through XTest, one at a time as a hand does: a bare Right Alt is its own
// keycode alone (xdotool would add Left Alt).
bool xtestKeys(const QList<KeySym>& keys, bool press) {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    bool ok = true;
    for (KeySym sym : keys) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        ok = ok && code && XTestFakeKeyEvent(d, code, press, CurrentTime);
        XSync(d, False);
        QTest::qWait(30);
    }
    XCloseDisplay(d);
    return ok;
}

// What the host reported on the hotkey channel, and the log lines of the process.
QStringList g_reports;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// The Linux hotkey host as it runs in a Wayland session (the held key goes through fcitx5), with the log captured.
void startWaylandHotkeyHost() {
    qputenv("XDG_SESSION_TYPE", "wayland");
    g_log.clear();
    g_reports.clear();
    g_previousHandler = qInstallMessageHandler(captureLog);
    registerLinuxHotkeyHost();
}

// The kinds of field: zenity's GTK 3 entry, our GTK 3 entry that reports its preedit, and the Qt target's two.
enum class Field { zenity, gtk3, qtLine, qtMulti };

// One running target of any kind, with what the test asks of it.
class FieldTarget {
public:
    FieldTarget(Field field, X11Desktop& x) : m_field(field), m_x(x) {
        if (field == Field::gtk3)
            m_gtk = std::make_unique<AppTarget>(App::gtk3Entry, x);
        else
            m_proc = std::make_unique<TargetProcess>(field == Field::zenity ? TargetProcess::Kind::gtk
                                                                            : TargetProcess::Kind::qt);
    }

    ~FieldTarget() { stop(); }

    // Starts it on the accessibility bus too: the input-method route has to come first even so.
    bool start() {
        if (m_gtk) {
            if (!m_gtk->start())
                return false;
            m_window = m_gtk->window();
            return true;
        }
        if (!m_proc->start(true))
            return false;
        if (!QTest::qWaitFor(
                [&] {
                    m_window = m_x.activeWindow();
                    return m_window != 0 && m_x.windowPid(m_window) == pid();
                },
                10000))
            return false;
        if (m_field == Field::zenity)
            return true;
        m_proc->send(m_field == Field::qtLine ? "focus line" : "focus multi");
        return m_proc->waitLine("focused").has_value();
    }

    qint64 pid() const { return m_gtk ? m_gtk->pid() : m_proc->pid(); }
    unsigned long window() const { return m_window; }

    // Ends it and waits until its window is gone: a window the window manager is still closing can take the focus
    // back from the next target's.
    void stop() {
        if (m_gtk)
            m_gtk->stop();
        else if (m_proc->process().state() != QProcess::NotRunning) {
            m_proc->process().kill();
            m_proc->process().waitForFinished(3000);
        }
        if (m_window != 0)
            (void)QTest::qWaitFor([&] { return !m_x.windowAlive(m_window); }, 5000);
        m_window = 0;
    }

    // What the field holds; zenity tells only when its dialog is confirmed, which ends it.
    QString value() {
        if (m_gtk)
            return m_gtk->value();
        if (m_field == Field::zenity) {
            if (!m_x.sendChord({XK_Return}) || !m_proc->process().waitForFinished(5000))
                return QStringLiteral("<zenity did not finish>");
            QString out = QString::fromUtf8(m_proc->unreadOutput());
            if (out.endsWith(u'\n'))
                out.chop(1);
            return out;
        }
        const auto [line, multi] = m_proc->dump();
        return m_field == Field::qtLine ? line : multi;
    }
    QString otherQtField() { return m_field == Field::qtLine ? m_proc->dump().second : m_proc->dump().first; }

    // Moves the keyboard focus to the other field and back (Qt target); false for the other targets.
    bool refocusField() {
        if (m_field != Field::qtLine && m_field != Field::qtMulti)
            return false;
        m_proc->send(m_field == Field::qtLine ? "focus multi" : "focus line");
        (void)m_proc->waitLine("focused");
        m_proc->send(m_field == Field::qtLine ? "focus line" : "focus multi");
        return m_proc->waitLine("focused").has_value();
    }

    // Empties the field (a GTK 3 entry through its keys); true once it is empty.
    bool clear() {
        if (m_gtk) {
            if (!xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}))
                return false;
        } else {
            m_proc->send("clear");
            if (!m_proc->waitLine("cleared"))
                return false;
        }
        return QTest::qWaitFor([&] { return value().isEmpty(); }, 5000);
    }

    QString preedit() { return m_gtk ? m_gtk->preedit() : m_proc->preedit(); }

private:
    Field m_field;
    X11Desktop& m_x;
    std::unique_ptr<AppTarget> m_gtk;
    std::unique_ptr<TargetProcess> m_proc;
    unsigned long m_window = 0;
};

} // namespace

Q_DECLARE_METATYPE(Field)
Q_DECLARE_METATYPE(QList<KeySym>)

class InsertFcitx5Test : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<X11Desktop> m_x;
    std::unique_ptr<Fcitx5Session> m_fcitx;
    Fcitx5Route m_route{1000};

    // Waits until the focused input context is the target's, with pinyin active in it. A toolkit that has just
    // started can miss telling fcitx5 of its focus (seen with both frontends, now and then): the focus then moves
    // to the other field and back, or to a window of ours and back, as a user would, which makes it tell.
    bool waitFocusedWithPinyin(FieldTarget& target, int timeoutMs = 30000) {
        const QStringList names = Fcitx5Route::programNames(target.pid());
        std::optional<Fcitx5Route::Focused> f;
        const auto focusedThere = [&] {
            f = m_route.focused();
            return f && names.contains(f->program) && f->inputMethod == QLatin1String("pinyin");
        };
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            // A context that has just been focused can lose it again a moment later (the frontend is still setting
            // up): only a focus that stays counts.
            if (QTest::qWaitFor(focusedThere, 3000)) {
                QTest::qWait(300);
                if (focusedThere())
                    return true;
            }
            if (target.refocusField()) {
                qInfo("focus moved to the other field and back");
                continue;
            }
            QWidget elsewhere;
            elsewhere.setWindowTitle(QStringLiteral("elsewhere"));
            elsewhere.show();
            (void)QTest::qWaitForWindowExposed(&elsewhere);
            m_x->requestActivate(elsewhere.winId());
            const bool away = QTest::qWaitFor([&] { return m_x->activeWindow() == elsewhere.winId(); }, 3000);
            m_x->requestActivate(target.window());
            const bool back = QTest::qWaitFor([&] { return m_x->activeWindow() == target.window(); }, 3000);
            qInfo("focus moved away %d and back %d", away, back);
        }
        qWarning("focused context: %s", f ? qPrintable(f->program + u' ' + f->inputMethod) : "none");
        return false;
    }

    void checkSelections(const QString& clip, const QString& primary) {
        QClipboard* cb = QGuiApplication::clipboard();
        QCOMPARE(cb->text(QClipboard::Clipboard), clip);
        QCOMPARE(cb->text(QClipboard::Selection), primary);
    }

private Q_SLOTS:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("fcitx5")).isEmpty())
            QSKIP("fcitx5 is not installed (scripts/install-deps.sh installs it with pinyin and its frontends)");
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
        m_x = X11Desktop::open();
        QVERIFY(m_x);
        // The targets this test starts type through fcitx5, as on a desktop where it is the input method. This
        // process set up its own input context before: it stays out of it.
        qputenv("GTK_IM_MODULE", "fcitx");
        qputenv("QT_IM_MODULE", "fcitx");
        qputenv("XMODIFIERS", "@im=fcitx");
        QVERIFY2(!Fcitx5Session::addonAnswers(), "another fcitx5 with our add-on runs on this session bus");
        m_fcitx = std::make_unique<Fcitx5Session>();
        QVERIFY2(m_fcitx->start(), qPrintable(m_fcitx->log()));
    }
    void cleanupTestCase() { m_fcitx.reset(); }
    void cleanup() {
        MethodChannelHost::reset();
        qunsetenv("XDG_SESSION_TYPE");
        if (g_previousHandler) {
            qInstallMessageHandler(g_previousHandler);
            g_previousHandler = nullptr;
        }
    }

    // A Wayland session with the trigger "hold": the key goes to fcitx5, whose add-on reports its press and
    // release while a field it serves has the focus. The field never sees the key (and only it): pinyin stays
    // active, a composition in progress stays as it was, the keys of a chord's modifiers pass. A bare modifier
    // used in a chord meanwhile (Right Alt as AltGr) ends cancelled. Once the hotkey is stopped, the key is the
    // field's again and nothing is reported.
    void holdKeyThroughTheInputMethod_data() {
        QTest::addColumn<Field>("field");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("chord");
        QTest::addColumn<QList<KeySym>>("keys");
        QTest::addColumn<bool>("typePinyin");
        QTest::addColumn<bool>("otherKeyBetween");
        const QList<KeySym> rightAlt{XK_Alt_R};
        const QList<KeySym> ctrlAltK{XK_Control_L, XK_Alt_L, XK_k};
        QTest::newRow("gtk3 entry, Right Alt") << Field::gtk3 << "rightAlt" << "" << rightAlt << false << false;
        QTest::newRow("gtk3 entry, Right Alt, preedit in progress")
            << Field::gtk3 << "rightAlt" << "" << rightAlt << true << false;
        QTest::newRow("qt line, Right Alt, preedit in progress")
            << Field::qtLine << "rightAlt" << "" << rightAlt << true << false;
        QTest::newRow("qt multi-line, Right Alt used with another key")
            << Field::qtMulti << "rightAlt" << "" << rightAlt << false << true;
        QTest::newRow("gtk3 entry, Ctrl+Alt+K") << Field::gtk3 << "chord" << "Ctrl+Alt+K" << ctrlAltK << false << false;
        QTest::newRow("qt line, Ctrl+Alt+K, preedit in progress")
            << Field::qtLine << "chord" << "Ctrl+Alt+K" << ctrlAltK << true << false;
    }
    void holdKeyThroughTheInputMethod() {
        QFETCH(Field, field);
        QFETCH(QString, key);
        QFETCH(QString, chord);
        QFETCH(QList<KeySym>, keys);
        QFETCH(bool, typePinyin);
        QFETCH(bool, otherKeyBetween);

        startWaylandHotkeyHost();
        const MethodChannel channel{QString::fromLatin1(native_contract::kHotkeyChannel)};
        channel.setMethodCallHandler([](MethodCall call) -> QCoro::Task<QVariant> {
            QString report = call.method;
            if (call.method == QLatin1String(native_contract::kDictateRelease))
                report += call.arguments.toMap().value(QString::fromLatin1(native_contract::kKeyCancelled)).toBool()
                              ? QStringLiteral(" cancelled")
                              : QStringLiteral(" ended");
            g_reports << report;
            co_return QVariant();
        });
        const QVariantMap args{{QString::fromLatin1(native_contract::kKeyKey), key},
                               {QString::fromLatin1(native_contract::kKeyChord), chord},
                               {QString::fromLatin1(native_contract::kKeyTrigger), QStringLiteral("hold")}};
        const QVariantMap reply =
            syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args)).toMap();
        QCOMPARE(reply.value(QString::fromLatin1(native_contract::kKeyOk)).toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(g_log.filter(QStringLiteral("installed in fcitx5")).size() == 1, 5000);

        FieldTarget target(field, *m_x);
        QVERIFY(target.start());
        QVERIFY(waitFocusedWithPinyin(target));
        QString preedit;
        if (typePinyin) {
            QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                             QString::fromLatin1(kPinyin)}));
            QVERIFY(QTest::qWaitFor(
                [&] {
                    preedit = target.preedit();
                    return QString(preedit).remove(u' ') == QLatin1String(kPinyin);
                },
                5000));
        }

        // Held: reported once, however long the key repeats.
        QVERIFY(xtestKeys(keys, true));
        QTRY_COMPARE_WITH_TIMEOUT(g_reports, QStringList{QString::fromLatin1(native_contract::kDictatePress)}, 5000);
        QTest::qWait(700);
        QCOMPARE(g_reports.size(), 1);
        if (otherKeyBetween) {
            QVERIFY(xtestKeys({XK_a}, true));
            QVERIFY(xtestKeys({XK_a}, false));
        }
        QList<KeySym> releaseOrder(keys.crbegin(), keys.crend());
        QVERIFY(xtestKeys(releaseOrder, false));
        const QString ending = QString::fromLatin1(native_contract::kDictateRelease) +
                               (otherKeyBetween ? QStringLiteral(" cancelled") : QStringLiteral(" ended"));
        QTRY_COMPARE_WITH_TIMEOUT(g_reports, (QStringList{QString::fromLatin1(native_contract::kDictatePress), ending}),
                                  5000);

        // The field saw none of it: no text, the composition as it was, pinyin still active.
        QTest::qWait(300);
        if (typePinyin)
            QCOMPARE(target.preedit(), preedit);
        if (!otherKeyBetween)
            QCOMPARE(target.value(), QString());
        const std::optional<Fcitx5Route::Focused> now = m_route.focused();
        QVERIFY(now);
        QCOMPARE(now->inputMethod, QStringLiteral("pinyin"));

        // Stopped: the key is the field's again.
        (void)syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey)));
        QTest::qWait(300);
        g_reports.clear();
        QVERIFY(xtestKeys(keys, true));
        QVERIFY(xtestKeys(releaseOrder, false));
        QTest::qWait(700);
        QCOMPARE(g_reports, QStringList());
        if (typePinyin) {
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
            QTRY_COMPARE_WITH_TIMEOUT(target.preedit(), QString(), 5000);
        }
    }

    // A change of key while running: the new key is the one held to talk, the old one is the field's again.
    void holdKeyFollowsARebind() {
        startWaylandHotkeyHost();
        const MethodChannel channel{QString::fromLatin1(native_contract::kHotkeyChannel)};
        channel.setMethodCallHandler([](MethodCall call) -> QCoro::Task<QVariant> {
            g_reports << call.method;
            co_return QVariant();
        });
        const auto bind = [&](const QString& key, const QString& chord) {
            const QVariantMap args{{QString::fromLatin1(native_contract::kKeyKey), key},
                                   {QString::fromLatin1(native_contract::kKeyChord), chord},
                                   {QString::fromLatin1(native_contract::kKeyTrigger), QStringLiteral("hold")}};
            return syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args))
                .toMap()
                .value(QString::fromLatin1(native_contract::kKeyOk));
        };
        QCOMPARE(bind(QStringLiteral("rightAlt"), {}), QVariant(true));
        QTRY_VERIFY_WITH_TIMEOUT(!g_log.filter(QStringLiteral("hold key Alt_R installed")).isEmpty(), 5000);
        QCOMPARE(bind(QStringLiteral("chord"), QStringLiteral("Ctrl+Alt+K")), QVariant(true));
        QTRY_VERIFY_WITH_TIMEOUT(!g_log.filter(QStringLiteral("hold key Control+Alt+k installed")).isEmpty(), 5000);

        FieldTarget target(Field::gtk3, *m_x);
        QVERIFY(target.start());
        QVERIFY(waitFocusedWithPinyin(target));
        QVERIFY(xtestKeys({XK_Alt_R}, true));
        QVERIFY(xtestKeys({XK_Alt_R}, false));
        QTest::qWait(500);
        QCOMPARE(g_reports, QStringList());
        QVERIFY(xtestKeys({XK_Control_L, XK_Alt_L, XK_k}, true));
        QVERIFY(xtestKeys({XK_k, XK_Alt_L, XK_Control_L}, false));
        QTRY_COMPARE_WITH_TIMEOUT(g_reports, (QStringList{QString::fromLatin1(native_contract::kDictatePress),
                                                          QString::fromLatin1(native_contract::kDictateRelease)}),
                                  5000);
        (void)syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey)));
    }

    // The whole way with the real executable in a session that reads no global keys (XDG_SESSION_TYPE=wayland, as
    // GNOME and KDE set it), the trigger "hold" and the default key: Right Alt held in a field typed through
    // fcitx5 starts a dictation, the virtual microphone speaks, the release ends it, and the text lands in the field
    // through the input method; a second dictation lands after the first.
    void holdToTalkEndToEnd_data() {
        QTest::addColumn<Field>("field");
        QTest::newRow("gtk3 entry") << Field::gtk3;
        QTest::newRow("qt line") << Field::qtLine;
    }
    void holdToTalkEndToEnd() {
        QFETCH(Field, field);
        QTemporaryDir data;
        {
            BoxStore boxes(data.path());
            DesktopPrefs prefs(&boxes);
            syncWait(prefs.init());
            prefs.setTrigger(TriggerMode::hold);
            syncWait(prefs.setOnboardingDone());
        }
        ScriptedServer server;
        server.answerHealth(R"({"status":"ok","version":"test","asr_provider":"openai","llm_provider":"rules"})");
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), data.path());
        env.insert(QStringLiteral("MIRELO_API_BASE_URL"), server.baseUrl());
        env.insert(QStringLiteral("MIRELO_TRACE_DICTATION"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("mirelo.debug=true"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        app.setProcessEnvironment(env);
        QByteArray out;
        const auto waitOut = [&](const QByteArray& needle, int timeoutMs = 15000) {
            return QTest::qWaitFor(
                [&] {
                    out += app.readAllStandardOutput() + app.readAllStandardError();
                    return out.contains(needle);
                },
                timeoutMs);
        };
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForStarted());
        const auto quit = qScopeGuard([&] {
            app.terminate();
            if (!app.waitForFinished(10000)) {
                app.kill();
                app.waitForFinished(3000);
            }
            if (QTest::currentTestFailed())
                qWarning("application log:\n%s", (out + app.readAll()).constData());
        });
        QVERIFY2(waitOut("DesktopBootstrap ready · hotkey=Right Alt", 30000), out.constData());
        QVERIFY2(waitOut("hold key Alt_R installed in fcitx5"), out.constData());

        FieldTarget target(field, *m_x);
        QVERIFY(target.start());
        for (int round = 1; round <= 2; ++round) {
            const QString text = QStringLiteral("按住说话，第%1次。").arg(round);
            QVERIFY(waitFocusedWithPinyin(target));
            server.clearScript();
            server.script(ScriptedReply::json("{\"raw_text\":\"an zhu shuo hua\",\"provider\":\"e2e\"}"));
            server.script(ScriptedReply::json("{\"original\":\"x\",\"polished\":\"" + text.toUtf8() +
                                              "\",\"changes\":[],\"provider\":\"e2e\"}"));
            out.clear();
            QVERIFY(xtestKeys({XK_Alt_R}, true));
            QVERIFY2(waitOut("聆听中…松开快捷键结束"), out.constData());
            QVERIFY2(waitOut("mirelo-first-audio-buffer"), out.constData());
            QTest::qWait(700); // speech
            QVERIFY(xtestKeys({XK_Alt_R}, false));
            QVERIFY2(waitOut("已插入到当前输入框"), out.constData());
            const QString before = round == 1 ? QString() : QStringLiteral("按住说话，第1次。");
            QTRY_COMPARE_WITH_TIMEOUT(target.value(), before + text, 10000);
            QTest::qWait(1500); // the bar leaves
        }
    }

    // The dictation ends in a field where pinyin is active, with or without pinyin typed and not yet chosen: the
    // text is committed through fcitx5, exactly, the clipboard and the primary selection keep what they held,
    // pinyin stays active, and the preedit is still there to be chosen from.
    void commitsThroughTheInputMethod_data() {
        QTest::addColumn<Field>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("typePinyin");
        QTest::newRow("gtk3 entry (zenity)") << Field::zenity << kLine << false;
        QTest::newRow("gtk3 entry") << Field::gtk3 << kLine << false;
        QTest::newRow("gtk3 entry, preedit in progress") << Field::gtk3 << kLine << true;
        QTest::newRow("qt line") << Field::qtLine << kLine << false;
        QTest::newRow("qt line, preedit in progress") << Field::qtLine << kLine << true;
        QTest::newRow("qt multi-line") << Field::qtMulti << kLines << false;
        QTest::newRow("qt multi-line, preedit in progress") << Field::qtMulti << kLines << true;
    }
    void commitsThroughTheInputMethod() {
        QFETCH(Field, field);
        QFETCH(QString, text);
        QFETCH(bool, typePinyin);

        FieldTarget target(field, *m_x);
        QVERIFY(target.start());
        QVERIFY2(waitFocusedWithPinyin(target), "the target's input context never had the focus with pinyin");

        const QString before = QStringLiteral("在此之前 clipboard ") + QString::fromLatin1(QTest::currentDataTag());
        const QString beforePrimary = QStringLiteral("primary before");
        QVERIFY(setForeignSelections(*m_x, before, beforePrimary));
        QVERIFY2(waitFocusedWithPinyin(target), "the target's input context lost the focus");

        QString preedit;
        if (typePinyin) {
            // Pinyin shows the composition in the field, split into syllables ("ni hao"), until a candidate is
            // chosen. A key typed just as the toolkit settles its input context can miss the input method (seen
            // once in about forty runs): then the composition is dropped, the field emptied, and the pinyin typed
            // again.
            const auto composed = [&] {
                preedit = target.preedit();
                return QString(preedit).remove(u' ') == QLatin1String(kPinyin);
            };
            bool typed = false;
            for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
                if (attempt > 0) {
                    qInfo("the preedit was \"%s\": typing the pinyin again", qPrintable(preedit));
                    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
                    QVERIFY(QTest::qWaitFor([&] { return target.preedit().isEmpty(); }, 5000));
                    QVERIFY(target.clear());
                    QVERIFY(waitFocusedWithPinyin(target));
                }
                QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                                 QString::fromLatin1(kPinyin)}));
                typed = QTest::qWaitFor(composed, 5000);
            }
            QVERIFY2(typed, qPrintable(QStringLiteral("the preedit is ") + preedit));
        }

        registerLinuxInsertionService({});
        DesktopInsertionPort port;
        const DesktopInsertTarget captured = syncWait(port.captureTarget());
        QVERIFY(captured.sessionId);
        const DesktopInsertResult r = syncWait(port.insertText(text));
        if (r.method != DesktopInsertMethod::inputMethod) {
            const std::optional<Fcitx5Route::Focused> now = m_route.focused();
            qWarning("focused context after the insertion: %s; the target goes by %s",
                     now ? qPrintable(now->program + u' ' + now->inputMethod) : "none",
                     qPrintable(Fcitx5Route::programNames(target.pid()).join(u',')));
        }
        QCOMPARE(desktopInsertMethodName(r.method), QStringLiteral("inputMethod"));
        QVERIFY(r.ok);
        QVERIFY(!r.unconfirmed);
        QVERIFY(!r.clipboardLost);

        if (typePinyin) {
            // The composition is still shown, unchanged, and the text sits before it.
            QTRY_COMPARE_WITH_TIMEOUT(target.preedit(), preedit, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(target.value(), text, 5000);
            // Choosing the first candidate commits what the pinyin typed before the dictation stood for.
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
            QTRY_COMPARE_WITH_TIMEOUT(target.value(), text + kPinyinCommit, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(target.preedit(), QString(), 5000);
        } else if (field == Field::zenity) {
            // Still pinyin, before the dialog is confirmed and gone.
            const std::optional<Fcitx5Route::Focused> now = m_route.focused();
            QVERIFY(now);
            QCOMPARE(now->inputMethod, QStringLiteral("pinyin"));
            QCOMPARE(target.value(), text);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(target.value(), text, 5000);
        }
        if (field == Field::qtLine || field == Field::qtMulti)
            QCOMPARE(target.otherQtField(), QString());
        if (field != Field::zenity) {
            const std::optional<Fcitx5Route::Focused> now = m_route.focused();
            QVERIFY(now);
            QCOMPARE(now->inputMethod, QStringLiteral("pinyin"));
        }
        checkSelections(before, beforePrimary);
    }

    // Another window came to the front after the capture: the captured one is brought back and the text is
    // committed into it through the input method; the window in front gets nothing.
    void bringsTheCapturedWindowBack() {
        FieldTarget a(Field::qtMulti, *m_x);
        QVERIFY(a.start());
        QVERIFY(waitFocusedWithPinyin(a));
        registerLinuxInsertionService({});
        DesktopInsertionPort port;
        QVERIFY(syncWait(port.captureTarget()).sessionId);

        FieldTarget b(Field::gtk3, *m_x);
        QVERIFY(b.start());
        QVERIFY(waitFocusedWithPinyin(b));
        QVERIFY(!syncWait(port.validateTarget()));

        const DesktopInsertResult r = syncWait(port.insertText(kLines));
        QCOMPARE(r.method, DesktopInsertMethod::inputMethod);
        QVERIFY(r.ok);
        QTRY_COMPARE_WITH_TIMEOUT(a.value(), kLines, 5000);
        QCOMPARE(b.value(), QString());
    }

    // The add-on commits only into the program the caller names: a focus that moved to another program gets
    // nothing, and the caller hears so.
    void addonRefusesAnotherProgram() {
        FieldTarget target(Field::qtLine, *m_x);
        QVERIFY(target.start());
        QVERIFY(waitFocusedWithPinyin(target));
        const std::optional<Fcitx5Route::Focused> focused = m_route.focused();
        QVERIFY(focused);
        QCOMPARE(focused->frontend, QStringLiteral("dbus"));
        QCOMPARE(m_route.commit(QStringLiteral("some-other-program"), kLine), Fcitx5Route::Commit::refused);
        QCOMPARE(m_route.commit(focused->program, kLine), Fcitx5Route::Commit::committed);
        QTRY_COMPARE_WITH_TIMEOUT(target.value(), kLine, 5000);
    }

    // Without fcitx5 (the desktop's frontends still ask for it), or with a fcitx5 that does not answer, the
    // service takes the accessibility bus, as before, and the text lands there once.
    void withoutFcitx5TakesTheNextRoute_data() {
        QTest::addColumn<Field>("field");
        QTest::addColumn<bool>("hung");
        QTest::newRow("gtk3 entry, fcitx5 not answering") << Field::gtk3 << true;
        QTest::newRow("qt multi-line, fcitx5 not answering") << Field::qtMulti << true;
        QTest::newRow("gtk3 entry, no fcitx5") << Field::gtk3 << false;
        QTest::newRow("qt multi-line, no fcitx5") << Field::qtMulti << false;
    }
    void withoutFcitx5TakesTheNextRoute() {
        QFETCH(Field, field);
        QFETCH(bool, hung);
        FieldTarget target(field, *m_x);
        if (hung) {
            QVERIFY(target.start());
            QVERIFY(waitFocusedWithPinyin(target));
            m_fcitx->freeze(true);
        } else {
            m_fcitx->stop();
            QVERIFY(QTest::qWaitFor([] { return !Fcitx5Session::addonAnswers(); }, 5000));
            QVERIFY(target.start());
        }
        const auto thaw = qScopeGuard([&] { m_fcitx->freeze(false); });
        registerLinuxInsertionService({});
        DesktopInsertionPort port;
        QVERIFY(syncWait(port.captureTarget()).sessionId);
        const DesktopInsertResult r = syncWait(port.insertText(kLine));
        QCOMPARE(r.method, DesktopInsertMethod::accessibility);
        QVERIFY(r.ok);
        QTRY_COMPARE_WITH_TIMEOUT(target.value(), kLine, 5000);
    }
};

QTEST_MAIN(InsertFcitx5Test)
#include "test_insert_fcitx5.moc"
