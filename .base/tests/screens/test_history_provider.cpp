// The history list entry: fetch the service's copy, merge it, load the local list; a silent or broken service
// leaves the local records; reloads keep the old list readable and the latest one wins.
#include "screen_fixture.h"

#include <QTest>

Q_DECLARE_METATYPE(ScriptedReply)

namespace {

QStringList idsOf(const QList<HistoryItem>& items) {
    QStringList ids;
    for (const HistoryItem& i : items)
        ids << i.id;
    return ids;
}

} // namespace

class HistoryProviderTest : public QObject {
    Q_OBJECT

    static const AsyncValue<QList<HistoryItem>>& value(ScreenFixture& f) { return f.container->read(historyProvider); }
    static bool settled(ScreenFixture& f) { return !value(f).isLoading; }

private Q_SLOTS:
    // What the list holds after one load, for each way the service can answer. The box starts with a record made
    // here and a record that came from the service earlier ("srv-old").
    void loadMergesOrKeepsLocal_data() {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QStringList>("expectedIds");

        ScreenFixture f; // only to build records
        const QByteArray remote = historyJson({f.record("srv-new", "translate", "a", "b", "2025-03-07T06:05:09.000Z")});
        const QStringList merged{"srv-new", "local-1"};
        const QStringList localOnly{"local-1", "srv-old"};
        QTest::newRow("service lists records") << ScriptedReply::json(remote) << merged;
        QTest::newRow("service lists nothing") << ScriptedReply::json("[]") << QStringList{"local-1"};
        QTest::newRow("status 500") << ScriptedReply::http(500, R"({"detail":"down"})") << localOnly;
        QTest::newRow("not a list") << ScriptedReply::json(R"({"items":[]})") << localOnly;
        QTest::newRow("element with a number") << ScriptedReply::json(R"([{"id":"x","mode":3}])") << localOnly;
        QTest::newRow("not JSON") << ScriptedReply::http(200, "<html>", "text/html") << localOnly;
        QTest::newRow("connection dropped") << ScriptedReply::drop() << localOnly;
        QTest::newRow("connection reset") << ScriptedReply::reset() << localOnly;
        QTest::newRow("no answer within the time limit") << ScriptedReply{{}, 0, ScriptedReply::End::Hold} << localOnly;
    }
    void loadMergesOrKeepsLocal() {
        QFETCH(ScriptedReply, reply);
        QFETCH(QStringList, expectedIds);
        ScreenFixture f;
        f.save(f.record("local-1", "dictation", "r", "local", "2025-03-06T10:00:00"));
        f.save(f.record("srv-old", "dictation", "r", "old", "2025-01-01T10:00:00Z"));
        f.server.script(reply);

        QVERIFY(value(f).isLoading);
        QVERIFY(!value(f).hasData());
        QTRY_VERIFY_WITH_TIMEOUT(settled(f), 10000);
        QVERIFY2(!value(f).hasError(), qPrintable(value(f).errorText()));
        QCOMPARE(idsOf(*value(f).data), expectedIds);
        QCOMPARE(f.storedIds(), expectedIds);
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.server.requests()[0].method, QByteArray("GET"));
        QCOMPARE(f.server.requests()[0].target, QByteArray("/v1/history"));
    }

    void unusableStoreIsTheOnlyError() {
        ScreenFixture f(/*initStore=*/false);
        f.server.script(ScriptedReply::json("[]"));
        QTRY_VERIFY_WITH_TIMEOUT(settled(f), 10000);
        QVERIFY(value(f).hasError());
        QVERIFY(!value(f).hasData());
        QCOMPARE(value(f).errorText(), QStringLiteral("Bad state: LocalStore 未 init"));
    }

    void invalidationBeforeFirstReadDoesNothing() {
        ScreenFixture f;
        f.container->invalidate(historyProvider);
        f.container->invalidate(historyProvider);
        QTest::qWait(50);
        QCOMPARE(f.server.requests().size(), 0);
        f.server.script(ScriptedReply::json("[]"));
        QTRY_VERIFY_WITH_TIMEOUT(settled(f), 10000);
        QCOMPARE(f.server.requests().size(), 1);
    }

    // A reload keeps the previous list readable until it ends; of two overlapping reloads the later one wins even
    // when the earlier one answers last.
    void reloadKeepsOldListAndLatestWins() {
        ScreenFixture f;
        f.save(f.record("local-1", "dictation", "r", "one", "2025-03-06T10:00:00"));
        f.server.script(ScriptedReply::json("[]"));
        QTRY_VERIFY_WITH_TIMEOUT(settled(f), 10000);
        QCOMPARE(idsOf(*value(f).data), QStringList{"local-1"});

        ScriptedReply slow = ScriptedReply::json(historyJson({f.record("srv-a", "dictation", "", "", "2025-01-01")}));
        slow.delayMs = 400;
        f.server.script(slow);
        f.server.script(ScriptedReply::json(historyJson({f.record("srv-b", "dictation", "", "", "2025-01-01")})));
        f.container->invalidate(historyProvider);
        QVERIFY(value(f).isLoading);
        QCOMPARE(idsOf(*value(f).data), QStringList{"local-1"});
        QTRY_COMPARE_WITH_TIMEOUT(f.server.requests().size(), 2, 5000);
        f.container->invalidate(historyProvider);
        QVERIFY(value(f).isLoading);
        QCOMPARE(idsOf(*value(f).data), QStringList{"local-1"});

        QTRY_VERIFY_WITH_TIMEOUT(settled(f), 10000);
        QCOMPARE(idsOf(*value(f).data), (QStringList{"local-1", "srv-b"}));
        // The earlier reload's answer arrives later and changes nothing on screen.
        QCOMPARE(f.server.requests().size(), 3);
        QTest::qWait(600);
        QVERIFY(settled(f));
        QCOMPARE(idsOf(*value(f).data), (QStringList{"local-1", "srv-b"}));
    }
};

QTEST_GUILESS_MAIN(HistoryProviderTest)
#include "test_history_provider.moc"
