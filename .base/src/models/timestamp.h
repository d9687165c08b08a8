#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// A point in time with microsecond resolution that remembers whether it is a UTC time or a local time.
// Two timestamps compare by the instant they denote, whatever their flag.
class Timestamp {
public:
    Timestamp() = default;
    static Timestamp fromEpochMicros(qint64 us, bool utc) { return Timestamp(us, utc); }
    static Timestamp nowLocal();

    qint64 epochMicros() const { return m_us; }
    bool isUtc() const { return m_utc; }
    Timestamp toUtc() const { return Timestamp(m_us, true); }

    // ISO 8601 extended form: yyyy-MM-ddTHH:mm:ss.mmm, then three more digits only when the microseconds are
    // not zero, then "Z" only for UTC. Local times are written in the machine's time zone without a zone.
    QString toIso8601() const;

    // Reads yyyy-MM-dd, optionally followed by "T" or a space and HH, optional :mm, optional :ss and an optional
    // fraction (up to six digits used), optionally followed by "Z" or an offset (+hh, +hhmm, +hh:mm). A value with
    // a zone becomes UTC; one without is a local time. Nothing is returned for text that does not have this form.
    static std::optional<Timestamp> parseIso8601(const QString& text);

    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.m_us == b.m_us; }
    friend auto operator<=>(const Timestamp& a, const Timestamp& b) { return a.m_us <=> b.m_us; }

private:
    Timestamp(qint64 us, bool utc) : m_us(us), m_utc(utc) {}
    qint64 m_us = 0;
    bool m_utc = false;
};
