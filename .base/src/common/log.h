#pragma once

#include <QLoggingCategory>
#include <QString>
#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcMirelo)

// Writes one entry to the debug log. Diagnostics never reach the user; each entry starts with a fixed prefix
// naming the step that failed.
void debugLog(const QString& entry);

// "prefix" + the error's text form, and where a trace is known, a line feed and the trace.
void debugLogError(const QString& prefix, const std::exception& e, const QString& trace = {});
