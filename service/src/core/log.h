#pragma once

#include <string>

// One line per event on standard error, with a time stamp. Never give it user text, audio or keys: callers pass
// route names, statuses, sizes, durations and their own wording only.
void logLine(const std::string& line);

// The same for a line of the request log, which is written for every answer by the threads that serve
// connections: it is queued and written by a thread of its own, so that those threads never wait on the log's reader
// (a pipe or the journal may be slow). While the queue is full, lines are counted instead and the count is written.
void logRequestLine(std::string line);

// Waits (a second at most) until the queued lines are written: before the process ends.
void flushLog();
