#pragma once

// The line protocol of the helper programs that the insertion tests drive (insert_target, paste_host): commands
// come on stdin one per line, answers go to stdout one per line.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

// Writes one answer line at once.
inline void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Calls `command` with each line (trimmed) as it arrives, and `closed` once stdin has ended (the driver went
// away). Both run on `context`'s thread for as long as it lives.
inline void onStdinLines(QObject* context, std::function<void(const QByteArray&)> command,
                         std::function<void()> closed) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, context, [=] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            notifier->setEnabled(false);
            closed();
            return;
        }
        pending->append(buf, n);
        qsizetype nl;
        while ((nl = pending->indexOf('\n')) >= 0) {
            const QByteArray cmd = pending->left(nl).trimmed();
            pending->remove(0, nl + 1);
            command(cmd);
        }
    });
}
