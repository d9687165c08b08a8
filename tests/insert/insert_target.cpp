// A small window used as a real insertion target by the tests and the latency run: a line edit and a multi-line
// edit. It reads commands on stdin, one per line, and answers on stdout:
//   focus line | focus multi   give that field the keyboard focus (and raise the window)
//   clear                      empty both fields; answers "cleared"
//   dump                       answers "dump <line> <multi>" with both contents in Base64 of UTF-8
//   preedit                    answers "preedit <text>": the input method's preedit shown in the focused field,
//                              in Base64 of UTF-8 (empty when none)
//   stall <ms>                 answers "stalling", then blocks its event loop that long: every accessibility
//                              call meanwhile waits (a busy or hung application)
//   stall-on-change <ms>       blocks that long at the next change of a field: the accessibility call that made
//                              the change answers late; answers "armed"
//   quit
// At start it prints "ready <window id>"; each change of a field prints "changed <monotonic ns> <line> <multi>"
// so a run can tell when the text arrived.

#include "stdio_lines.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Remembers the preedit an input method last showed in a field: the widgets keep it to themselves.
class PreeditWatch : public QObject {
public:
    QString preedit;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::InputMethod)
            preedit = static_cast<QInputMethodEvent*>(event)->preeditString();
        else if (event->type() == QEvent::FocusOut)
            preedit.clear();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("insert_target"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("insert-target"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit(&window);
    line->setAccessibleName(QStringLiteral("line"));
    auto* multi = new QPlainTextEdit(&window);
    multi->setAccessibleName(QStringLiteral("multi"));
    layout->addWidget(line);
    layout->addWidget(multi);
    window.resize(420, 260);
    PreeditWatch preeditWatch;
    line->installEventFilter(&preeditWatch);
    multi->installEventFilter(&preeditWatch);

    const auto contents = [&] {
        return line->text().toUtf8().toBase64() + ' ' + multi->toPlainText().toUtf8().toBase64();
    };
    int stallOnChangeMs = 0;
    const auto stall = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    const auto changed = [&] {
        say("changed " + QByteArray::number(monotonicNs()) + ' ' + contents());
        if (const int ms = std::exchange(stallOnChangeMs, 0))
            stall(ms);
    };
    QObject::connect(line, &QLineEdit::textChanged, &window, changed);
    QObject::connect(multi, &QPlainTextEdit::textChanged, &window, changed);

    const auto run = [&](const QByteArray& cmd) {
        if (cmd == "focus line" || cmd == "focus multi") {
            window.activateWindow();
            window.raise();
            (cmd.endsWith("line") ? static_cast<QWidget*>(line) : multi)->setFocus(Qt::OtherFocusReason);
            say("focused");
        } else if (cmd == "clear") {
            line->clear();
            multi->clear();
            say("cleared");
        } else if (cmd == "dump") {
            say("dump " + contents());
        } else if (cmd == "preedit") {
            say("preedit " + preeditWatch.preedit.toUtf8().toBase64());
        } else if (cmd.startsWith("stall ")) {
            say("stalling");
            stall(cmd.mid(6).toInt());
        } else if (cmd.startsWith("stall-on-change ")) {
            stallOnChangeMs = cmd.mid(16).toInt();
            say("armed");
        } else if (cmd == "quit") {
            QApplication::quit();
        }
    };
    onStdinLines(&window, run, [] { QApplication::quit(); }); // the driver went away

    window.show();
    line->setFocus();
    QTimer::singleShot(0, &window, [&] { say("ready " + QByteArray::number(qulonglong(window.winId()))); });
    return QApplication::exec();
}
