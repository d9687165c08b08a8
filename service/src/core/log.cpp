#include "core/log.h"

#include "core/util.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

std::mutex& writeMutex() {
    static std::mutex mutex;
    return mutex;
}

void writeOut(const std::string& text) {
    std::lock_guard lock(writeMutex());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

class QueuedLines {
public:
    QueuedLines() { writeMutex(); } // made first, so that it outlives this
    ~QueuedLines() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    void push(std::string line) {
        const int64_t at = nowMs();
        std::unique_lock lock(m_mutex);
        if (!m_started) {
            m_started = true;
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::exception&) {
                // No thread to be had: the lines are written where they are made, as before.
            }
        }
        if (!m_thread.joinable()) {
            lock.unlock();
            return writeOut(isoTimeUtc(at) + " " + line + "\n");
        }
        if (m_queue.size() >= kMaxQueued) {
            ++m_dropped;
            return;
        }
        m_queue.emplace_back(at, std::move(line));
        // The writer looks every kWriteEveryMs by itself: waking it for each line would cost the serving thread a
        // system call per request. Only a queue filling up calls it at once.
        if (m_queue.size() == kMaxQueued / 2)
            m_wake.notify_one();
    }

    void flush() {
        std::unique_lock lock(m_mutex);
        m_flushing = true;
        m_wake.notify_one();
        m_written.wait_for(lock, std::chrono::seconds(1),
                           [this] { return !m_thread.joinable() || (m_queue.empty() && m_dropped == 0 && !m_writing); });
        m_flushing = false;
    }

private:
    static constexpr size_t kMaxQueued = 10000; // lines of some tens of bytes
    static constexpr int kWriteEveryMs = 50;

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Woken early only with lines to write (a flush with none waiting must not spin).
            m_wake.wait_for(lock, std::chrono::milliseconds(kWriteEveryMs), [this] {
                const bool waiting = !m_queue.empty() || m_dropped > 0;
                return m_stop || (waiting && (m_flushing || m_queue.size() >= kMaxQueued / 2));
            });
            if (m_queue.empty() && m_dropped == 0) {
                if (m_stop)
                    return;
                continue;
            }
            std::deque<std::pair<int64_t, std::string>> lines = std::move(m_queue);
            m_queue.clear();
            const uint64_t dropped = std::exchange(m_dropped, 0);
            m_writing = true;
            lock.unlock();
            std::string out;
            for (const auto& [at, line] : lines) {
                // Lines of the same second share the formatting of its date and time.
                if (at / 1000 != m_second) {
                    m_second = at / 1000;
                    m_secondText = isoTimeUtc(m_second * 1000).substr(0, 19);
                }
                char millis[16];
                std::snprintf(millis, sizeof millis, ".%03dZ ", int(at % 1000));
                out += m_secondText;
                out += millis;
                out += line;
                out += '\n';
            }
            if (dropped > 0)
                out += isoTimeUtc(nowMs()) + " " + std::to_string(dropped) +
                       " request log lines left out: the log was not read fast enough\n";
            writeOut(out);
            lock.lock();
            m_writing = false;
            m_written.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::deque<std::pair<int64_t, std::string>> m_queue;
    uint64_t m_dropped = 0;
    bool m_started = false;
    bool m_writing = false;
    bool m_flushing = false;
    int64_t m_second = -1; // of the last line written, and its text
    std::string m_secondText;
    bool m_stop = false;
    std::thread m_thread;
};

QueuedLines& queuedLines() {
    static QueuedLines lines;
    return lines;
}

} // namespace

void logLine(const std::string& line) {
    writeOut(isoTimeUtc(nowMs()) + " " + line + "\n");
}

void logRequestLine(std::string line) {
    queuedLines().push(std::move(line));
}

void flushLog() {
    queuedLines().flush();
}
