#pragma once

#include "core/config.h"

#include "http/http_message.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// The request gate: what every request passes before a route's own code runs. Names the service is reached by
// and the pages it answers (Host, Origin), well-formed headers (Content-Length, Content-Type, Content-Encoding),
// the body read within the route's size limit and in time, room on the disk for audio, and a slot in the engine
// pool the route draws on.

// How large a body a route takes: none (GET), a text request, or an audio upload (MIRELO_MAX_BODY_BYTES).
enum class BodyLimit { None, Text, Audio };

// The pool a route's work waits for: none, the speech engine, or the language engine (calls to an upstream
// model, or this machine's processors when the rules engine answers).
enum class Gate { None, Asr, Language };

void sendJson(HttpResponse& res, int status, const nlohmann::json& body);
void sendError(HttpResponse& res, int status, const std::string& detail);

// The detail the client sees when the disk cannot take audio or records.
inline constexpr const char* kDiskFullDetail = "服务的磁盘已满：暂时不能保存音频和记录，请管理员腾出空间后再试";

// The wording of an answer the HTTP server made itself (no route ran), by status.
std::string statusDetail(int status);

class RequestGate {
public:
    explicit RequestGate(const Config& config) : m_config(config) {}
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Before routing: refuses a request whose Host, Origin or body headers are not acceptable (true: answered;
    // the server closes the connection when the body is left unread).
    bool screen(const HttpRequest& req, HttpResponse& res) const;

    // The largest body a route of `limit` takes (the server refuses larger ones, declared or as they arrive).
    int64_t bodyLimit(BodyLimit limit) const;
    // Before a body of `declared` bytes (-1: not said) is read: audio goes to disk, so with no room for it the
    // answer is 507 at once (true: answered).
    bool refuseBeforeBody(BodyLimit limit, int64_t declared, HttpResponse& res);

    // Serves a POST route once its body is in: takes a slot of `gate`'s pool, runs `handler`; an ApiError becomes
    // its status and detail, a full disk 507. `label` names the route in the log.
    void serve(std::string& body, HttpResponse& res, Gate gate, const std::string& label,
               const std::function<void(std::string&, HttpResponse&)>& handler);

    // The same without waiting, for a body of at most kAtOnceBodyBytes: true when it served the request, false
    // (request untouched) when a slot of the pool is not free at this moment or the body is larger.
    static constexpr size_t kAtOnceBodyBytes = 4096;
    bool serveAtOnce(std::string& body, HttpResponse& res, Gate gate, const std::string& label,
                     const std::function<void(std::string&, HttpResponse&)>& handler);

    // Whether the data folder is too full to take `needed` more bytes (and a margin).
    bool diskFull(int64_t needed) const;

    // Slots in use and the size of each pool, for the admin page.
    int asrCalls() const { return m_asrCalls.load(); }
    int llmCalls() const { return m_llmCalls.load(); }
    int cpuJobs() const { return m_cpuJobs.load(); }
    int cpuJobLimit() const;

private:
    // Runs a route's handler: an ApiError becomes its status and detail, a full disk 507.
    void run(std::string& body, HttpResponse& res, const std::string& label,
             const std::function<void(std::string&, HttpResponse&)>& handler);
    bool hostAllowed(const std::string& header) const;
    int64_t freeRoom() const;
    bool originAllowed(const std::string& origin) const;

    const Config& m_config;
    // The machine's processors, counted once: counting reads a file under /sys each time.
    const int m_processors = std::max(1, int(std::thread::hardware_concurrency()));
    std::atomic<int64_t> m_diskFullAt{0};
    mutable std::atomic<int> m_dataDirFd{-1}; // kept open for freeRoom (not on Windows)
    std::atomic<int> m_asrCalls{0};
    std::atomic<int> m_llmCalls{0};
    std::atomic<int> m_cpuJobs{0};
};
