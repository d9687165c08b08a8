/*
 * Keeps segmented dictations in memory under one mutex. segment() claims a numbered segment by
 * fingerprint, runs the caller's recognise callback outside the lock with the joined text of the
 * finished segments before it, and stores the result. finish() joins segments 0 to count-1 once
 * all are done and remembers the answer, while cancel() closes an id. Finished and cancelled
 * entries stay as tombstones, so late requests get 410 instead of opening a new dictation. Each
 * call first sweeps idle entries and trims tombstones, and every state change notifies m_changed
 * for waiting duplicates.
 */
#include "sessions/dictations.h"

#include "core/api_error.h"
#include "core/util.h"

#include <algorithm>
#include <chrono>

namespace {

// Finished and cancelled ids kept at once: enough for every client's late requests, bounded against one that
// cancels ids without end.
constexpr size_t kMaxTombstones = 4096;

// The end of the text before a segment is all a prompt uses (a couple of hundred characters); more is not joined.
constexpr size_t kTextBeforeBytes = 1024;

// ASCII letters and digits only: bytes of multibyte UTF-8 characters never match, so such text
// joins without spaces.
bool asciiWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

ApiError closed() {
    return ApiError(410, "这段听写已经结束或取消，不再接受它的请求；请开始新的听写");
}

} // namespace

DictationTable::DictationTable(Limits limits) : m_limits(limits) {}

std::string DictationTable::join(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        if (t.empty())
            continue;
        // A space goes only between two word characters: "hello" and "world" give "hello world",
        // but "ok." and "Next" give "ok.Next".
        if (!out.empty() && asciiWordChar(out.back()) && asciiWordChar(t.front()))
            out += ' ';
        out += t;
    }
    return out;
}

std::string DictationTable::textBefore(const Dictation& d, int seq) {
    // The contiguous run from 0, then as many of its last texts as a prompt can use.
    int end = 0;
    // Walks segments in key order and stops at the first gap, pending segment or seq. With 0 and 1
    // done, 2 pending and 3 done, end is 2 for any seq above 2.
    for (auto it = d.segments.begin(); it != d.segments.end() && it->first == end && end < seq && it->second.done; ++it)
        ++end;
    std::vector<std::string> texts;
    size_t bytes = 0;
    // Collects from the newest backwards and stops once 1024 bytes are reached, so the last text
    // may overshoot: three 600-byte texts yield the newest two.
    for (int i = end - 1; i >= 0 && bytes < kTextBeforeBytes; --i) {
        const std::string& t = d.segments.at(i).text.text;
        texts.push_back(t);
        bytes += t.size();
    }
    std::reverse(texts.begin(), texts.end());
    return join(texts);
}

// Caller holds m_mutex.
int DictationTable::openCountLocked() const {
    return int(std::count_if(m_dictations.begin(), m_dictations.end(),
                             [](const auto& e) { return e.second.state == Dictation::State::Open; }));
}

int DictationTable::openCount() const {
    std::lock_guard lock(m_mutex);
    return openCountLocked();
}

void DictationTable::sweep(int64_t now) {
    size_t tombstones = 0;
    for (auto it = m_dictations.begin(); it != m_dictations.end();) {
        // A busy entry is never erased, because a recognition running without the lock still holds
        // a reference to it.
        if (it->second.busy == 0 && now - it->second.lastUsedMs > m_limits.idleMs) {
            it = m_dictations.erase(it);
            continue;
        }
        tombstones += it->second.state != Dictation::State::Open;
        ++it;
    }
    // Over the bound, the least recently used idle tombstone goes first. The loop stops early if
    // every tombstone is busy.
    while (tombstones > kMaxTombstones) {
        auto oldest = m_dictations.end();
        for (auto it = m_dictations.begin(); it != m_dictations.end(); ++it)
            if (it->second.state != Dictation::State::Open && it->second.busy == 0 &&
                (oldest == m_dictations.end() || it->second.lastUsedMs < oldest->second.lastUsedMs))
                oldest = it;
        if (oldest == m_dictations.end())
            break;
        m_dictations.erase(oldest);
        --tombstones;
    }
}

DictationTable::Text DictationTable::segment(const std::string& id, int seq, uint64_t fingerprint, int64_t waitMs,
                                             const Recognise& recognise) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock lock(m_mutex);
    for (;;) {
        const int64_t now = steadyMs();
        sweep(now);
        auto found = m_dictations.find(id);
        if (found == m_dictations.end()) {
            // An unknown id, never seen or already swept, opens a new dictation only below
            // maxOpen. A tombstone id is never reopened.
            if (openCountLocked() >= m_limits.maxOpen)
                throw ApiError(503, "同时进行的分段听写太多（最多 " + std::to_string(m_limits.maxOpen) +
                                        " 个），请稍后重试");
            found = m_dictations.emplace(id, Dictation{}).first;
        }
        Dictation& d = found->second;
        d.lastUsedMs = now;
        if (d.state != Dictation::State::Open)
            throw closed();
        if (const auto s = d.segments.find(seq); s != d.segments.end()) {
            // A repeated seq with the same fingerprint is idempotent: it returns the stored text,
            // or waits for the request recognising it.
            if (s->second.fingerprint != fingerprint)
                throw ApiError(409, "这段听写的第 " + std::to_string(seq) + " 段已经收到过另一段音频");
            if (s->second.done)
                return s->second.text;
            // The same audio is being recognised for another request: its text is this one's too.
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
                throw ApiError(504, "语音识别超时：同一段音频的识别没有及时完成，请稍后重试");
            // The loop sweeps and looks the id up again, because the entry may have been erased,
            // finished or cancelled while waiting.
            continue;
        }
        // The not-done placeholder claims seq, so duplicates wait instead of recognising twice.
        d.segments.emplace(seq, Segment{fingerprint, false, {}});
        const std::string before = textBefore(d, seq);
        // busy keeps sweep from erasing the entry while the lock is released.
        ++d.busy;
        lock.unlock();
        // The entry stays in the map while busy (sweep skips it), so `d` is still it after the lock is back.
        Text text;
        try {
            text = recognise(before);
        } catch (...) {
            lock.lock();
            --d.busy;
            // Given up: a waiting duplicate recognises it itself.
            if (const auto s = d.segments.find(seq); s != d.segments.end() && !s->second.done)
                d.segments.erase(s);
            d.lastUsedMs = steadyMs();
            m_changed.notify_all();
            throw;
        }
        lock.lock();
        --d.busy;
        d.lastUsedMs = steadyMs();
        m_changed.notify_all();
        const auto s = d.segments.find(seq);
        // Finished without it, or cancelled, meanwhile.
        if (d.state != Dictation::State::Open || s == d.segments.end())
            throw closed();
        s->second.done = true;
        s->second.text = text;
        return text;
    }
}

DictationTable::Finish DictationTable::finish(const std::string& id, int count) {
    std::lock_guard lock(m_mutex);
    const int64_t now = steadyMs();
    sweep(now);
    const auto found = m_dictations.find(id);
    if (found == m_dictations.end())
        throw ApiError(404, "没有这段听写（可能已经超时被清除，或服务重启过）");
    Dictation& d = found->second;
    d.lastUsedMs = now;
    if (d.state == Dictation::State::Cancelled)
        throw closed();
    Finish out;
    // A repeated finish returns the saved answer whatever count it gives.
    if (d.state == Dictation::State::Finished) {
        out.joined = d.answer;
        return out;
    }
    // Missing lists each index not yet done, and the state stays open: with count 3 and only 0 and
    // 2 done, missing is {1}. Segments at count or above are ignored.
    for (int i = 0; i < count; ++i) {
        const auto s = d.segments.find(i);
        if (s == d.segments.end() || !s->second.done)
            out.missing.push_back(i);
    }
    if (!out.missing.empty())
        return out;
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const Text& t = d.segments.at(i).text;
        texts.push_back(t.text);
        // Durations add up; the provider is the first non-empty one.
        out.joined.durationMs += t.durationMs;
        if (out.joined.provider.empty())
            out.joined.provider = t.provider;
    }
    out.joined.text = join(texts);
    // Finished keeps only the answer. Waiters woken here get 410 on their next pass.
    d.state = Dictation::State::Finished;
    d.answer = out.joined;
    d.segments.clear();
    m_changed.notify_all();
    return out;
}

void DictationTable::cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    const int64_t now = steadyMs();
    sweep(now);
    // operator[] makes an unseen id a tombstone too, so later segments for it are refused.
    Dictation& d = m_dictations[id];
    d.state = Dictation::State::Cancelled;
    d.lastUsedMs = now;
    d.segments.clear();
    d.answer = {};
    m_changed.notify_all();
    // Swept again because this call may have added one tombstone over the bound.
    sweep(now);
}
