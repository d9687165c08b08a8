#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small helpers shared by the service: ids, clocks, text.

// A random version-4 UUID in lower case (from the system's random source).
std::string newUuid();

// Milliseconds since the Unix epoch.
int64_t nowMs();

// Milliseconds of a steady clock, for durations.
int64_t steadyMs();

// ISO 8601 in UTC with milliseconds, e.g. 2026-12-16T13:41:42.123Z.
std::string isoTimeUtc(int64_t epochMs);

// Compares two secrets in time that depends only on their lengths, never on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// A URL as it may be shown: without user name and password.
std::string redactUrl(const std::string& url);

// Cuts a text to at most `maxBytes` without splitting a UTF-8 sequence, and replaces bytes that are not UTF-8.
std::string safeSnippet(std::string_view text, size_t maxBytes);

// Replaces every occurrence of `secret` (when not empty) by "***".
std::string maskSecret(std::string text, const std::string& secret);

// HTML escaping for the admin page.
std::string htmlEscape(std::string_view text);

// ASCII letters in lower case; other bytes as they are.
std::string lowerAscii(std::string s);

// A size as the service shows it: "64 MiB" for whole mebibytes, else whole kibibytes ("512 KiB").
std::string mebibytes(int64_t bytes);
std::string sizeLabel(int64_t bytes);
