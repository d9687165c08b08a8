#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Request counts and latencies per route (named by routeLabel in routes/route_table.h), for the admin page.
class RequestStats {
public:
    void record(const std::string& route, int status, double ms);

    struct Row {
        std::string route;
        uint64_t count = 0;
        uint64_t clientErrors = 0;
        uint64_t serverErrors = 0;
        double p50 = 0;
        double p95 = 0;
        double max = 0;
    };
    std::vector<Row> snapshot() const;

private:
    struct Entry {
        uint64_t count = 0;
        uint64_t clientErrors = 0;
        uint64_t serverErrors = 0;
        double max = 0;
        std::array<float, 512> recent{}; // the last latencies, a ring
        size_t next = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

