// What a screen reader finds on the accessibility bus (AT-SPI), asked from another process as a screen reader would:
// the rows of the account page that open 设置 and 个人词典 are buttons it can press, and the 触发方式 choices of
// 设置 are in a group of that name.
#include "app/app_router.h"
#include "features/account/account_page.h"
#include "features/settings/settings_page.h"
#include "screen_fixture.h"
#include "screens/app_window.h"
#include "store/desktop_prefs.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

class AccessibilityBusTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<MireloApp> app;

    // Runs the probe while this process goes on serving the bus; its output, or a failure message.
    QString probe(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(MIRELO_ATSPI_PROBE),
                QStringList{QString::number(QCoreApplication::applicationPid())} + args);
        QSignalSpy finished(&p, &QProcess::finished);
        if (!p.waitForStarted() || !finished.wait(60000))
            return QStringLiteral("<probe did not finish>");
        QString out = QString::fromUtf8(p.readAllStandardOutput());
        out.chop(out.endsWith(u'\n') ? 1 : 0); // only the line end: a last field may be empty
        return out;
    }
    // name → "role|actions|parent role|parent name"
    QString described(const QString& name) {
        const QStringList f = probe({name}).split(u'\t');
        return f.size() == 5 ? f.mid(1).join(u'|') : f.join(u'|');
    }

private Q_SLOTS:
    void init() {
        f = std::make_unique<ScreenFixture>();
        QVERIFY(openAppWindow(app, *f->container));
    }
    void cleanup() {
        app.reset();
        f.reset();
    }

    void accountRowsArePressableButtons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("route");
        QTest::newRow("设置") << QStringLiteral("设置") << QStringLiteral("/settings");
        QTest::newRow("个人词典") << QStringLiteral("个人词典") << QStringLiteral("/dictionary");
    }
    void accountRowsArePressableButtons() {
        QFETCH(QString, name);
        QFETCH(QString, route);
        QVERIFY(app->router().push(QStringLiteral("/account")));
        QVERIFY(qobject_cast<AccountPage*>(app->router().shell()->branchPage(2)));
        const QStringList seen = described(name).split(u'|');
        QCOMPARE(seen.value(0), QStringLiteral("push button"));
        QVERIFY2(seen.value(1).split(u',').contains(QStringLiteral("Press")), qPrintable(seen.join(u'|')));
        QCOMPARE(app->router().location(), QStringLiteral("/account"));
        QCOMPARE(probe({QStringLiteral("--do"), QStringLiteral("Press"), name}), QStringLiteral("done"));
        QTRY_COMPARE(app->router().location(), route);
    }

    void triggerChoicesAreAGroup_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("toggle") << QStringLiteral("按一下开始、再按一下结束");
        QTest::newRow("hold") << QStringLiteral("按住说话、松开结束");
    }
    void triggerChoicesAreAGroup() {
        QFETCH(QString, name);
        DesktopPrefs prefs(f->boxes.get());
        syncWait(prefs.init());
        auto* page = new SettingsPage(*f->container, prefs, app.get());
        page->resize(app->size());
        page->show();
        const QStringList seen = described(name).split(u'|');
        QCOMPARE(seen.value(0), QStringLiteral("radio button"));
        QCOMPARE(seen.value(3), QStringLiteral("触发方式"));
        delete page;
    }
};

QTEST_MAIN(AccessibilityBusTest)
#include "test_accessibility_bus.moc"
