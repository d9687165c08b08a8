// A repeated run, not a test: each real application target (Chromium fields, xfce4-terminal, GTK 4 and GTK 3, our
// Qt 6 window, FeatherPad, Tk with a clipboard manager, our double-read targets, read-only fields) gets the same
// insertion many times through the insertion port, and the run prints per target how often the text landed exactly
// once, how often the host claimed success for text that did not land (a result that owns up to being unconfirmed,
// the text left on the clipboard, counts as honest instead), how often the user's clipboard or primary selection
// was not what it was before, the latency of insertText, and the longest stall of this process's event loop while
// capturing and inserting (a 1 ms timer on the UI thread).
//
//   scripts/desktop-session.sh <build>/bench/insert/bench_insert_apps [iterations] [target name filter]

#include "bench_stats.h"
#include "common/coro.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_desktop.h"
#include "insert/app_targets.h"
#include "insert/insertion_port.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include <X11/keysym.h>

namespace {

// The longest gap between two ticks of a 1 ms timer on the UI thread while it runs.
class StallProbe {
public:
    StallProbe() {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longestNs = qMax(m_longestNs, now - m_last);
            m_last = now;
        });
    }
    void start() {
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double stopMs() {
        m_timer.stop();
        m_longestNs = qMax(m_longestNs, m_clock.nsecsElapsed() - m_last);
        const double ms = double(m_longestNs) / 1e6;
        m_longestNs = 0;
        return ms;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longestNs = 0;
};

struct Case {
    App app;
    ClipboardReader::Kind reader;
    bool accessibility;
    const char* label;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DOUBLE_READ_TARGET"))
        qputenv("DOUBLE_READ_TARGET", BENCH_DOUBLE_READ_TARGET);
    if (qEnvironmentVariableIsEmpty("INSERT_TARGET"))
        qputenv("INSERT_TARGET", BENCH_INSERT_TARGET);
    if (qEnvironmentVariableIsEmpty("MIRELO_SOURCE_DIR"))
        qputenv("MIRELO_SOURCE_DIR", BENCH_SOURCE_DIR);
    QApplication app(argc, argv);
    const int iterations = argc > 1 ? qMax(1, atoi(argv[1])) : 50;
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "needs an X display: run inside scripts/desktop-session.sh\n");
        return 1;
    }
    auto x = X11Desktop::open();
    using R = ClipboardReader::Kind;
    const Case cases[] = {
        {App::chromiumTextarea, R::none, true, "chromium textarea"},
        {App::chromiumTextarea, R::none, false, "chromium textarea, paste only"},
        {App::chromiumInput, R::clipman, true, "chromium input, clipman"},
        {App::chromiumReadonly, R::none, true, "chromium read-only"},
        {App::xfceTerminal, R::none, true, "xfce4-terminal"},
        {App::gtk4Entry, R::none, true, "gtk4 entry"},
        {App::gtk3Entry, R::none, true, "gtk3 entry"},
        {App::qt6Line, R::none, true, "qt6 line edit"},
        {App::featherPad, R::none, true, "featherpad"},
        {App::gtk3ReadonlyView, R::none, true, "gtk3 read-only view"},
        {App::tkEntry, R::clipman, true, "tk entry, clipman"},
        {App::tkEntry, R::watcher, true, "tk entry, clipboard watcher"},
        {App::doubleRead, R::watcher, true, "two reads at once, watcher"},
        {App::doubleReadGap, R::none, true, "two reads 30 ms apart"},
    };
    std::printf("%-30s %5s %6s %6s %6s %6s %9s %9s %9s  %s\n", "target", "n", "exact", "honest", "false+", "lost",
                "median", "p90", "stall", "methods");
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.label);
        if (!filter.isEmpty() && !name.contains(filter))
            continue;
        if (!AppTarget::available(c.app)) {
            std::printf("%-30s not installed\n", c.label);
            continue;
        }
        ClipboardReader reader(c.reader);
        AppTarget target(c.app, *x);
        if (!reader.start() || !target.start()) {
            std::printf("%-30s did not start\n", c.label);
            continue;
        }
        LinuxInsertOptions options;
        options.useAccessibility = c.accessibility && qEnvironmentVariableIsEmpty("BENCH_NO_ATSPI");
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        if (isChromium(c.app) && c.accessibility)
            (void)QTest::qWaitFor(
                [&] {
                    const auto t = syncWait(port.captureTarget());
                    return t.elementHint && !t.elementHint->startsWith(QLatin1String("document"));
                },
                15000);

        int exact = 0, honest = 0, falseSuccess = 0, lost = 0;
        QList<double> latency;
        double stall = 0;
        QMap<QString, int> methods;
        QString expected = target.initial();
        StallProbe probe;
        QClipboard* cb = QGuiApplication::clipboard();
        for (int i = 0; i < iterations; ++i) {
            // Chromium's window title, which reports the field's value, stops at 4,096 characters (about 56 of these
            // texts once percent-encoded): the field is emptied before it gets there.
            if (isChromium(c.app) && !isReadOnly(c.app) && expected.size() > 600) {
                (void)x->sendChord({XK_Control_L, XK_a});
                (void)x->sendChord({XK_BackSpace});
                if (!QTest::qWaitFor([&] { return target.value().isEmpty(); }, 3000))
                    std::printf("  could not empty the field\n");
                expected = target.value();
            }
            const QString text = QStringLiteral("第%1次 dictation %1，好的。").arg(i);
            const QString before = QStringLiteral("剪贴板 %1").arg(i);
            const QString beforePrimary = QStringLiteral("primary %1").arg(i);
            if (!setForeignSelections(*x, before, beforePrimary)) {
                std::printf("  could not set the selections\n");
                continue;
            }
            probe.start();
            syncWait(port.captureTarget());
            QElapsedTimer clock;
            clock.start();
            const DesktopInsertResult r = syncWait(port.insertText(text));
            latency << double(clock.nsecsElapsed()) / 1e6;
            if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                std::printf("  %s ok=%d %s\n", qPrintable(desktopInsertMethodName(r.method)), r.ok, qPrintable(r.message.value_or(QString())));
            stall = qMax(stall, probe.stopMs());
            methods[desktopInsertMethodName(r.method)]++;
            if (r.method == DesktopInsertMethod::clipboardOnly) {
                QTest::qWait(200);
                const bool untouched = target.value() == expected;
                if (untouched && cb->text() == text)
                    ++honest;
                else
                    expected = target.value(); // landed anyway (or something else happened): count as neither
                continue;
            }
            expected += text;
            const bool landed = QTest::qWaitFor([&] { return target.value() == expected; }, 3000);
            QTest::qWait(100);
            if (landed && target.value() == expected)
                ++exact;
            else {
                // Missing text the result owned up to (unconfirmed: the text stays on the clipboard and the user is
                // told to look) is honest; anything else claimed a success that did not happen.
                if (r.unconfirmed && cb->text() == text)
                    ++honest;
                else
                    ++falseSuccess;
                std::printf("  #%d not there: %s ok=%d unconfirmed=%d %s\n", i, qPrintable(desktopInsertMethodName(r.method)),
                            r.ok, r.unconfirmed, qPrintable(r.message.value_or(QString())));
                if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                    std::printf("    expected …%s\n    field    …%s\n", qPrintable(expected.right(60)),
                                qPrintable(target.value().right(60)));
                expected = target.value();
                continue;
            }
            if (!r.unconfirmed &&
                (cb->text(QClipboard::Clipboard) != before || cb->text(QClipboard::Selection) != beforePrimary))
                ++lost;
        }
        QStringList m;
        for (auto it = methods.constBegin(); it != methods.constEnd(); ++it)
            m << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        std::printf("%-30s %5d %6d %6d %6d %6d %7.1fms %7.1fms %7.1fms  %s\n", c.label, iterations, exact, honest,
                    falseSuccess, lost, percentile(latency, 0.5), percentile(latency, 0.9), stall,
                    qPrintable(m.join(u' ')));
        std::fflush(stdout);
    }
    return 0;
}
