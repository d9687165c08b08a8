// A traced run, not a test: how long from insertText being called until the text is in the target window, for
// the accessibility path and the paste path, against the Qt target window in a process of its own, and, where our
// fcitx5 add-on is built, for the input-method path (fcitx5 with pinyin, a second Qt target typing through it). The
// target stamps every change of its fields with the monotonic clock, which both processes share.
//
//   scripts/desktop-session.sh <build>/bench/insert/bench_insert_latency [iterations]

#include "bench_stats.h"
#include "common/coro.h"
#include "host/linux/fcitx5_route.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_desktop.h"
#include "insert/fcitx5_session.h"
#include "insert/insert_target_driver.h"
#include "insert/insertion_port.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void report(const char* path, const char* what, const QList<double>& ms) {
    std::printf("%-14s %-22s n=%-3lld median %7.2f ms  p90 %7.2f ms  min %7.2f ms  max %7.2f ms\n", path, what,
                static_cast<long long>(ms.size()), percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.0),
                percentile(ms, 1.0));
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const int iterations = argc > 1 ? QByteArray(argv[1]).toInt() : 40;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "needs an X display: run inside scripts/desktop-session.sh\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("INSERT_TARGET"))
        qputenv("INSERT_TARGET", INSERT_TARGET_DEFAULT);
    auto x = X11Desktop::open();
    TargetProcess target(TargetProcess::Kind::qt);
    if (!target.start(true)) {
        std::fprintf(stderr, "target did not start\n");
        return 1;
    }
    const bool active = QTest::qWaitFor([&] { return x->windowPid(x->activeWindow()) == target.pid(); }, 10000);
    target.send("focus multi");
    if (!active || !target.waitLine("focused")) {
        std::fprintf(stderr, "target never got the focus\n");
        return 1;
    }

    const QString text = QStringLiteral("你好，世界! Hello, world. 「测试」😀\n第二行 line 2");
    std::printf("insertText -> text present in a Qt target (%d runs per path, text of %lld UTF-16 units)\n", iterations,
                static_cast<long long>(text.size()));
    const auto run = [&](TargetProcess& target, const char* path, bool accessibility) {
        LinuxInsertOptions options;
        options.useAccessibility = accessibility;
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        QList<double> present, returned, capture;
        for (int i = 0; i < 10; ++i) {
            const qint64 c0 = monotonicNs();
            syncWait(port.captureTarget());
            capture << double(monotonicNs() - c0) / 1e6;
        }
        int wrongMethod = 0;
        for (int i = 0; i < iterations; ++i) {
            target.send("clear");
            if (!target.waitLine("cleared"))
                break;
            while (target.waitLine("changed ", 0)) {
            }
            // As after a copy in another application: the paste has to read and later restore a foreign clipboard.
            const QString before = QStringLiteral("before %1").arg(i);
            if (!accessibility && (!setForeignSelection(QStringLiteral("clipboard"), before) ||
                                   !QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == before; })))
                break;
            const qint64 t0 = monotonicNs();
            const DesktopInsertResult r = syncWait(port.insertText(text));
            const qint64 t1 = monotonicNs();
            if (desktopInsertMethodName(r.method) != QLatin1String(path))
                ++wrongMethod;
            const qint64 at = target.multiHeldAt(text, 3000);
            if (at == 0)
                continue;
            present << double(at - t0) / 1e6;
            returned << double(t1 - t0) / 1e6;
        }
        report(path, "call -> text present", present);
        report(path, "call -> result", returned);
        report(path, "captureTarget", capture);
        if (wrongMethod)
            std::printf("%-14s %d runs answered with another method\n", path, wrongMethod);
    };
    run(target, "accessibility", true);
    run(target, "clipboardPaste", false);
    target.send("quit");

#ifdef BENCH_FCITX5_ADDONS
    // The input-method path: fcitx5 with pinyin, and a Qt target that types through it (accessible as well: the
    // host takes this path first).
    {
        if (qEnvironmentVariableIsEmpty("MIRELO_FCITX5_ADDONS"))
            qputenv("MIRELO_FCITX5_ADDONS", BENCH_FCITX5_ADDONS);
        if (qEnvironmentVariableIsEmpty("MIRELO_FCITX5_SYSTEM_ADDONS"))
            qputenv("MIRELO_FCITX5_SYSTEM_ADDONS", BENCH_FCITX5_SYSTEM_ADDONS);
        Fcitx5Session fcitx;
        if (!fcitx.start()) {
            std::fprintf(stderr, "fcitx5 with our add-on did not start\n");
            return 1;
        }
        qputenv("QT_IM_MODULE", "fcitx");
        TargetProcess imTarget(TargetProcess::Kind::qt);
        if (!imTarget.start(true) ||
            !QTest::qWaitFor([&] { return x->windowPid(x->activeWindow()) == imTarget.pid(); }, 10000)) {
            std::fprintf(stderr, "the input-method target never got the focus\n");
            return 1;
        }
        // A toolkit that has just started can miss telling fcitx5 of its focus: moving it between the fields tells.
        const Fcitx5Route route(1000);
        const QStringList names = Fcitx5Route::programNames(imTarget.pid());
        bool focused = false;
        for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
            imTarget.send(attempt % 2 ? "focus line" : "focus multi");
            (void)imTarget.waitLine("focused");
            imTarget.send("focus multi");
            (void)imTarget.waitLine("focused");
            focused = QTest::qWaitFor(
                [&] {
                    const auto f = route.focused();
                    return f && names.contains(f->program);
                },
                3000);
        }
        if (!focused) {
            std::fprintf(stderr, "fcitx5 never saw the target's field focused\n");
            return 1;
        }
        run(imTarget, "inputMethod", true);
        imTarget.send("quit");
        qunsetenv("QT_IM_MODULE");
    }
#endif

    // xterm: no accessibility, Shift+Insert from the primary selection. Presence is seen by polling the file cat
    // writes, so these figures carry the polling granularity of this loop (well under a millisecond).
    TargetProcess term(TargetProcess::Kind::xterm);
    if (!term.start(true) || !QTest::qWaitFor([&] { return x->windowPid(x->activeWindow()) == term.pid(); }, 10000)) {
        std::fprintf(stderr, "xterm never got the focus\n");
        return 1;
    }
    registerLinuxInsertionService(LinuxInsertOptions{});
    DesktopInsertionPort port;
    syncWait(port.captureTarget());
    QList<double> present, returned;
    QString expected;
    for (int i = 0; i < iterations; ++i) {
        expected += text;
        const qint64 t0 = monotonicNs();
        qint64 at = 0;
        auto task = port.insertText(text);
        // Watch the file while the call runs: the text usually lands before the call returns.
        bool done = false;
        DesktopInsertResult r;
        auto waiter = [](QCoro::Task<DesktopInsertResult> t, DesktopInsertResult& out, bool& flag) -> QCoro::Task<> {
            out = co_await t;
            flag = true;
        }(std::move(task), r, done);
        qint64 t1 = 0;
        QElapsedTimer limit;
        limit.start();
        while ((!done || at == 0) && limit.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (at == 0 && term.terminalOutput() == expected)
                at = monotonicNs();
            if (done && t1 == 0)
                t1 = monotonicNs();
        }
        if (at == 0 || t1 == 0 || r.method != DesktopInsertMethod::clipboardPaste)
            continue;
        present << double(at - t0) / 1e6;
        returned << double(t1 - t0) / 1e6;
    }
    report("xterm paste", "call -> text present", present);
    report("xterm paste", "call -> result", returned);
    return 0;
}
