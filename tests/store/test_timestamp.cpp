/*
 * Checks Timestamp's ISO 8601 reading and writing with the local zone pinned to UTC+8. Each data
 * row gives an input text, whether it parses, whether the result carries the UTC flag, and the
 * exact text written back. The round-trip case then reads that written text again and requires the
 * same instant and flag. A separate case checks that a zone-less local time and the matching UTC
 * time compare equal as instants.
 */
#include "models/models.h"

#include <QTest>

// Tests run with TZ pinned per case where local time matters.
class TimestampTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before every case, so each local-time row reads as UTC+8. For example, 14:05:09
    // local is 06:05:09 UTC.
    void initTestCase() {
#ifdef _WIN32
        // The Windows C runtime reads only the "name, offset" form (offsets count westward).
        qputenv("TZ", "CST-8");
#else
        qputenv("TZ", "Asia/Shanghai");
#endif
        // The C runtime rereads TZ only here; without it, local conversions could keep the zone
        // the process started with.
        tzset();
    }

    void roundTrip_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("utc");
        QTest::addColumn<QString>("written");

        // Writing shows six fraction digits when the sub-millisecond part is non-zero, and three
        // otherwise (.000 in the next row).
        QTest::newRow("local with micros") << "2025-03-07T14:05:09.123456" << true << false << "2025-03-07T14:05:09.123456";
        QTest::newRow("utc millis only") << "2025-03-07T06:05:09.000Z" << true << true << "2025-03-07T06:05:09.000Z";
        // An explicit offset is converted to UTC and flagged UTC: 14:05:09 at +08:00 minus eight
        // hours gives 06:05:09Z.
        QTest::newRow("offset to utc") << "2025-03-07T14:05:09+08:00" << true << true << "2025-03-07T06:05:09.000Z";
        // A negative offset is added back: 14:05:09 at -01:30 plus 1:30 gives 15:35:09Z.
        QTest::newRow("compact offset") << "2025-03-07T14:05:09-0130" << true << true << "2025-03-07T15:35:09.000Z";
        QTest::newRow("hour offset") << "2025-03-07T14:05:09+08" << true << true << "2025-03-07T06:05:09.000Z";
        // Local results are written without a zone suffix, and missing seconds come out as
        // :00.000.
        QTest::newRow("space separator") << "2025-03-07 14:05" << true << false << "2025-03-07T14:05:00.000";
        QTest::newRow("date only") << "2025-03-07" << true << false << "2025-03-07T00:00:00.000";
        QTest::newRow("hour only") << "2025-03-07T09" << true << false << "2025-03-07T09:00:00.000";
        // The seventh digit is dropped, not rounded: .1234567 becomes .123456, where rounding
        // would give .123457.
        QTest::newRow("seven fraction digits") << "2025-03-07T14:05:09.1234567Z" << true << true << "2025-03-07T14:05:09.123456Z";
        QTest::newRow("comma fraction") << "2025-03-07T14:05:09,5Z" << true << true << "2025-03-07T14:05:09.500Z";
        QTest::newRow("micros only") << "2025-03-07T14:05:09.000001Z" << true << true << "2025-03-07T14:05:09.000001Z";
        QTest::newRow("lower z") << "2025-03-07T14:05:09z" << true << true << "2025-03-07T14:05:09.000Z";
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << true << true << "2024-02-29T00:00:00.000Z";
        // An out-of-range day is carried forward, not rejected: February 2025 has 28 days, so day
        // 30 lands on March 2.
        QTest::newRow("day overflow rolls") << "2025-02-30T00:00:00Z" << true << true << "2025-03-02T00:00:00.000Z";
        // Invalid rows leave written empty; roundTrip returns before reading it.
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

    void localAndUtcCompareByInstant() {
        const auto local = Timestamp::parseIso8601(QStringLiteral("2025-03-07T14:05:09"));
        const auto utc = Timestamp::parseIso8601(QStringLiteral("2025-03-07T06:05:09Z"));
        QVERIFY(local && utc);
        // Equality is by instant, not by the UTC flag: 14:05:09 at UTC+8 and 06:05:09Z are the
        // same moment.
        QVERIFY(*local == *utc);
        QCOMPARE(local->toUtc().toIso8601(), QStringLiteral("2025-03-07T06:05:09.000Z"));
    }
};

QTEST_GUILESS_MAIN(TimestampTest)
#include "test_timestamp.moc"
