// The window layer against the real X server and openbox: a switch from the hub's shape to the bar's waits for
// the window manager through events, not on the window thread, and the bar still appears at its place.

#include "shell/qt_window_layer.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>

namespace {

// The client area of a native window as the X server has it.
QRect nativeRect(WId id) {
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)});
    p.waitForFinished(5000);
    const QString info = QString::fromUtf8(p.readAllStandardOutput());
    auto value = [&](const char* key) {
        const qsizetype at = info.indexOf(QLatin1String(key));
        return at < 0 ? -1 : info.mid(at + qstrlen(key)).section(u'\n', 0, 0).trimmed().toInt();
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

// Counts the events of one type a watched object receives.
class EventCounter : public QObject {
public:
    EventCounter(QEvent::Type type, int* count) : m_type(type), m_count(count) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type)
            ++*m_count;
        return false;
    }

private:
    QEvent::Type m_type;
    int* m_count;
};

} // namespace

class WindowLayerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
    }

    // The window gets the flags that setWindowFlags would give it; flags it has already are not set again, which
    // would re-apply the style to every widget inside (under an application style sheet, as the hub's).
    void readyToShowSetsOnlyFlagsThatChange_data() {
        QTest::addColumn<bool>("skipTaskbar");
        QTest::addColumn<bool>("titleBarHidden");
        QTest::addColumn<Qt::WindowFlags>("wanted");
        QTest::addColumn<bool>("restyled");
        QTest::newRow("hub: the flags it has") << false << false << Qt::WindowFlags(Qt::Window) << false;
        QTest::newRow("no title bar") << false << true << (Qt::Window | Qt::FramelessWindowHint) << true;
        QTest::newRow("out of the task bar") << true << false << Qt::WindowFlags(Qt::Tool) << true;
    }
    void readyToShowSetsOnlyFlagsThatChange() {
        QFETCH(bool, skipTaskbar);
        QFETCH(bool, titleBarHidden);
        QFETCH(Qt::WindowFlags, wanted);
        QFETCH(bool, restyled);
        const QString sheet = qApp->styleSheet();
        qApp->setStyleSheet(QStringLiteral("QLabel { color: #191511; }"));
        QWidget window;
        auto* label = new QLabel(QStringLiteral("芦汐"), &window);
        label->ensurePolished();
        int styleChanges = 0;
        EventCounter counter(QEvent::StyleChange, &styleChanges);
        label->installEventFilter(&counter);
        QtWindowLayer layer(&window);
        WindowOptions options;
        options.skipTaskbar = skipTaskbar;
        options.titleBarHidden = titleBarHidden;
        layer.waitUntilReadyToShow(options, {});
        QWidget reference;
        reference.setWindowFlags(wanted);
        QCOMPARE(window.windowFlags(), reference.windowFlags());
        QCOMPARE(styleChanges > 0, restyled);
        label->removeEventFilter(&counter);
        qApp->setStyleSheet(sheet);
    }

    void shapeSwitchDoesNotWaitOnTheWindowThread_data() {
        QTest::addColumn<bool>("toBar");
        QTest::newRow("hub to bar") << true;
        QTest::newRow("bar back to hub") << false;
    }
    void shapeSwitchDoesNotWaitOnTheWindowThread() {
        QFETCH(bool, toBar);
        QWidget window;
        QtWindowLayer layer(&window);
        WindowOptions hub;
        hub.size = QSize(640, 480);
        hub.title = QStringLiteral("window layer test");
        bool ready = false;
        layer.waitUntilReadyToShow(hub, [&ready]() -> QCoro::Task<> {
            ready = true;
            co_return;
        });
        QTRY_VERIFY(ready);
        layer.setPosition(QPoint(100, 100));
        if (!toBar) {
            layer.setTitleBarHidden(true);
            layer.setSkipTaskbar(true);
            layer.setAlwaysOnTop(true);
            layer.setFocusable(false);
            layer.setSize(QSize(360, 72));
        }
        layer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(300); // framed by the window manager

        // The other shape: the window manager has to let go of the unmapped window before it is placed again.
        const QPoint place(200, 300);
        const QSize size = toBar ? QSize(360, 72) : QSize(640, 480);
        layer.setTitleBarHidden(toBar);
        layer.setSkipTaskbar(toBar);
        layer.setAlwaysOnTop(toBar);
        layer.setFocusable(!toBar);
        layer.setSize(size);
        layer.setPosition(place);
        layer.show();
        // The call came back before the window manager answered: the map waits for it, the thread does not.
        QVERIFY(!window.isVisible());
        QVERIFY(layer.showPending());
        QTRY_VERIFY(window.isVisible());
        // (Qt may have made a new native window for the new shape: the one the widget has now.)
        QTRY_COMPARE(nativeRect(window.windowHandle()->winId()), QRect(place, size));
    }
};

QTEST_MAIN(WindowLayerTest)
#include "test_window_layer.moc"
