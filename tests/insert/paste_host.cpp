// The Linux insertion service in a process of its own, for tests that end that process: by its own quit, by a
// signal, or by a kill. It runs the service as the application does (registerLinuxInsertionService, and
// SIGTERM/SIGINT through the normal quit), without the accessibility bus, so insertions paste. Commands on stdin,
// one per line; answers on stdout:
//   capture          captures the active window; answers "captured <application>" or "captured-none"
//   insert <base64>  inserts the UTF-8 text; answers "inserted <method> <ok|failed>"
//   quit             quits the application
// At start it prints "ready"; after its event loop has ended, "quitting".

#include "common/coro.h"
#include "common/quit_on_signal.h"
#include "host/linux/linux_insertion_service.h"
#include "insert/insertion_port.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QCoro::Task<> run(DesktopInsertionPort& port, QByteArray cmd) {
    if (cmd == "capture") {
        const DesktopInsertTarget t = co_await port.captureTarget();
        say(t.sessionId ? "captured " + t.appId.value_or(QString()).toUtf8() : QByteArray("captured-none"));
    } else if (cmd.startsWith("insert ")) {
        const QString text = QString::fromUtf8(QByteArray::fromBase64(cmd.mid(7)));
        const DesktopInsertResult r = co_await port.insertText(text);
        say("inserted " + desktopInsertMethodName(r.method).toUtf8() + (r.ok ? " ok" : " failed"));
    } else if (cmd == "quit") {
        QCoreApplication::quit();
    }
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    quitOnTerminationSignals();
    LinuxInsertOptions options;
    options.useAccessibility = false;
    registerLinuxInsertionService(options);
    DesktopInsertionPort port;

    QByteArray pending;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            notifier.setEnabled(false); // the driver went away: stay until it ends us
            return;
        }
        pending.append(buf, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray cmd = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            fireAndForget(run(port, cmd), QStringLiteral("paste_host: "));
        }
    });
    QTimer::singleShot(0, &app, [] { say("ready"); });
    const int rc = QGuiApplication::exec();
    say("quitting");
    return rc;
}
