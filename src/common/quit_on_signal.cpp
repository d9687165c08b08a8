#include "common/quit_on_signal.h"

#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_wakeFd = -1; // the write end of the pipe the handler wakes the event loop through
const int kSignals[] = {SIGTERM, SIGINT};
bool g_caught[2] = {}; // which of kSignals we handle (one ignored from the start stays ignored)

void onSignal(int) {
    // Only what is safe inside a signal handler: one write, errno kept for the code it interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &byte, 1);
    errno = saved;
}

} // namespace

void quitOnTerminationSignals() {
    int fds[2];
    if (g_wakeFd >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_wakeFd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd = fds[0]] {
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        notifier->setEnabled(false);
        // The next signal is not caught: a quit that hangs can still be ended.
        for (int i = 0; i < 2; ++i)
            if (g_caught[i])
                std::signal(kSignals[i], SIG_DFL);
        // exit(), not quit(): quit() first asks every shown window to close, and the hub refuses (it closes to the
        // tray), which cancels the quit. The tray's 退出 ends the loop the same way.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        // A signal ignored by whoever started us (a shell's background job and SIGINT) stays ignored.
        struct sigaction old {};
        if (sigaction(kSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        g_caught[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
    }
}

#else

void quitOnTerminationSignals() {}

#endif
