// The tray in a Wayland session: a headless sway session (scripts/wayland-session.sh) whose bar, swaybar, is the
// tray host (the StatusNotifierWatcher of the session bus). The application's tray (DesktopTrayService on
// QtTrayPlugin, an X client of XWayland as the application is there) shows its icon as a StatusNotifierItem: the
// watcher lists it, swaybar draws it, a click on it shows the hub, and its menu's 开始口述 starts a dictation.

#include "common/coro.h"
#include "shell/qt_tray_plugin.h"
#include "shell/tray_service.h"
#include "theme/theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// The items the tray host has taken in.
QStringList registeredItems() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcher << QStringLiteral("RegisteredStatusNotifierItems");
    const QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 3000);
    return reply.isValid() ? reply.value().variant().toStringList() : QStringList();
}

// The bottom strip of the screen, where swaybar sits, as the compositor shows it.
QImage barStrip() {
    QProcess grim;
    grim.start(QStringLiteral("grim"), {QStringLiteral("-g"), QStringLiteral("0,760 1280x40"), QStringLiteral("-")});
    if (!grim.waitForFinished(10000))
        return {};
    return QImage::fromData(grim.readAllStandardOutput(), "PNG");
}

// A call from outside, as the tray host makes it; the event loop runs meanwhile, since the object called lives in
// this process.
QString gdbusCall(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session")} + args);
    (void)QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TrayWaylandTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the Wayland session of scripts/wayland-session.sh");
        ensureAssetsLoaded(); // the icon
    }

    void trayIconThroughTheBar() {
        QVERIFY2(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000),
                 "no tray host on the session bus");
        const QImage before = barStrip();
        QVERIFY(!before.isNull());

        int shown = 0, dictations = 0;
        auto plugin = std::make_shared<QtTrayPlugin>();
        DesktopTrayService tray(plugin);
        const auto count = [](int& n) {
            return [&n]() -> QCoro::Task<> {
                ++n;
                co_return;
            };
        };
        syncWait(tray.start([]() -> QCoro::Task<> { co_return; }, count(shown), count(dictations)));
        QVERIFY(tray.installed());

        // Taken in by the tray host, under the bus name Qt registered for it.
        QString item;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QStringList items = registeredItems();
                         item = items.value(0).section(u'/', 0, 0);
                         return items.size() == 1;
                     },
                     10000),
                 qPrintable(registeredItems().join(u' ')));
        // Drawn by swaybar: its strip changed where the tray sits, at the right end.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QImage after = barStrip();
                if (after.size() != before.size())
                    return false;
                for (int y = 0; y < after.height(); ++y)
                    for (int x = after.width() - 200; x < after.width(); ++x)
                        if (after.pixel(x, y) != before.pixel(x, y))
                            return true;
                return false;
            },
            10000));

        // A click on the icon (the host's Activate) shows the hub.
        gdbusCall({QStringLiteral("--dest"), item, QStringLiteral("--object-path"),
                   QStringLiteral("/StatusNotifierItem"), QStringLiteral("--method"),
                   QStringLiteral("org.kde.StatusNotifierItem.Activate"), QStringLiteral("1270"),
                   QStringLiteral("790")});
        QTRY_COMPARE_WITH_TIMEOUT(shown, 1, 5000);

        // The menu, as the host reads it (com.canonical.dbusmenu): its 开始口述 item starts a dictation.
        const QString menuReply = gdbusCall({QStringLiteral("--dest"), item, QStringLiteral("--object-path"),
                                             QStringLiteral("/StatusNotifierItem"), QStringLiteral("--method"),
                                             QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                             QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        static const QRegularExpression objectPath(QStringLiteral("objectpath '([^']+)'"));
        const QString menu = objectPath.match(menuReply).captured(1);
        QVERIFY2(!menu.isEmpty(), qPrintable(menuReply));
        // The layout is read as gdbus prints it: "(7, {'label': <'开始口述（…）'>, …}, [])".
        QString layout;
        QRegularExpressionMatch dictate;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         layout = gdbusCall({QStringLiteral("--dest"), item, QStringLiteral("--object-path"), menu,
                                             QStringLiteral("--method"),
                                             QStringLiteral("com.canonical.dbusmenu.GetLayout"), QStringLiteral("--"),
                                             QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("[]")});
                         static const QRegularExpression entry(
                             QStringLiteral("\\((\\d+), \\{[^}]*'label': <'开始口述"));
                         dictate = entry.match(layout);
                         return dictate.hasMatch();
                     },
                     5000),
                 qPrintable(layout));
        gdbusCall({QStringLiteral("--dest"), item, QStringLiteral("--object-path"), menu, QStringLiteral("--method"),
                   QStringLiteral("com.canonical.dbusmenu.Event"), dictate.captured(1), QStringLiteral("clicked"),
                   QStringLiteral("<0>"), QStringLiteral("0")});
        QTRY_COMPARE_WITH_TIMEOUT(dictations, 1, 5000);
        QCOMPARE(shown, 1);

        // Gone from the host when the tray stops.
        syncWait(tray.stop());
        QTRY_COMPARE_WITH_TIMEOUT(registeredItems(), QStringList(), 10000);
    }
};

QTEST_MAIN(TrayWaylandTest)
#include "test_tray_wayland.moc"
