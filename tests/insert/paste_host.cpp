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
#include "stdio_lines.h"

#include <QGuiApplication>
#include <QTimer>
#include <memory>

namespace {

// The command comes as a pointer the coroutine owns, and each awaited call is made in a statement of its own: GCC 12
// can destroy a coroutine's by-value parameters, and the temporaries of a co_await expression, twice.
QCoro::Task<> run(DesktopInsertionPort* port, QByteArray* command) {
    const std::unique_ptr<QByteArray> cmd(command);
    if (*cmd == "capture") {
        QCoro::Task<DesktopInsertTarget> capture = port->captureTarget();
        const DesktopInsertTarget t = co_await capture;
        say(t.sessionId ? "captured " + t.appId.value_or(QString()).toUtf8() : QByteArray("captured-none"));
    } else if (cmd->startsWith("insert ")) {
        const QString text = QString::fromUtf8(QByteArray::fromBase64(cmd->mid(7)));
        QCoro::Task<DesktopInsertResult> insert = port->insertText(text);
        const DesktopInsertResult r = co_await insert;
        say("inserted " + desktopInsertMethodName(r.method).toUtf8() + (r.ok ? " ok" : " failed"));
    } else if (*cmd == "quit") {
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

    onStdinLines(
        &app,
        [&port](const QByteArray& cmd) {
            fireAndForget(run(&port, new QByteArray(cmd)), QStringLiteral("paste_host: "));
        },
        [] {}); // the driver went away: stay until it ends us
    QTimer::singleShot(0, &app, [] { say("ready"); });
    const int rc = QGuiApplication::exec();
    say("quitting");
    return rc;
}
