#pragma once

#include <QString>
#include <exception>

// The one Chinese sentence shown for any failure of a service call (or of the code around it). Never throws.
QString describeApiError(const std::exception& error);
QString describeApiError(std::exception_ptr error);

// Whether that sentence is about a missing network. Never throws.
bool looksLikeOffline(const std::exception& error);
bool looksLikeOffline(std::exception_ptr error);
