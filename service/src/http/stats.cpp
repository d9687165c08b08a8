/*
 * Keeps per-route request counts, 4xx and 5xx tallies, peak latency and a ring of recent latencies
 * behind one mutex; record adds a request, and snapshot copies each route out and derives p50 and
 * p95 by sorting the filled slots.
 */
#include "http/stats.h"

#include <algorithm>

void RequestStats::record(const std::string& route, int status, double ms) {
    std::lock_guard lock(m_mutex);
    Entry& e = m_entries[route];
    ++e.count;
    if (status >= 400 && status < 500)
        ++e.clientErrors;
    else if (status >= 500)
        ++e.serverErrors;
    e.max = std::max(e.max, ms);
    e.recent[e.next % e.recent.size()] = static_cast<float>(ms);
    ++e.next;
}

std::vector<RequestStats::Row> RequestStats::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::vector<Row> rows;
    for (const auto& [route, e] : m_entries) {
        Row r{route, e.count, e.clientErrors, e.serverErrors, 0, 0, e.max};
        // Only the filled slots are sorted: min(next, 512), so a route with 3 requests sorts 3
        // values.
        std::vector<float> v(e.recent.begin(), e.recent.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(e.next, e.recent.size())));
        if (!v.empty()) {
            std::sort(v.begin(), v.end());
            r.p50 = v[v.size() / 2];
            r.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
        }
        rows.push_back(r);
    }
    return rows;
}
