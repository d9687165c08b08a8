/*
 * Writes entries unquoted to the "mirelo" category; error entries are the prefix, the text form
 * and any trace.
 */
#include "common/log.h"

#include "common/errors.h"

Q_LOGGING_CATEGORY(lcMirelo, "mirelo")

void debugLog(const QString& entry) {
    qCDebug(lcMirelo).noquote() << entry;
}

void debugLogError(const QString& prefix, const std::exception& e, const QString& trace) {
    QString entry = prefix + errorText(e);
    if (!trace.isEmpty())
        entry += QLatin1Char('\n') + trace;
    debugLog(entry);
}
