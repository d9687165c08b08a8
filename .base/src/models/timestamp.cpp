#include "models/timestamp.h"

#include <QDateTime>
#include <ctime>

#include <chrono>

namespace {

constexpr qint64 kMicrosPerDay = 86400LL * 1000000LL;
// Beyond this range local time conversions are meaningless; such texts are treated as unparseable.
constexpr qint64 kMaxYear = 275000;

qint64 floorDiv(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), months already normalised.
qint64 daysFromCivil(qint64 y, qint64 m, qint64 d) {
    y -= m <= 2;
    const qint64 era = floorDiv(y, 400);
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    qint64 y;
    int m;
    int d;
};

Civil civilFromDays(qint64 z) {
    z += 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 y = yoe + era * 400;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {y + (m <= 2), m, d};
}

// Offset of local time from UTC, in seconds, at a UTC instant. localtime_r is an order of magnitude cheaper than a
// QDateTime conversion, which matters when thousands of history records are read.
qint64 localOffsetAtUtc(qint64 utcSecs) {
    const time_t t = time_t(utcSecs);
    struct tm local {};
#ifdef _WIN32
    // The Windows C runtime has no tm_gmtoff: the offset is the local wall-clock time read as UTC, minus UTC.
    // (Its localtime_s refuses instants before 1970 and after 3000; those count as UTC.)
    if (localtime_s(&local, &t) != 0)
        return 0;
    const qint64 wall = daysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday) * 86400 +
                        local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    return wall - utcSecs;
#else
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
#endif
}

QString pad(qint64 v, int width) {
    return QStringLiteral("%1").arg(v, width, 10, QLatin1Char('0'));
}

QString fourDigitYear(qint64 y) {
    if (y >= 0 && y <= 9999)
        return pad(y, 4);
    if (y < 0 && y >= -9999)
        return QStringLiteral("-") + pad(-y, 4);
    return (y < 0 ? QStringLiteral("-") : QStringLiteral("+")) + pad(y < 0 ? -y : y, 6);
}

bool readDigits(const QString& s, int& pos, int count, qint64& out) {
    if (pos + count > s.size())
        return false;
    qint64 v = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = s[pos + i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        v = v * 10 + (c.unicode() - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool isDigit(const QString& s, int pos) {
    return pos < s.size() && s[pos] >= QLatin1Char('0') && s[pos] <= QLatin1Char('9');
}

} // namespace

Timestamp Timestamp::nowLocal() {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return Timestamp(us.count(), false);
}

QString Timestamp::toIso8601() const {
    qint64 us = m_us;
    if (!m_utc)
        us += localOffsetAtUtc(floorDiv(m_us, 1000000)) * 1000000;
    const qint64 days = floorDiv(us, kMicrosPerDay);
    const qint64 inDay = us - days * kMicrosPerDay;
    const Civil c = civilFromDays(days);
    const qint64 secs = inDay / 1000000;
    const qint64 ms = (inDay / 1000) % 1000;
    const qint64 micro = inDay % 1000;
    QString out = fourDigitYear(c.y) + QLatin1Char('-') + pad(c.m, 2) + QLatin1Char('-') + pad(c.d, 2) +
                  QLatin1Char('T') + pad(secs / 3600, 2) + QLatin1Char(':') + pad((secs / 60) % 60, 2) +
                  QLatin1Char(':') + pad(secs % 60, 2) + QLatin1Char('.') + pad(ms, 3);
    if (micro != 0)
        out += pad(micro, 3);
    if (m_utc)
        out += QLatin1Char('Z');
    return out;
}

std::optional<Timestamp> Timestamp::parseIso8601(const QString& text) {
    const QString& s = text;
    int pos = 0;
    // Year: four digits, or a sign and four to six digits.
    qint64 sign = 1;
    int yearDigits = 4;
    if (pos < s.size() && (s[pos] == QLatin1Char('+') || s[pos] == QLatin1Char('-'))) {
        sign = s[pos] == QLatin1Char('-') ? -1 : 1;
        ++pos;
        yearDigits = 0;
        while (isDigit(s, pos + yearDigits) && yearDigits < 7)
            ++yearDigits;
        if (yearDigits < 4 || yearDigits > 6)
            return std::nullopt;
    }
    qint64 year = 0, month = 0, day = 0;
    if (!readDigits(s, pos, yearDigits, year))
        return std::nullopt;
    year *= sign;
    if (pos >= s.size() || s[pos] != QLatin1Char('-'))
        return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, month) || pos >= s.size() || s[pos] != QLatin1Char('-'))
        return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, day))
        return std::nullopt;

    qint64 hour = 0, minute = 0, second = 0, micros = 0;
    bool hasZone = false;
    qint64 offsetMinutes = 0;
    if (pos < s.size()) {
        if (s[pos] != QLatin1Char('T') && s[pos] != QLatin1Char(' '))
            return std::nullopt;
        ++pos;
        if (!readDigits(s, pos, 2, hour))
            return std::nullopt;
        if (pos < s.size() && s[pos] == QLatin1Char(':')) {
            ++pos;
            if (!readDigits(s, pos, 2, minute))
                return std::nullopt;
            if (pos < s.size() && s[pos] == QLatin1Char(':')) {
                ++pos;
                if (!readDigits(s, pos, 2, second))
                    return std::nullopt;
                if (pos < s.size() && (s[pos] == QLatin1Char('.') || s[pos] == QLatin1Char(','))) {
                    ++pos;
                    if (!isDigit(s, pos))
                        return std::nullopt;
                    int n = 0;
                    while (isDigit(s, pos)) {
                        if (n < 6) {
                            micros = micros * 10 + (s[pos].unicode() - '0');
                            ++n;
                        }
                        ++pos;
                    }
                    for (; n < 6; ++n)
                        micros *= 10;
                }
            }
        }
        if (pos < s.size()) {
            if (s[pos] == QLatin1Char('Z') || s[pos] == QLatin1Char('z')) {
                hasZone = true;
                ++pos;
            } else if (s[pos] == QLatin1Char('+') || s[pos] == QLatin1Char('-')) {
                const qint64 zsign = s[pos] == QLatin1Char('-') ? -1 : 1;
                ++pos;
                qint64 oh = 0, om = 0;
                if (!readDigits(s, pos, 2, oh))
                    return std::nullopt;
                if (pos < s.size() && s[pos] == QLatin1Char(':'))
                    ++pos;
                if (pos < s.size() && !readDigits(s, pos, 2, om))
                    return std::nullopt;
                hasZone = true;
                offsetMinutes = zsign * (oh * 60 + om);
            }
        }
        if (pos != s.size())
            return std::nullopt;
    }

    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;
    if (year > kMaxYear || year < -kMaxYear)
        return std::nullopt;
    // A day past the end of its month rolls into the next month, as ISO readers commonly do.
    const qint64 days = daysFromCivil(year, month, 1) + (day - 1);
    qint64 us = (days * 86400 + hour * 3600 + minute * 60 + second) * 1000000 + micros;
    if (hasZone)
        return Timestamp(us - offsetMinutes * 60 * 1000000, true);
    // Local wall time: find the UTC instant whose local reading is this wall time. Around a change of the
    // offset the wall time may be read twice (clocks go back: the earlier instant is taken) or never (clocks go
    // forward: the offset before the change applies, so 02:30 in a skipped hour is 03:30 after it). Offsets a
    // day before and after are the two candidates; changes are never that close together.
    const qint64 wallSecs = floorDiv(us, 1000000);
    const qint64 before = localOffsetAtUtc(wallSecs - 86400);
    const qint64 after = localOffsetAtUtc(wallSecs + 86400);
    std::optional<qint64> instant;
    for (const qint64 offset : {before, after}) {
        if (localOffsetAtUtc(wallSecs - offset) == offset && (!instant || wallSecs - offset < *instant))
            instant = wallSecs - offset;
    }
    const qint64 offset = instant ? wallSecs - *instant : before;
    return Timestamp(us - offset * 1000000, false);
}
