#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Dictations the application sends in segments while the user speaks (the "dictation_segments" extension), held in
// memory until they are finished, cancelled or forgotten. Every request is independent: a repeated one answers what
// the first made, order does not matter, and a finished or cancelled id stays a tombstone for the idle time so that
// a late request is refused instead of opening the dictation again. Safe to call from any thread.
class DictationTable {
public:
    struct Limits {
        int64_t idleMs = 120000; // an id with no request for this long is forgotten (tombstones too)
        int maxOpen = 64;        // open dictations at once; more are refused (503)
    };
    // Segments of one dictation: seq is below this.
    static constexpr int kMaxSegments = 4096;

    struct Text {
        std::string text;
        std::string provider;
        int64_t durationMs = 0;
    };

    // Makes the text of a segment given the joined text of the segments before it (for an engine that takes a
    // prompt); throws ApiError as the engines do.
    using Recognise = std::function<Text(const std::string& before)>;

    explicit DictationTable(Limits limits);

    // The text of segment `seq` of dictation `id` for audio with `fingerprint`: the stored one, or the one
    // `recognise` makes (outside the lock; concurrent requests for the same segment wait for it, and recognise
    // again only when it failed). The first request for an id opens the dictation. Throws ApiError: 409 for other
    // audio under a stored seq, 410 for a finished or cancelled id, 503 when too many are open, 504 when a
    // duplicate waited longer than `waitMs`.
    Text segment(const std::string& id, int seq, uint64_t fingerprint, int64_t waitMs, const Recognise& recognise);

    struct Finish {
        Text joined;              // when `missing` is empty
        std::vector<int> missing; // seqs below the count not recognised yet
    };
    // Joins segments 0..count-1 and closes the dictation (seqs from `count` on are dropped); a finished one answers
    // its first result again. Throws ApiError 404 for an unknown id, 410 for a cancelled one.
    Finish finish(const std::string& id, int count);

    // Drops everything held for `id` and leaves a tombstone, also for an id it did not know.
    void cancel(const std::string& id);

    // Open dictations (for the admin page and tests of the limits).
    int openCount() const;

    // Texts in order, empty ones skipped; one ASCII space between two texts only where the first ends and the next
    // starts with an ASCII letter or digit (nothing between CJK texts).
    static std::string join(const std::vector<std::string>& texts);

private:
    struct Segment {
        uint64_t fingerprint = 0;
        bool done = false;
        Text text;
    };
    struct Dictation {
        enum class State { Open, Finished, Cancelled };
        State state = State::Open;
        int64_t lastUsedMs = 0;
        int busy = 0; // recognitions in flight: a busy dictation is never forgotten
        std::map<int, Segment> segments;
        Text answer; // once finished
    };

    // Forgets ids idle for longer than the limit; keeps the number of tombstones bounded.
    void sweep(int64_t now);
    int openCountLocked() const;
    // The joined text of the recognised segments contiguous from 0 below `seq`, as much of its end as a prompt
    // can use.
    static std::string textBefore(const Dictation& d, int seq);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // a segment was recognised or given up, or a dictation closed
    std::map<std::string, Dictation> m_dictations;
};
