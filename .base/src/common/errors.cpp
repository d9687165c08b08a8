/*
 * Builds the text of the error classes: what() caches the UTF-8 text form, and errorText prefers
 * an AppError's own text form.
 */
#include "common/errors.h"

const char* AppError::what() const noexcept {
    // An empty cached text is rebuilt on each call.
    if (m_what.isEmpty())
        m_what = textForm().toUtf8();
    return m_what.constData();
}

QString TimeoutError::textForm() const {
    // A negative limit, the default -1, means no limit is known.
    if (m_limitMs < 0)
        return QStringLiteral("TimeoutException: ") + message();
    // Same shape as a duration printed as h:mm:ss.micro, e.g. "0:00:08.000000".
    const qint64 us = m_limitMs * 1000;
    // For 90500 ms: us=90500000, h=0, m=1, s=30, frac=500000, giving "0:01:30.500000".
    const qint64 h = us / 3600000000LL;
    const qint64 m = (us / 60000000LL) % 60;
    const qint64 s = (us / 1000000LL) % 60;
    const qint64 frac = us % 1000000LL;
    return QStringLiteral("TimeoutException after %1:%2:%3.%4: %5")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(frac, 6, 10, QLatin1Char('0'))
        .arg(message());
}

QString errorText(const std::exception& e) {
    if (const auto* app = dynamic_cast<const AppError*>(&e))
        return app->textForm();
    return QString::fromUtf8(e.what());
}
