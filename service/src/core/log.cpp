#include "core/log.h"

#include "core/util.h"

#include <cstdio>
#include <mutex>

void logLine(const std::string& line) {
    static std::mutex mutex;
    const std::string out = isoTimeUtc(nowMs()) + " " + line + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}
