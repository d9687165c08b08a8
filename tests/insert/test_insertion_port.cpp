// The insertion port and the method channel against a scripted host on the real channel registry, with the
// real (offscreen) clipboard.

#include "common/coro.h"
#include "host/linux/linux_insertion_service.h"
#include "insert/fake_insertion_host.h"
#include "insert/insertion_codec.h"
#include "insert/insertion_port.h"
#include "channel/method_channel.h"
#include "providers/providers.h"
#include "insert/ime_channel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

namespace {

// What the scripted host does with the next call.
enum class HostMode { reply, missing, platformError, unknownMethod, crash };

struct FakeHost {
    HostMode mode = HostMode::reply;
    QVariant reply;
    QList<MethodCall> calls;

    // Registers the recording handler on kDesktopInsertChannel; in missing mode the handler is
    // replaced at once by an empty one, so the channel has no host at all. Calling install again,
    // as captureAndValidate does after a missing-host row, registers the recording handler anew.
    void install() {
        // The lambda reads mode and reply through this at call time, so a test may change them
        // after install and the next call sees the new values. The host object must outlive its
        // registration, which cleanup ends by resetting the registry.
        MethodChannelHost::setHandler(kDesktopInsertChannel, [this](MethodCall call) -> QCoro::Task<QVariant> {
            // The lambda is not itself a coroutine, so the call is recorded at once, before the
            // returned task runs or throws.
            calls << call;
            return answer(mode, reply, call.method);
        });
        if (mode == HostMode::missing)
            MethodChannelHost::setHandler(kDesktopInsertChannel, {});
    }
    // Static so other tests can reuse the same scripted behaviour for handlers that are not a
    // FakeHost. The parameters are taken by value, so the coroutine frame keeps its own copies
    // across any suspension. Because the body uses co_return, its throws reach the caller through
    // the awaited task, which is where the tests' syncWait calls expect them.
    static QCoro::Task<QVariant> answer(HostMode mode, QVariant reply, QString method) {
        switch (mode) {
        case HostMode::platformError:
            // The port logs this as "PlatformException(busy, target not answering, null, null)",
            // the text the platform-error rows in insertText_data and captureAndValidate_data
            // compare against.
            throw PlatformException(QStringLiteral("busy"), QStringLiteral("target not answering"));
        case HostMode::unknownMethod:
            // Worded like the channel's own missing-handler error, so the port sees the same
            // failure as a host that lacks the method.
            throw MissingPluginException(QStringLiteral("No implementation found for method ") + method);
        case HostMode::crash:
            // Not a channel exception: channelFailures shows the channel turns it into a
            // PlatformException with code "error".
            throw std::runtime_error("host fell over");
        case HostMode::reply:
        // Missing mode only lands here if the handler was somehow still registered; install clears
        // it.
        case HostMode::missing:
            break;
        }
        co_return reply;
    }
};

// Holds only messages of the "mirelo" category, whatever their type, so Qt's own output cannot
// disturb the exact-list comparisons the tests make.
QStringList g_log;
void captureLog(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    if (QByteArray(ctx.category) == "mirelo")
        g_log << msg;
}

// Builds a QVariantMap from literal pairs, with Latin-1 keys; a repeated key keeps the last value,
// since QMap::insert replaces.
QVariantMap map(std::initializer_list<std::pair<const char*, QVariant>> items) {
    QVariantMap m;
    for (const auto& [k, v] : items)
        m.insert(QString::fromLatin1(k), v);
    return m;
}

// Put on the clipboard before each test; finding it still there proves the port did not copy
// anything itself.
const QString kSentinel = QStringLiteral("clipboard before");

} // namespace

// These declarations let QTest::addColumn, QFETCH and QVariant carry the enums and structs used as
// data columns.
Q_DECLARE_METATYPE(HostMode)
Q_DECLARE_METATYPE(DesktopInsertMethod)
Q_DECLARE_METATYPE(DesktopInsertTarget)
Q_DECLARE_METATYPE(DesktopInsertResult)
Q_DECLARE_METATYPE(LinuxInsertionService::PasteKeys)

class InsertionPortTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function and every data row: clears handlers left by the previous
    // row, empties the log, captures "mirelo" messages, and resets the clipboard to the sentinel.
    void init() {
        MethodChannelHost::reset();
        g_log.clear();
        qInstallMessageHandler(captureLog);
        QGuiApplication::clipboard()->setText(kSentinel);
    }
    // Passing nullptr restores Qt's default message handler; resetting the registry drops any
    // handler that points at a FakeHost about to go out of scope.
    void cleanup() {
        qInstallMessageHandler(nullptr);
        MethodChannelHost::reset();
    }

    // Checks the two ways the channel itself reports failure, independent of the insertion port.
    void channelFailures() {
        MethodChannel channel(QStringLiteral("a/b"));
        try {
            // No handler is registered for "a/b" after init, so the call fails with a
            // MissingPluginException that names both the method and the channel.
            syncWait(channel.invokeMethod(QStringLiteral("ping")));
            QFAIL("no handler must be missing");
        } catch (const MissingPluginException& e) {
            QCOMPARE(e.textForm(), QStringLiteral("MissingPluginException(No implementation found for method ping on "
                                                  "channel a/b)"));
        }
        // Anything the host throws that is not one of the two channel failures is a failure of the host.
        MethodChannelHost::setHandler(QStringLiteral("a/b"), [](MethodCall) -> QCoro::Task<QVariant> {
            // The crash mode throws std::runtime_error, which is neither channel failure.
            return FakeHost::answer(HostMode::crash, {}, {});
        });
        try {
            syncWait(channel.invokeMethod(QStringLiteral("ping")));
            QFAIL("a crashing host must be a platform error");
        } catch (const PlatformException& e) {
            // The channel wraps the foreign exception with code "error", the exception's what() as
            // message, and null details.
            QCOMPARE(e.code(), QStringLiteral("error"));
            QCOMPARE(e.textForm(), QStringLiteral("PlatformException(error, host fell over, null, null)"));
        }
    }

    // Covers the opposite direction: the host invoking the application, which the hotkey channel
    // uses.
    void callsFromTheHostReachTheApplicationHandler() {
        MethodChannel channel(QStringLiteral("com.mirelo.dezoravuri/desktop_hotkey"));
        // Before the application sets a handler, the host's call finds nothing.
        QVERIFY_THROWS_EXCEPTION(MissingPluginException, syncWait(MethodChannelHost::invokeApp(
                                                             channel.name(), QStringLiteral("dictateToggle"))));
        QList<MethodCall> seen;
        // seen is captured by reference and lives until the end of the test, past every call made
        // here.
        channel.setMethodCallHandler([&seen](MethodCall call) -> QCoro::Task<QVariant> {
            seen << call;
            return FakeHost::answer(HostMode::reply, true, {});
        });
        // The argument 7 reaches the handler unchanged, and the handler's value true comes back to
        // the host.
        const QVariant r = syncWait(MethodChannelHost::invokeApp(channel.name(), QStringLiteral("dictateToggle"), 7));
        QCOMPARE(r, QVariant(true));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QStringLiteral("dictateToggle"));
        QCOMPARE(seen[0].arguments, QVariant(7));
        // The application's handler is not the host's: the app calling this channel still finds nothing.
        QVERIFY_THROWS_EXCEPTION(MissingPluginException, syncWait(channel.invokeMethod(QStringLiteral("x"))));
    }

    // Each row gives the host's behaviour and reply, then the result the port must return, whether
    // the port copied the text to the clipboard itself, and the one log line expected, if any.
    void insertText_data() {
        QTest::addColumn<HostMode>("mode");
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<DesktopInsertMethod>("method");
        QTest::addColumn<QVariant>("message");
        QTest::addColumn<bool>("copiedLocally");
        QTest::addColumn<QString>("log");

        // The method reported whenever the reply names no usable method or the port fell back to
        // copying.
        const auto M = DesktopInsertMethod::clipboardOnly;
        QTest::newRow("uia ok") << HostMode::reply << QVariant(map({{"method", "uia"}, {"ok", true}})) << true
                                << DesktopInsertMethod::uia << QVariant() << false << QString();
        QTest::newRow("accessibility with message")
            << HostMode::reply << QVariant(map({{"method", "accessibility"}, {"ok", true}, {"message", "m"}})) << true
            << DesktopInsertMethod::accessibility << QVariant(QStringLiteral("m")) << false << QString();
        QTest::newRow("paste") << HostMode::reply << QVariant(map({{"method", "clipboardPaste"}, {"ok", true}})) << true
                               << DesktopInsertMethod::clipboardPaste << QVariant() << false << QString();
        // The unconfirmed flag does not change ok or the method the port reports.
        QTest::newRow("typed, unconfirmed")
            << HostMode::reply << QVariant(map({{"method", "virtualKeyboard"}, {"ok", true}, {"unconfirmed", true}}))
            << true << DesktopInsertMethod::virtualKeyboard << QVariant() << false << QString();
        QTest::newRow("input method") << HostMode::reply << QVariant(map({{"method", "inputMethod"}, {"ok", true}}))
                                      << true << DesktopInsertMethod::inputMethod << QVariant() << false << QString();
        // A map reply counts as the host's answer even when unusable: an unknown method name and
        // no ok give ok false and clipboardOnly, and the port copies nothing.
        QTest::newRow("unknown method, no ok") << HostMode::reply << QVariant(map({{"method", "teleport"}})) << false
                                               << M << QVariant() << false << QString();
        QTest::newRow("empty map") << HostMode::reply << QVariant(QVariantMap()) << false << M << QVariant() << false
                                   << QString();
        // Null values count as absent keys, so this row decodes like the empty map.
        QTest::newRow("null values are absent")
            << HostMode::reply << QVariant(map({{"method", QVariant()}, {"ok", QVariant()}, {"message", QVariant()}}))
            << false << M << QVariant() << false << QString();
        // A null reply is not a map: the port copies the text itself and reports success with
        // clipboardOnly, logging nothing.
        QTest::newRow("no reply") << HostMode::reply << QVariant() << true << M << QVariant() << true << QString();
        // A missing host and a host lacking the method end the same way, with the port copying
        // silently.
        QTest::newRow("missing host") << HostMode::missing << QVariant() << true << M << QVariant() << true
                                      << QString();
        QTest::newRow("host without the method")
            << HostMode::unknownMethod << QVariant() << true << M << QVariant() << true << QString();
        // Only a platform error is logged, with the port's method name as prefix, and the text is
        // still copied locally.
        QTest::newRow("platform error")
            << HostMode::platformError << QVariant() << true << M << QVariant() << true
            << QStringLiteral("DesktopInsertionPort.insertText: PlatformException(busy, target not answering, null, "
                              "null)");
    }
    void insertText() {
        QFETCH(HostMode, mode);
        QFETCH(QVariant, reply);
        QFETCH(bool, ok);
        QFETCH(DesktopInsertMethod, method);
        QFETCH(QVariant, message);
        QFETCH(bool, copiedLocally);
        QFETCH(QString, log);
        // Aggregate order is mode, reply, then the empty call list.
        FakeHost host{mode, reply, {}};
        host.install();
        DesktopInsertionPort port;
        // Mixes CJK, an emoji and a newline, so both the clipboard copy and the channel argument
        // must carry non-ASCII, multi-line text unchanged.
        const QString text = QStringLiteral("你好，world! 🎉\n第二行");
        const DesktopInsertResult r = syncWait(port.insertText(text));
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.method, method);
        QCOMPARE(r.message.has_value(), message.isValid());
        if (message.isValid())
            QCOMPARE(*r.message, message.toString());
        // The clipboard holds the text only when the port copied it; otherwise the sentinel set in
        // init is still there.
        QCOMPARE(QGuiApplication::clipboard()->text(), copiedLocally ? text : kSentinel);
        QCOMPARE(g_log, log.isEmpty() ? QStringList() : QStringList{log});
        // In missing mode the recording handler was cleared, so no call was recorded to check.
        if (mode != HostMode::missing) {
            QCOMPARE(host.calls.size(), 1);
            QCOMPARE(host.calls[0].method, QStringLiteral("insertText"));
            // Nothing captured: the text goes without a session id.
            QCOMPARE(host.calls[0].arguments.toMap(), map({{"text", text}}));
        }
    }

    // Replies that use the right keys with wrongly typed values. Unlike an unknown method name,
    // which decodes to a failed result, these must raise TypeError.
    void wrongTypedRepliesReachTheCaller_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("reply");
        QTest::newRow("insert: method not a text")
            << QString::fromUtf8("insertText") << QVariant(map({{"method", 3}, {"ok", true}}));
        QTest::newRow("insert: ok not a bool")
            << QString::fromUtf8("insertText") << QVariant(map({{"method", "uia"}, {"ok", "yes"}}));
        QTest::newRow("insert: message not a text")
            << QString::fromUtf8("insertText") << QVariant(map({{"message", 1.5}}));
        QTest::newRow("insert: unconfirmed not a bool")
            << QString::fromUtf8("insertText") << QVariant(map({{"ok", true}, {"unconfirmed", "yes"}}));
        QTest::newRow("insert: clipboardLost not a bool")
            << QString::fromUtf8("insertText") << QVariant(map({{"ok", true}, {"clipboardLost", 1}}));
        // A non-null reply that is not a map at all.
        QTest::newRow("insert: not a map") << QString::fromUtf8("insertText") << QVariant(QStringLiteral("done"));
        QTest::newRow("capture: appId not a text")
            << QString::fromUtf8("captureTarget") << QVariant(map({{"appId", 12}}));
        QTest::newRow("capture: sessionId a list")
            << QString::fromUtf8("captureTarget") << QVariant(map({{"sessionId", QVariantList{1}}}));
        QTest::newRow("capture: not a map") << QString::fromUtf8("captureTarget") << QVariant(true);
        QTest::newRow("validate: not a bool")
            << QString::fromUtf8("validateTarget") << QVariant(QStringLiteral("true"));
    }
    // A first capture with a good reply stores target s1; only then is the bad reply installed, so
    // each failing call can be checked against a known previous state.
    void wrongTypedRepliesReachTheCaller() {
        QFETCH(QString, method);
        QFETCH(QVariant, reply);
        FakeHost host{HostMode::reply, map({{"sessionId", "s1"}}), {}};
        host.install();
        DesktopInsertionPort port;
        // Capturing first matters for validateTarget: with no target the port answers false
        // without calling the host, as captureAndValidate shows.
        syncWait(port.captureTarget());
        host.reply = reply;
        if (method == QLatin1String("insertText"))
            QVERIFY_THROWS_EXCEPTION(TypeError, syncWait(port.insertText(QStringLiteral("x"))));
        else if (method == QLatin1String("captureTarget"))
            QVERIFY_THROWS_EXCEPTION(TypeError, syncWait(port.captureTarget()));
        else
            QVERIFY_THROWS_EXCEPTION(TypeError, syncWait(port.validateTarget()));
        // A failed capture keeps the previous target; nothing was logged and nothing copied.
        QCOMPARE(port.target()->sessionId, std::optional<QString>(QStringLiteral("s1")));
        // A TypeError is not treated as a host failure: no fallback copy and no log line.
        QVERIFY(g_log.isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->text(), kSentinel);
    }

    // Empty text is answered by the port alone.
    void emptyTextTouchesNothing() {
        FakeHost host;
        host.install();
        DesktopInsertionPort port;
        const DesktopInsertResult r = syncWait(port.insertText(QString()));
        // The emptyText result carries the message compared below.
        QCOMPARE(r, DesktopInsertResult::emptyText());
        QCOMPARE(*r.message, QStringLiteral("空文本"));
        QVERIFY(host.calls.isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->text(), kSentinel);
    }

    // The codec turns any windowId value into text: 4242 becomes "4242", the largest 64-bit
    // unsigned value keeps all 20 digits, 7.0 becomes "7.0", false becomes "false", and a list
    // becomes "[1, a]". An absent or null value gives no windowId.
    void captureReplyWindowId_data() {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QVariant>("windowId");
        QTest::newRow("text") << QVariant(map({{"windowId", "0x3a00007"}})) << QVariant(QStringLiteral("0x3a00007"));
        QTest::newRow("int") << QVariant(map({{"windowId", 4242}})) << QVariant(QStringLiteral("4242"));
        QTest::newRow("64-bit") << QVariant(
                                       map({{"windowId", QVariant::fromValue<qulonglong>(18446744073709551615ULL)}}))
                                << QVariant(QStringLiteral("18446744073709551615"));
        QTest::newRow("double") << QVariant(map({{"windowId", 7.0}})) << QVariant(QStringLiteral("7.0"));
        QTest::newRow("bool") << QVariant(map({{"windowId", false}})) << QVariant(QStringLiteral("false"));
        QTest::newRow("list") << QVariant(map({{"windowId", QVariantList{1, "a"}}}))
                              << QVariant(QStringLiteral("[1, a]"));
        QTest::newRow("absent") << QVariant(map({{"appId", "x"}})) << QVariant();
        QTest::newRow("null") << QVariant(map({{"windowId", QVariant()}})) << QVariant();
    }
    void captureReplyWindowId() {
        QFETCH(QVariant, reply);
        QFETCH(QVariant, windowId);
        // Calls the codec directly, with no channel or port involved.
        const DesktopInsertTarget t = insertion_codec::decodeCaptureReply(reply);
        QCOMPARE(t.windowId.has_value(), windowId.isValid());
        if (windowId.isValid())
            QCOMPARE(*t.windowId, windowId.toString());
    }

    // The host's side of the channel (serveInsertionHost with a scripted InsertionHost), called with raw channel
    // values as a client would send them: arguments of a wrong type count as absent, and the replies are the maps
    // the application reads.
    void hostSideOfTheChannel_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("args");
        // "missing" rows expect a MissingPluginException instead of a reply.
        QTest::addColumn<QVariant>("reply");   // expected; "missing" rows have none
        // Validate rows write sessionId, appId and windowId, and insert rows write text and
        // sessionId, separated by spaces, with "-" for an absent value.
        QTest::addColumn<QString>("received"); // what the host was given, in text form
        // The host's target holds the window id as the text "81788929", yet the reply carries it
        // as an unsigned 64-bit number.
        QTest::newRow("capture: window id travels as a number")
            << QString::fromUtf8("captureTarget") << QVariant()
            << QVariant(map({{"appId", "gedit"},
                             {"windowId", QVariant::fromValue<qulonglong>(81788929)},
                             {"elementHint", "text"},
                             {"sessionId", "s1"}}))
            << QString();
        QTest::newRow("validate: all three keys")
            << QString::fromUtf8("validateTarget")
            << QVariant(map({{"sessionId", "s1"}, {"appId", "gedit"}, {"windowId", "81788929"}})) << QVariant(true)
            << QString::fromUtf8("s1 gedit 81788929");
        // A wrongly typed sessionId is absent, and the other two keys were never sent, so the host
        // sees "- - -" and still answers true.
        QTest::newRow("validate: session id not a text")
            << QString::fromUtf8("validateTarget") << QVariant(map({{"sessionId", 5}})) << QVariant(true)
            << QString::fromUtf8("- - -");
        QTest::newRow("validate: no map") << QString::fromUtf8("validateTarget") << QVariant() << QVariant(true)
                                          << QString::fromUtf8("- - -");
        QTest::newRow("insert: text and session")
            << QString::fromUtf8("insertText") << QVariant(map({{"text", "你好"}, {"sessionId", "s1"}}))
            << QVariant(map({{"method", "uia"}, {"ok", true}})) << QString::fromUtf8("你好 s1");
        // Text 3 becomes empty text and sessionId true becomes absent, giving an empty string, a
        // space and "-".
        QTest::newRow("insert: wrong types are absent")
            << QString::fromUtf8("insertText") << QVariant(map({{"text", 3}, {"sessionId", true}}))
            << QVariant(map({{"method", "uia"}, {"ok", true}})) << QString::fromUtf8(" -");
        // The received column's "missing" marks this row for the early-return branch below.
        QTest::newRow("unknown method") << QString::fromUtf8("teleport") << QVariant() << QVariant()
                                        << QString::fromUtf8("missing");
    }
    void hostSideOfTheChannel() {
        QFETCH(QString, method);
        QFETCH(QVariant, args);
        QFETCH(QVariant, reply);
        QFETCH(QString, received);
        FakeInsertionHost host;
        host.target = DesktopInsertTarget{QStringLiteral("gedit"), QStringLiteral("81788929"), QStringLiteral("text"),
                                          QStringLiteral("s1")};
        host.result = DesktopInsertResult{true, DesktopInsertMethod::uia, std::nullopt};
        // serve puts the scripted host on kDesktopInsertChannel, which the invocations below rely
        // on.
        host.serve();
        MethodChannel channel(kDesktopInsertChannel);
        if (received == QLatin1String("missing")) {
            QVERIFY_THROWS_EXCEPTION(MissingPluginException, syncWait(channel.invokeMethod(method, args)));
            QVERIFY(host.calls.isEmpty());
            return;
        }
        // The reply is compared as raw channel values, not decoded structs.
        QCOMPARE(syncWait(channel.invokeMethod(method, args)), reply);
        // Each served call appends its method name, so exactly one entry proves a single dispatch.
        QCOMPARE(host.calls, QStringList{method});
        // Renders an absent optional as "-", matching the received column.
        const auto text = [](const std::optional<QString>& s) { return s.value_or(QStringLiteral("-")); };
        if (method == QLatin1String("validateTarget")) {
            const DesktopInsertTarget& t = host.validated.first();
            QCOMPARE(text(t.sessionId) + u' ' + text(t.appId) + u' ' + text(t.windowId), received);
        }
        if (method == QLatin1String("insertText")) {
            const DesktopInsertRequest& r = host.inserted.first();
            QCOMPARE(r.text + u' ' + text(r.sessionId), received);
        }
    }

    // Every value a host can answer reaches the port as the host gave it: the port and the host's side share one
    // codec, so each struct comes back equal.
    void structsRoundTripThroughTheChannel_data() {
        QTest::addColumn<DesktopInsertTarget>("target");
        QTest::addColumn<DesktopInsertResult>("result");
        // The maximum 64-bit window id, held as text, crosses the channel as a number and must
        // come back as the same text.
        QTest::newRow("full") << DesktopInsertTarget{QStringLiteral("XTerm"), QStringLiteral("18446744073709551615"),
                                                     QStringLiteral("terminal"), QStringLiteral("s9")}
                              << DesktopInsertResult{true, DesktopInsertMethod::clipboardPaste,
                                                     QStringLiteral("a newer copy stays on the clipboard")};
        // A hexadecimal window id cannot travel as a number and must still survive as text.
        QTest::newRow("text window id, no hint")
            << DesktopInsertTarget{QStringLiteral("app"), QStringLiteral("0x3a00007"), std::nullopt,
                                   QStringLiteral("s2")}
            << DesktopInsertResult{true, DesktopInsertMethod::accessibility, std::nullopt};
        // The two trailing flags are set to true, as the row name describes, so both optional
        // result keys cross the channel.
        QTest::newRow("unconfirmed, previous clipboard lost")
            << DesktopInsertTarget{QStringLiteral("app"), QStringLiteral("7"), std::nullopt, QStringLiteral("s3")}
            << DesktopInsertResult{true, DesktopInsertMethod::clipboardOnly, QStringLiteral("m"), true, true};
        QTest::newRow("nothing captured") << DesktopInsertTarget::empty()
                                          << DesktopInsertResult{false, DesktopInsertMethod::clipboardOnly,
                                                                 QStringLiteral("clipboard unavailable")};
    }
    // The same host serves capture, validate and insert in turn, checking what the port decodes
    // and what the host receives.
    void structsRoundTripThroughTheChannel() {
        QFETCH(DesktopInsertTarget, target);
        QFETCH(DesktopInsertResult, result);
        FakeInsertionHost host;
        host.target = target;
        host.result = result;
        host.serve();
        DesktopInsertionPort port;
        QCOMPARE(syncWait(port.captureTarget()), target);
        QCOMPARE(syncWait(port.validateTarget()), true);
        // The validation carries the session id of the captured target.
        QCOMPARE(host.validated.first().sessionId, target.sessionId);
        QCOMPARE(syncWait(port.insertText(QStringLiteral("文字 ✓"))), result);
        // The insertion carries the text together with the captured session id.
        QCOMPARE(host.inserted.first(), (DesktopInsertRequest{QStringLiteral("文字 ✓"), target.sessionId}));
        // A host that cannot capture here gives the empty target, not the fallback one.
        host.target = std::nullopt;
        QCOMPARE(syncWait(port.captureTarget()), DesktopInsertTarget::empty());
        // Every call here was answered by the host, so the port never copied locally.
        QCOMPARE(QGuiApplication::clipboard()->text(), kSentinel);
    }

    void captureAndValidate_data() {
        QTest::addColumn<HostMode>("mode");
        QTest::addColumn<QVariant>("captureReply");
        QTest::addColumn<QVariant>("validateReply");
        // The session id expected after capture; empty when the target has none.
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("log");
        // windowId 77 arrives as a number and is stored as the text "77".
        const QVariant full = map({{"appId", "XTerm"}, {"windowId", 77}, {"elementHint", "text"}, {"sessionId", "s9"}});
        QTest::newRow("captured, still there")
            << HostMode::reply << full << QVariant(true) << QString::fromUtf8("s9") << true << QString::fromUtf8("");
        QTest::newRow("captured, gone") << HostMode::reply << full << QVariant(false) << QString::fromUtf8("s9")
                                        << false << QString::fromUtf8("");
        // A null validation reply counts as valid.
        QTest::newRow("captured, no validation reply")
            << HostMode::reply << full << QVariant() << QString::fromUtf8("s9") << true << QString::fromUtf8("");
        // A null capture reply gives the empty target with no session id; validation still asks
        // the host, which answers false.
        QTest::newRow("empty capture reply") << HostMode::reply << QVariant() << QVariant(false)
                                             << QString::fromUtf8("") << false << QString::fromUtf8("");
        // With no host the port uses its fallback target, whose session id is
        // "clipboard-fallback", and logs nothing.
        QTest::newRow("missing host") << HostMode::missing << QVariant() << QVariant()
                                      << QString::fromUtf8("clipboard-fallback") << true << QString::fromUtf8("");
        // A platform error during capture is logged once, and the port still uses the fallback
        // target.
        QTest::newRow("platform error")
            << HostMode::platformError << QVariant() << QVariant() << QString::fromUtf8("clipboard-fallback") << true
            << QString::fromUtf8(
                   "DesktopInsertionPort.captureTarget: PlatformException(busy, target not answering, null, null)");
    }
    void captureAndValidate() {
        QFETCH(HostMode, mode);
        QFETCH(QVariant, captureReply);
        QFETCH(QVariant, validateReply);
        QFETCH(QString, sessionId);
        QFETCH(bool, valid);
        QFETCH(QString, log);
        // The first reply serves capture; it is replaced before validation.
        FakeHost host{mode, captureReply, {}};
        host.install();
        DesktopInsertionPort port;
        // Before any capture the port answers by itself.
        QCOMPARE(syncWait(port.validateTarget()), false);
        QVERIFY(host.calls.isEmpty());

        const DesktopInsertTarget t = syncWait(port.captureTarget());
        QCOMPARE(t.sessionId.value_or(QString()), sessionId);
        // The port stores the captured target, including the empty and fallback ones.
        QCOMPARE(port.target(), std::optional<DesktopInsertTarget>(t));
        QCOMPARE(g_log, log.isEmpty() ? QStringList() : QStringList{log});
        if (mode == HostMode::reply && captureReply.isValid())
            QCOMPARE(t, (DesktopInsertTarget{QStringLiteral("XTerm"), QStringLiteral("77"), QStringLiteral("text"),
                                             QStringLiteral("s9")}));
        if (mode == HostMode::reply && !captureReply.isValid())
            QCOMPARE(t, DesktopInsertTarget::empty());
        if (mode != HostMode::reply)
            QCOMPARE(t, DesktopInsertTarget::fallback());

        // The same handler now answers the validation with the second reply.
        host.reply = validateReply;
        QCOMPARE(syncWait(port.validateTarget()), valid);
        // Cleared so the final check covers only the insertion that follows.
        g_log.clear();
        // Only in reply mode does the host see the validation; the three target fields travel as
        // text, and an absent one reads back as an empty string.
        if (mode == HostMode::reply) {
            QCOMPARE(host.calls.size(), 2);
            const QVariantMap args = host.calls[1].arguments.toMap();
            QCOMPARE(args.value(QStringLiteral("sessionId")).toString(), t.sessionId.value_or(QString()));
            QCOMPARE(args.value(QStringLiteral("windowId")).toString(), t.windowId.value_or(QString()));
            QCOMPARE(args.value(QStringLiteral("appId")).toString(), t.appId.value_or(QString()));
        }

        // The next insertion carries the captured session id, the fallback one included.
        host.mode = HostMode::reply;
        host.install();
        host.reply = map({{"method", "clipboardOnly"}, {"ok", true}});
        syncWait(port.insertText(QStringLiteral("x")));
        const QVariantMap args = host.calls.last().arguments.toMap();
        // The sessionId key is present exactly when the captured target had one, the fallback
        // target included.
        QCOMPARE(args.contains(QStringLiteral("sessionId")), !sessionId.isEmpty());
        QCOMPARE(args.value(QStringLiteral("sessionId")).toString(), sessionId);
        QVERIFY(g_log.isEmpty());
    }

    // Validation errs towards true: a host lacking the method or failing with a platform error
    // leaves the target valid, and neither case is logged.
    void validateWithHostLackingTheMethodIsTrue() {
        FakeHost host{HostMode::reply, map({{"sessionId", "s"}}), {}};
        host.install();
        DesktopInsertionPort port;
        syncWait(port.captureTarget());
        host.mode = HostMode::unknownMethod;
        QCOMPARE(syncWait(port.validateTarget()), true);
        host.mode = HostMode::platformError;
        QCOMPARE(syncWait(port.validateTarget()), true);
        QVERIFY(g_log.isEmpty());
    }

    // Without an X display (offscreen here, Wayland in real life) the Linux service only copies.
    void linuxServiceWithoutDisplayOnlyCopies() {
        // Registers the Linux service with default options; under the offscreen platform there is
        // no X display, so capture gives the empty target and insertion only copies.
        registerLinuxInsertionService(LinuxInsertOptions{});
        DesktopInsertionPort port;
        const DesktopInsertTarget t = syncWait(port.captureTarget());
        QCOMPARE(t, DesktopInsertTarget::empty());
        // The empty target is reported as not valid.
        QCOMPARE(syncWait(port.validateTarget()), false);
        const QString text = QStringLiteral("没有显示器 🎤");
        const DesktopInsertResult r = syncWait(port.insertText(text));
        QCOMPARE(r.method, DesktopInsertMethod::clipboardOnly);
        QVERIFY(r.ok);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QVERIFY(g_log.isEmpty());
    }

    // pasteKeysFor chooses the paste chord from the window's instance and class: xterm and urxvt
    // get Shift+Insert, the other listed terminals Ctrl+Shift+V, and an editor or unknown window
    // Ctrl+V.
    void pasteKeys_data() {
        using K = LinuxInsertionService::PasteKeys;
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("wmClass");
        QTest::addColumn<K>("keys");
        QTest::newRow("xterm") << QStringLiteral("xterm") << QStringLiteral("XTerm") << K::shiftInsert;
        QTest::newRow("urxvt") << QStringLiteral("urxvt") << QStringLiteral("URxvt") << K::shiftInsert;
        QTest::newRow("gnome-terminal") << QStringLiteral("gnome-terminal-server") << QStringLiteral("Gnome-terminal")
                                        << K::ctrlShiftV;
        QTest::newRow("konsole") << QStringLiteral("konsole") << QStringLiteral("konsole") << K::ctrlShiftV;
        QTest::newRow("kitty") << QStringLiteral("kitty") << QStringLiteral("kitty") << K::ctrlShiftV;
        QTest::newRow("editor") << QStringLiteral("gedit") << QStringLiteral("Gedit") << K::ctrlV;
        // Empty instance and class fall back to plain Ctrl+V.
        QTest::newRow("unknown") << QString() << QString() << K::ctrlV;
    }
    void pasteKeys() {
        QFETCH(QString, instance);
        QFETCH(QString, wmClass);
        QFETCH(LinuxInsertionService::PasteKeys, keys);
        QCOMPARE(LinuxInsertionService::pasteKeysFor(instance, wmClass), keys);
    }

    // The controller's port and the IME channel's port are separate objects, so a capture on one
    // does not give the other a target.
    void twoPortsOnlyTheControllersCaptures() {
        FakeHost host{HostMode::reply, map({{"sessionId", "s5"}}), {}};
        host.install();
        ProviderContainer c;
        auto& controllerPort = c.read(desktopInsertionPortProvider);
        // The reference form of dynamic_cast throws std::bad_cast if the provider yields another
        // type.
        auto& ime = dynamic_cast<DesktopImeChannel&>(c.read(imeChannelProvider));
        QVERIFY(&ime.port() != &controllerPort);
        // A second read returns the same port instance.
        QCOMPARE(&c.read(desktopInsertionPortProvider), &controllerPort);
        syncWait(controllerPort.captureTarget());

        host.reply = map({{"method", "clipboardOnly"}, {"ok", true}});
        syncWait(ime.commitText(QStringLiteral("复制这段")));
        QCOMPARE(host.calls.last().method, QStringLiteral("insertText"));
        // The IME's port captured nothing, so the insertion carries no sessionId.
        QCOMPARE(host.calls.last().arguments.toMap(), map({{"text", "复制这段"}}));
        QVERIFY(!ime.port().target());

        // Without a host the copy button still delivers: the port copies the text itself.
        MethodChannelHost::reset();
        syncWait(ime.commitText(QStringLiteral("离线")));
        // With no host the port copies the text to the clipboard itself.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("离线"));
    }
};

// QTEST_MAIN creates the application object that the clipboard calls need and runs every private
// slot in order; the moc include supplies the meta-object for those slots.
QTEST_MAIN(InsertionPortTest)
#include "test_insertion_port.moc"
