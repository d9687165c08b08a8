#include "models/models.h"

#include <QTest>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The zone without daylight saving that the cases run in.
void useShanghai() {
#ifdef _WIN32
    // The Windows C runtime reads only the "name, offset" form (offsets count westward).
    qputenv("TZ", "CST-8");
#else
    qputenv("TZ", "Asia/Shanghai");
#endif
    tzset();
}

// A zone with daylight saving. The Windows C runtime applies US rules to any TZ value with a summer zone, so
// there the system's zone is used: the test's environment gives wine TZ=Europe/Berlin, from which wine makes
// the system zone (a real Windows machine has to be set to it).
bool useBerlin() {
#ifdef _WIN32
    qunsetenv("TZ");
    tzset();
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    return zone.Bias == -60 && zone.DaylightBias == -60 && zone.DaylightDate.wMonth == 3 &&
           zone.StandardDate.wMonth == 10;
#else
    qputenv("TZ", "Europe/Berlin");
    tzset();
    return true;
#endif
}

} // namespace

// Tests run with TZ pinned per case where local time matters.
class TimestampTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { useShanghai(); }

    void roundTrip_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("utc");
        QTest::addColumn<QString>("written");

        QTest::newRow("local with micros") << "2025-03-07T14:05:09.123456" << true << false << "2025-03-07T14:05:09.123456";
        QTest::newRow("utc millis only") << "2025-03-07T06:05:09.000Z" << true << true << "2025-03-07T06:05:09.000Z";
        QTest::newRow("offset to utc") << "2025-03-07T14:05:09+08:00" << true << true << "2025-03-07T06:05:09.000Z";
        QTest::newRow("compact offset") << "2025-03-07T14:05:09-0130" << true << true << "2025-03-07T15:35:09.000Z";
        QTest::newRow("hour offset") << "2025-03-07T14:05:09+08" << true << true << "2025-03-07T06:05:09.000Z";
        QTest::newRow("space separator") << "2025-03-07 14:05" << true << false << "2025-03-07T14:05:00.000";
        QTest::newRow("date only") << "2025-03-07" << true << false << "2025-03-07T00:00:00.000";
        QTest::newRow("hour only") << "2025-03-07T09" << true << false << "2025-03-07T09:00:00.000";
        QTest::newRow("seven fraction digits") << "2025-03-07T14:05:09.1234567Z" << true << true << "2025-03-07T14:05:09.123456Z";
        QTest::newRow("comma fraction") << "2025-03-07T14:05:09,5Z" << true << true << "2025-03-07T14:05:09.500Z";
        QTest::newRow("micros only") << "2025-03-07T14:05:09.000001Z" << true << true << "2025-03-07T14:05:09.000001Z";
        QTest::newRow("lower z") << "2025-03-07T14:05:09z" << true << true << "2025-03-07T14:05:09.000Z";
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << true << true << "2024-02-29T00:00:00.000Z";
        QTest::newRow("day overflow rolls") << "2025-02-30T00:00:00Z" << true << true << "2025-03-02T00:00:00.000Z";
        QTest::newRow("empty") << "" << false << false << "";
        QTest::newRow("garbage") << "yesterday" << false << false << "";
        QTest::newRow("month 13") << "2025-13-01" << false << false << "";
        QTest::newRow("trailing junk") << "2025-03-07T14:05:09Zx" << false << false << "";
        QTest::newRow("dangling fraction") << "2025-03-07T14:05:09." << false << false << "";
        QTest::newRow("two digit year") << "25-03-07" << false << false << "";
    }
    void roundTrip() {
        QFETCH(QString, input);
        QFETCH(bool, valid);
        QFETCH(bool, utc);
        QFETCH(QString, written);
        const auto ts = Timestamp::parseIso8601(input);
        QCOMPARE(ts.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(ts->isUtc(), utc);
        QCOMPARE(ts->toIso8601(), written);
        // Writing and reading again yields the same instant and flag.
        const auto again = Timestamp::parseIso8601(ts->toIso8601());
        QVERIFY(again);
        QCOMPARE(again->epochMicros(), ts->epochMicros());
        QCOMPARE(again->isUtc(), ts->isUtc());
    }

    // Local wall times in a zone with daylight saving, around both changes of 2025 (Europe/Berlin: 02:00 CET
    // becomes 03:00 CEST on 30 March, 03:00 CEST becomes 02:00 CET on 26 October).
    void daylightSaving_data() {
        QTest::addColumn<QString>("local");   // as read
        QTest::addColumn<QString>("utc");     // the instant
        QTest::addColumn<QString>("written"); // the instant written back as a local time
        QTest::newRow("winter") << "2025-01-15T12:00:00" << "2025-01-15T11:00:00.000Z" << "2025-01-15T12:00:00.000";
        QTest::newRow("before spring change")
            << "2025-03-30T01:59:59.999" << "2025-03-30T00:59:59.999Z" << "2025-03-30T01:59:59.999";
        QTest::newRow("skipped hour moves on")
            << "2025-03-30T02:30:00" << "2025-03-30T01:30:00.000Z" << "2025-03-30T03:30:00.000";
        QTest::newRow("after spring change")
            << "2025-03-30T03:00:00" << "2025-03-30T01:00:00.000Z" << "2025-03-30T03:00:00.000";
        QTest::newRow("summer") << "2025-07-01T12:00:00" << "2025-07-01T10:00:00.000Z" << "2025-07-01T12:00:00.000";
        QTest::newRow("before autumn change")
            << "2025-10-26T01:59:59" << "2025-10-25T23:59:59.000Z" << "2025-10-26T01:59:59.000";
        QTest::newRow("repeated hour, earlier reading")
            << "2025-10-26T02:30:00" << "2025-10-26T00:30:00.000Z" << "2025-10-26T02:30:00.000";
        QTest::newRow("after autumn change")
            << "2025-10-26T03:00:00" << "2025-10-26T02:00:00.000Z" << "2025-10-26T03:00:00.000";
        QTest::newRow("day before spring change")
            << "2025-03-29T02:30:00" << "2025-03-29T01:30:00.000Z" << "2025-03-29T02:30:00.000";
    }
    void daylightSaving() {
        QFETCH(QString, local);
        QFETCH(QString, utc);
        QFETCH(QString, written);
        if (!useBerlin()) {
            useShanghai();
            QSKIP("the system time zone is not Central European time");
        }
        const auto ts = Timestamp::parseIso8601(local);
        const auto instant = Timestamp::parseIso8601(utc);
        useShanghai();
        QVERIFY(ts && instant);
        QVERIFY(!ts->isUtc());
        QCOMPARE(ts->toUtc().toIso8601(), utc);
        useBerlin();
        const QString back = Timestamp::fromEpochMicros(instant->epochMicros(), false).toIso8601();
        useShanghai();
        QCOMPARE(back, written);
    }

    // The later reading of the repeated hour is written with the same wall time.
    void repeatedHourWritesTheSameWallTime() {
        if (!useBerlin()) {
            useShanghai();
            QSKIP("the system time zone is not Central European time");
        }
        const auto asLocal = [](const char* utc) {
            return Timestamp::fromEpochMicros(Timestamp::parseIso8601(QString::fromLatin1(utc))->epochMicros(), false)
                .toIso8601();
        };
        const QString first = asLocal("2025-10-26T00:30:00Z");
        const QString second = asLocal("2025-10-26T01:30:00Z");
        useShanghai();
        QCOMPARE(first, QStringLiteral("2025-10-26T02:30:00.000"));
        QCOMPARE(second, QStringLiteral("2025-10-26T02:30:00.000"));
    }

    void localAndUtcCompareByInstant() {
        const auto local = Timestamp::parseIso8601(QStringLiteral("2025-03-07T14:05:09"));
        const auto utc = Timestamp::parseIso8601(QStringLiteral("2025-03-07T06:05:09Z"));
        QVERIFY(local && utc);
        QVERIFY(*local == *utc);
        QCOMPARE(local->toUtc().toIso8601(), QStringLiteral("2025-03-07T06:05:09.000Z"));
    }
};

QTEST_GUILESS_MAIN(TimestampTest)
#include "test_timestamp.moc"
