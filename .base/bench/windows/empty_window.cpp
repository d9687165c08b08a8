// The yardstick of the start-up figure under wine: an empty Qt window of the hub's size, reporting its first drawn
// frame the way mirelo.exe does with MIRELO_TRACE_STARTUP (bench/windows/bench-wine-startup.sh).
#include "app/first_frame.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("empty"));
    window.resize(980, 720);
    window.show();
    traceFirstFrame(&window);
    return QApplication::exec();
}
