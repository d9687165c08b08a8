#pragma once

#include <string>

// One line per event on standard error, with a time stamp. Never give it user text, audio or keys: callers pass
// route names, statuses, sizes, durations and their own wording only.
void logLine(const std::string& line);
