/*
 * Runs the HTTP front end of the dictation service on cpp-httplib: bind() prepares the data
 * folders, store, speech and language engines and recording-session manager, configures the server
 * and routes and claims the port; run() then blocks in the accept loop until stop() ends it and
 * the session workers. POST routes pass through one wrapper that bounds body size and upload time,
 * optionally takes one of the shared engine slots counted in m_engineCalls, and turns ApiError
 * into a JSON `detail` reply. A thread-local start stamp set before routing and cleared by the
 * logger feeds per-route statistics in m_stats, which the admin page renders along with settings
 * and recent sessions.
 */
#include "service.h"

#include "api_error.h"
#include "base64.h"
#include "log.h"
#include "request_json.h"
#include "temp_file.h"
#include "util.h"

#include <httplib.h>
#include <sys/socket.h>

#include <ctime>
#include <regex>
#include <thread>
#include <sstream>

#ifndef MIRELO_SERVICE_VERSION
#define MIRELO_SERVICE_VERSION "0"
#endif

namespace {

// Upper bound handed to requireMaxLength for the text and selected_text fields of the
// language-model routes.
constexpr size_t kMaxTextChars = 20000;
constexpr const char* kJson = "application/json; charset=utf-8";

// Written by the pre-routing handler and read then reset by the logger on the same worker thread;
// zero means no start was stamped, and the logger then records 0 ms.
thread_local int64_t t_requestStart = 0;

// cpp-httplib listens with a backlog of 5, too short for the burst of fresh connections the application makes
// (one per call) when many clients are busy: the rest would wait for SYN retries. Linux lets listen() be called
// again on the socket to widen it.
class WideBacklogServer : public httplib::Server {
public:
    // svr_sock_ is the library's listening socket; the result of listen() is ignored, so on
    // failure the original backlog stays.
    void widenBacklog(int backlog) { ::listen(svr_sock_, backlog); }
};

// Compact dump; the replace handler turns invalid UTF-8 inside strings into U+FFFD instead of
// throwing while the reply is built.
void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

// Every error reply has the same shape: a JSON object whose only key is `detail`.
void sendError(httplib::Response& res, int status, const std::string& detail) {
    sendJson(res, status, json{{"detail", detail}});
}

// One engine call at a time per slot; the slot is given back however the call ends.
class EngineSlot {
public:
    // fetch_add returns the count before this caller; with limit 4 and four holders it returns 4,
    // so the increment is undone and the slot is not held. The counter can stand one above the
    // limit for that instant.
    EngineSlot(std::atomic<int>& counter, int limit) : m_counter(counter) {
        if (m_counter.fetch_add(1) >= limit) {
            m_counter.fetch_sub(1);
            m_held = false;
        }
    }
    // Only a held slot gives its unit back, so a refused slot never lowers the count twice.
    ~EngineSlot() {
        if (m_held)
            m_counter.fetch_sub(1);
    }
    EngineSlot(const EngineSlot&) = delete;
    EngineSlot& operator=(const EngineSlot&) = delete;
    // False means the limit was reached; the POST wrapper then answers 429.
    bool held() const { return m_held; }

private:
    std::atomic<int>& m_counter;
    bool m_held = true;
};

// CPU time of the calling thread: what a request costs the service, whatever else the machine is doing.
int64_t threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds fold into microseconds, e.g. 2 s and 500000 ns give 2000500.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool isLoopback(const std::string& addr) {
    // Plain prefix tests on the textual address: any 127.x IPv4 address, the IPv6 loopback, or
    // 127.x written as an IPv4-mapped IPv6 address.
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

std::string mebibytes(int64_t bytes) {
    // The shift truncates, so 15 MiB plus one byte shows as "15 MiB" and anything under 1 MiB as
    // "0 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

bool validLanguage(const std::string& s) {
    // Two or three letters with at most one subtag of 2 to 8 letters or digits after '-' or '_':
    // "zh", "zh-CN" and "en_US" pass, "zh-Hans-CN" does not. The static regex is built once, on
    // first use.
    static const std::regex pattern("^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})?$");
    return std::regex_match(s, pattern);
}

bool validSessionId(const std::string& s) {
    // Accepts only the 36-character lowercase 8-4-4-4-12 form, so an uppercase hex digit or a
    // misplaced dash fails and the store is never queried with it.
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Details for errors the library raises itself, before any route handler has written a body;
// statuses not listed get the generic message.
std::string statusDetail(int status) {
    switch (status) {
    case 400: return "请求格式不对";
    case 404: return "没有这个接口";
    case 405: return "不支持这个请求方法";
    case 408: return "请求发送超时";
    case 413: return "请求体太大";
    case 414: return "请求地址太长";
    case 415: return "不支持的请求内容";
    default: return "请求失败";
    }
}

} // namespace

Service::Service(Config config) : m_config(std::move(config)) {}

Service::~Service() {
    // Ending the server and session workers here covers owners that drop the Service without
    // calling stop().
    stop();
}

// The order matters: folders first, then the store inside them, the engines, and the session
// manager built on references to the store and both engines; the server is configured and routed
// before binding, and session workers start only once the port is held. Returns the bound port or
// throws.
int Service::bind() {
    ensurePrivateDir(m_config.dataDir);
    ensurePrivateDir(m_config.dataDir / "tmp");
    ensurePrivateDir(m_config.dataDir / "audio");
    // Pieces of audio a previous run left behind belong to no request any more.
    for (const auto& entry : std::filesystem::directory_iterator(m_config.dataDir / "tmp")) {
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
    m_store = std::make_unique<Store>(m_config.dataDir / "mirelo-service.db");
    m_asr = makeAsrEngine(m_config);
    m_llm = makeLlmEngine(m_config);
    m_sessions = std::make_unique<SessionManager>(m_config, *m_store, *m_asr, *m_llm);

    m_server = std::make_unique<WideBacklogServer>();
    const int threads = m_config.httpThreadCount();
    // The library calls this factory for its worker pool; each connection occupies one of the
    // `threads` workers while it is served.
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // The library's own cap; a body over it reaches the POST wrapper with the response already
    // marked 413.
    m_server->set_payload_max_length(static_cast<size_t>(m_config.maxBodyBytes));
    m_server->set_read_timeout(std::chrono::milliseconds(m_config.readTimeoutMs));
    // Writes get at least 5000 ms even when the read timeout is set shorter.
    m_server->set_write_timeout(std::chrono::milliseconds(std::max(m_config.readTimeoutMs, 5000)));
    // An idle keep-alive connection is closed after 2 seconds, and any connection after 100
    // requests.
    m_server->set_keep_alive_timeout(2);
    m_server->set_keep_alive_max_count(100);
    m_server->set_tcp_nodelay(true);
    setupRoutes();

    // Port 0 lets the system choose a free port, which bind_to_any_port returns.
    if (m_config.listenPort == 0)
        m_port = m_server->bind_to_any_port(m_config.listenHost);
    else
        m_port = m_server->bind_to_port(m_config.listenHost, m_config.listenPort) ? m_config.listenPort : -1;
    // Both failure paths leave m_port at zero or below.
    if (m_port <= 0)
        throw std::runtime_error("cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort));
    // Done after binding, while the socket is listening and before the accept loop starts.
    static_cast<WideBacklogServer&>(*m_server).widenBacklog(SOMAXCONN);
    m_sessions->start();
    // Start time for the uptime shown on the admin page.
    m_startedAt = nowMs();
    return m_port;
}

void Service::run() {
    // Set before the accept loop so that a concurrent stop() knows to wait for the loop to come
    // up.
    m_running = true;
    if (!m_stopRequested)
        m_server->listen_after_bind();
}

// Waits at most 400 × 5 ms = 2 s for the accept loop when run() has begun but the loop is not yet
// running; the server goes down before the session workers.
void Service::stop() {
    m_stopRequested = true;
    if (m_server) {
        // A stop that comes before the accept loop has started would otherwise be lost.
        for (int i = 0; i < 400 && m_running && !m_server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_server->stop();
    }
    if (m_sessions)
        m_sessions->stop();
}

void Service::setupRoutes() {
    httplib::Server& s = *m_server;
    const Config& cfg = m_config;

    // Stamps the start time, then refuses any Content-Encoding other than identity with 415 and
    // marks the request handled, so no route sees it.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        t_requestStart = steadyMs();
        const std::string encoding = req.get_header_value("Content-Encoding");
        if (!encoding.empty() && encoding != "identity") {
            // Compressed bodies would get round the size limit.
            sendError(res, 415, "不支持压缩的请求体（Content-Encoding）");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A handler that already wrote a body keeps it; only library-raised errors get a JSON
        // detail here, and a 404 also names the method and path.
        if (!res.body.empty())
            return;
        std::string detail = statusDetail(res.status);
        if (res.status == 404)
            detail = "没有这个接口：" + routeLabel(req.method, req.path);
        sendError(res, res.status, detail);
    });
    // The exception message goes only to the log with the route; the client always gets the
    // generic 500 detail, and non-std exceptions log as "unknown".
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logLine("internal error in " + routeLabel(req.method, req.path) + ": " + what);
        sendError(res, 500, "服务内部错误");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        // Resetting the stamp keeps the next request on this thread from reusing a stale start.
        const double ms = t_requestStart ? double(steadyMs() - t_requestStart) : 0.0;
        t_requestStart = 0;
        const std::string label = routeLabel(req.method, req.path);
        m_stats.record(label, res.status, ms);
        if (m_config.logRequests)
            logLine(label + " " + std::to_string(res.status) + " " + std::to_string(static_cast<int64_t>(ms)) + "ms");
    });

    // Wraps a POST route: the body is read (bounded in size and time) and handed to the handler; an
    // ApiError becomes its status and detail. Engine routes take a slot first, so that a saturated service says
    // so at once instead of piling up requests in memory.
    enum class Gate { None, Engine };
    // Runs only inside setupRoutes, so capturing the server reference is enough; each registered
    // handler captures its own gate and handler.
    auto post = [this, &s](const std::string& path, Gate gate,
                           std::function<void(std::string&, httplib::Response&)> handler) {
        s.Post(path, [this, gate, handler](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
            // The slot is taken before the body is read and released when this handler returns, so
            // it covers the upload as well as the engine call.
            std::optional<EngineSlot> slot;
            if (gate == Gate::Engine)
                slot.emplace(m_engineCalls, m_config.maxConcurrent);
            std::string body;
            const size_t limit = static_cast<size_t>(m_config.maxBodyBytes);
            // A missing header reads as 0 and skips the reserve; a claimed length above the limit
            // reserves only the limit.
            if (const auto length = req.get_header_value<uint64_t>("Content-Length"))
                body.reserve(std::min<size_t>(limit, length));
            // One deadline for the whole body, checked whenever a chunk arrives; a client that
            // sends nothing at all is bounded by the read timeout instead.
            const int64_t deadline = steadyMs() + m_config.bodyTimeoutMs;
            bool tooLarge = false, late = false;
            const bool busy = slot && !slot->held();
            const bool complete = reader([&](const char* data, size_t n) {
                if (steadyMs() > deadline) {
                    late = true;
                    return false;
                }
                if (busy)
                    return true; // read and drop, so that the client gets to read the answer
                // E.g. limit 10485760, 10485000 bytes held and a 4096-byte chunk: the sum exceeds
                // the limit, so reading stops with tooLarge.
                if (body.size() + n > limit) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, n);
                return true;
            });
            try {
                // Checked in this order: oversize, lateness, incompleteness, then busy; a busy
                // request that also sent too much gets 413, not 429. Exceptions other than
                // ApiError pass to the exception handler as 500.
                if (tooLarge || res.status == 413)
                    throw ApiError(413, "请求体超过上限 " + mebibytes(m_config.maxBodyBytes));
                if (late)
                    throw ApiError(408, "请求体发送太慢，已超时");
                if (!complete)
                    throw ApiError(400, "请求体不完整");
                if (busy)
                    throw ApiError(429, "服务繁忙：同时处理的请求已满，请稍后重试");
                handler(body, res);
            } catch (const ApiError& e) {
                // Only a busy reply tells the client to wait, here 2 seconds.
                if (e.status() == 429)
                    res.set_header("Retry-After", "2");
                sendError(res, e.status(), e.detail());
            }
        });
    };

    // Most routes want the body as a JSON object.
    auto jsonHandler = [](std::function<void(json&, httplib::Response&)> handler) {
        // Adapts a handler that wants the parsed JSON object to the wrapper's raw-body signature.
        return [handler](std::string& body, httplib::Response& res) {
            json object = parseRequestObject(body);
            handler(object, res);
        };
    };
    // Audio routes keep the large value inside the body buffer (see parseAudioRequest).
    auto audioHandler = [](std::function<void(AudioRequest&, httplib::Response&)> handler) {
        return [handler](std::string& body, httplib::Response& res) {
            // The body is moved in, so the wrapper's buffer is left empty and the request owns the
            // only copy.
            AudioRequest request = parseAudioRequest(std::move(body));
            handler(request, res);
        };
    };

    // Only the openai language provider counts against engine slots; any other provider runs
    // without a slot.
    const Gate llmGate = cfg.llm == "openai" ? Gate::Engine : Gate::None;

    auto keep = [this](const std::string& mode, const std::string& raw, const std::string& result) {
        // Entries get a fresh id prefixed "svc-" and are written only when history keeping is on.
        if (m_config.keepHistory)
            m_store->insertHistory({"svc-" + newUuid(), mode, raw, result, nowMs()});
    };

    // Decodes audio_base64 (consumed) into a private temporary file. The request is checked in full first: a
    // malformed one is the client's mistake even while no engine is set up.
    auto audioFile = [this](AudioRequest& request) {
        // Checks run in this order: the field's type, Base64 validity, empty audio, and only then
        // the engine, so a malformed request gets 422 even when speech recognition is not
        // configured.
        requireStringType(request.object, "audio_base64");
        std::string audio;
        char* data = nullptr;
        size_t size = 0;
        // When the parser left the value inside the raw body, it is decoded there at audioAt;
        // otherwise the string is taken out of the JSON object and decoded in its own buffer.
        if (request.audioAt != std::string::npos) {
            data = request.raw.data() + request.audioAt;
            size = request.audioLength;
        } else {
            audio = takeString(request.object, "audio_base64");
            data = audio.data();
            size = audio.size();
        }
        if (!decodeBase64InPlace(data, size))
            throw ApiError(422, "audio_base64 不是标准 Base64（RFC 4648，带 = 补齐，不含换行）");
        if (size == 0)
            throw ApiError(422, "audio_base64 为空：没有音频");
        if (!m_asr->configured())
            throw ApiError(503, AsrEngine::notConfiguredDetail());
        // A fresh UUID name inside dataDir/tmp, the folder bind() empties at startup.
        const std::filesystem::path path = m_config.dataDir / "tmp" / (newUuid() + ".audio");
        writePrivateFile(path, std::string_view(data, size));
        return TempFile(path);
    };

    s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200,
                 json{{"status", "ok"},
                      {"version", MIRELO_SERVICE_VERSION},
                      {"asr_provider", m_asr->name()},
                      {"llm_provider", m_llm->name()},
                      {"asr_model", m_asr->configured() ? json(m_asr->model()) : json(nullptr)},
                      {"llm_model", m_llm->model()},
                      {"keep_history", m_config.keepHistory}});
    });

    post("/v1/dictation/transcribe", Gate::Engine, audioHandler([this, audioFile](AudioRequest& request,
                                                                                   httplib::Response& res) {
        json& body = request.object;
        const auto mime = optionalString(body, "mime_type");
        const auto duration = optionalNonNegativeInt(body, "duration_ms");
        // Defaults to "zh-CN" and is validated before any audio is decoded.
        const std::string language = optionalString(body, "language").value_or("zh-CN");
        if (!validLanguage(language))
            throw ApiError(422, "字段 language 不是语言代码");
        // decode spans Base64 decoding and the file write; cpu is this thread's CPU time in ms
        // across decoding, probing and the upstream call.
        const int64_t t0 = steadyMs();
        const int64_t cpu0 = threadCpuMicros();
        const TempFile file = audioFile(request);
        const int64_t t1 = steadyMs();
        const AudioInfo info = probeAudio(file.path());
        const int64_t t2 = steadyMs();
        const std::string text = m_asr->transcribe(file.path(), info, language, m_config.asrTimeoutMs);
        const int64_t t3 = steadyMs();
        // Where the time went, for operators and the bench; no content.
        res.set_header("Server-Timing", "decode;dur=" + std::to_string(t1 - t0) + ", probe;dur=" +
                                            std::to_string(t2 - t1) + ", upstream;dur=" + std::to_string(t3 - t2) +
                                            ", cpu;dur=" + std::to_string((threadCpuMicros() - cpu0) / 1000.0));
        sendJson(res, 200,
                 json{{"raw_text", text},
                      {"provider", m_asr->name()},
                      {"language", language},
                      {"duration_ms", info.durationMs >= 0 ? json(info.durationMs) : json(duration.value_or(0))}});
    }));

    post("/v1/polish", llmGate, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string text = requireString(body, "text");
        const auto mode = optionalString(body, "mode");
        requireMaxLength(text, "text", kMaxTextChars);
        PolishOutcome out;
        // Empty or whitespace-only text skips the engine and returns the default outcome, and is
        // still kept in history.
        if (text.find_first_not_of(" \t\r\n") != std::string::npos)
            out = m_llm->polish(text, m_config.llmTimeoutMs);
        json changes = json::array();
        // Each change is moved from the outcome into the JSON array.
        for (auto& c : out.changes)
            changes.push_back(std::move(c));
        keep("dictation", text, out.polished);
        sendJson(res, 200,
                 json{{"original", text}, {"polished", out.polished}, {"changes", changes}, {"provider", m_llm->name()}});
    }));

    post("/v1/translate", llmGate, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string text = requireString(body, "text");
        const std::string source = requireString(body, "source_lang");
        const std::string target = requireString(body, "target_lang");
        requireMaxLength(text, "text", kMaxTextChars);
        // Both language codes are checked after the length limit; blank text returns an empty
        // translation without calling the engine.
        if (!validLanguage(source))
            throw ApiError(422, "字段 source_lang 不是语言代码");
        if (!validLanguage(target))
            throw ApiError(422, "字段 target_lang 不是语言代码");
        std::string translated;
        if (text.find_first_not_of(" \t\r\n") != std::string::npos)
            translated = m_llm->translate(text, source, target, m_config.llmTimeoutMs);
        keep("translate", text, translated);
        sendJson(res, 200, json{{"translated", translated}, {"provider", m_llm->name()}, {"source_lang", source},
                                {"target_lang", target}});
    }));

    post("/v1/speak-edit", llmGate, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string selected = requireString(body, "selected_text");
        const std::string instruction = requireString(body, "instruction");
        requireMaxLength(selected, "selected_text", kMaxTextChars);
        requireMaxLength(instruction, "instruction", 2000);
        // An instruction of spaces, tabs or line breaks is refused with 422, while an empty
        // selected_text still goes to the engine.
        if (instruction.find_first_not_of(" \t\r\n") == std::string::npos)
            throw ApiError(422, "字段 instruction 为空：请说出要怎么改");
        const std::string result = m_llm->speakEdit(selected, instruction, m_config.llmTimeoutMs);
        keep("speak_edit", selected, result);
        sendJson(res, 200, json{{"result", result}, {"provider", m_llm->name()}});
    }));

    s.Get("/v1/history", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        // With history keeping off the reply is an empty array, whatever rows the store holds;
        // otherwise up to 200 entries with ISO UTC times.
        if (m_config.keepHistory) {
            for (const auto& h : m_store->history(200))
                list.push_back(json{{"id", h.id},
                                    {"mode", h.mode},
                                    {"raw_text", h.rawText},
                                    {"result_text", h.resultText},
                                    {"created_at", isoTimeUtc(h.createdAt)}});
        }
        sendJson(res, 200, list);
    });

    post("/v1/recording/process", Gate::Engine, audioHandler([this, audioFile](AudioRequest& request,
                                                                                httplib::Response& res) {
        json& body = request.object;
        const std::string mime = requireString(body, "mime_type");
        const std::string source = requireString(body, "source");
        // Only the two literal sources are accepted; language is only validated here.
        if (source != "microphone" && source != "imported_file")
            throw ApiError(422, "字段 source 应为 microphone 或 imported_file");
        if (const auto language = optionalString(body, "language"); language && !validLanguage(*language))
            throw ApiError(422, "字段 language 不是语言代码");
        const bool wantSummary = optionalBool(body, "want_summary").value_or(true);
        const auto duration = optionalNonNegativeInt(body, "duration_ms");
        const std::string title = optionalString(body, "title").value_or("");
        requireMaxLength(title, "title", 200);
        TempFile file = audioFile(request);
        // Drops the body buffer once the audio is written out, so it is not held through probing
        // and submission.
        request.raw = std::string(); // the audio is on disk now
        const AudioInfo info = probeAudio(file.path());
        SessionManager::NewSession session{source, title, mime,
                                           duration ? duration : (info.durationMs >= 0 ? std::optional(info.durationMs)
                                                                                       : std::nullopt),
                                           wantSummary};
        const std::string id = m_sessions->submit(session, file.path());
        // Reached only after submit returns, so if submit throws the file stays with the TempFile.
        file.release(); // moved into the session's own folder
        sendJson(res, 202, json{{"id", id}, {"status", "queued"}});
    }));

    // The pattern captures a single path segment; an id not in UUID form gets the same 404 as an
    // unknown one.
    s.Get(R"(/v1/recording/sessions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        const auto row = validSessionId(id) ? m_store->session(id) : std::nullopt;
        if (!row) {
            sendError(res, 404, "没有这个录音会话（可能已过保留期被删除）");
            return;
        }
        json out{{"id", row->id},
                 {"status", row->status},
                 {"transcript", row->transcript},
                 {"summary", row->summary},
                 {"source", row->source},
                 {"created_at", isoTimeUtc(row->createdAt)},
                 {"updated_at", isoTimeUtc(row->updatedAt)}};
        // title, error and duration_ms appear only when the row has them.
        if (!row->title.empty())
            out["title"] = row->title;
        if (row->error)
            out["error"] = *row->error;
        if (row->durationMs)
            out["duration_ms"] = *row->durationMs;
        sendJson(res, 200, out);
    });

    s.Get("/admin", [this](const httplib::Request& req, httplib::Response& res) {
        // A loopback peer passes only without proxy headers, since a local proxy would make every
        // remote client look local.
        const bool forwarded =
            req.has_header("X-Forwarded-For") || req.has_header("Forwarded") || req.has_header("X-Real-IP");
        bool allowed = isLoopback(req.remote_addr) && !forwarded;
        if (!allowed && !m_config.adminToken.empty()) {
            const std::string auth = req.get_header_value("Authorization");
            std::string presented;
            // Bearer takes the rest of the header as the token; Basic decodes it and uses
            // everything after the first colon, so "user:secret" presents "secret" and the user
            // name is ignored.
            if (auth.rfind("Bearer ", 0) == 0) {
                presented = auth.substr(7);
            } else if (auth.rfind("Basic ", 0) == 0) {
                std::string decoded = auth.substr(6);
                if (decodeBase64InPlace(decoded)) {
                    const size_t colon = decoded.find(':');
                    presented = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
                }
            }
            // An empty presented token never matches; the comparison runs in constant time.
            allowed = !presented.empty() && constantTimeEquals(presented, m_config.adminToken);
        }
        if (!allowed) {
            // Without a token only local access exists, hence 403; with one, 401 and the challenge
            // header make a browser ask for credentials.
            if (m_config.adminToken.empty()) {
                sendError(res, 403, "管理页只允许在本机打开；要从其他地址打开，请在服务的 .env 里设置 MIRELO_ADMIN_TOKEN");
            } else {
                res.set_header("WWW-Authenticate", "Basic realm=\"mirelo-service admin\", charset=\"UTF-8\"");
                sendError(res, 401, "需要管理口令（MIRELO_ADMIN_TOKEN）");
            }
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Options", "DENY");
        // The page has no scripts and the policy allows only inline styles, which is all
        // renderAdmin emits.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_content(renderAdmin(), "text/html; charset=utf-8");
    });

    if (!m_config.downloadDir.empty()) {
        // A missing folder is only logged, and /download then serves nothing.
        if (!s.set_mount_point("/download", m_config.downloadDir.string(), {{"Cache-Control", "no-cache"}}))
            logLine("download folder not found: " + m_config.downloadDir.string());
        s.set_file_extension_and_mimetype_mapping("apk", "application/vnd.android.package-archive");
        s.set_file_extension_and_mimetype_mapping("json", "application/json");
    }
}

// Builds the whole admin page in memory; every cell goes through htmlEscape via row, the page
// reloads itself every 15 s, and no key values or user text are printed.
std::string Service::renderAdmin() {
    std::ostringstream h;
    auto row = [&h](std::initializer_list<std::string> cells) {
        h << "<tr>";
        for (const auto& c : cells)
            h << "<td>" << htmlEscape(c) << "</td>";
        h << "</tr>\n";
    };
    // Absent timings show as a dash.
    auto ms = [](std::optional<int64_t> v) { return v ? std::to_string(*v) + " ms" : std::string("—"); };
    h << "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"15\"><title>芦汐语音服务 · 管理</title><style>"
         "body{font-family:'WenQuanYi Micro Hei','Noto Sans CJK SC',sans-serif;margin:24px;color:#1b1b1b;"
         "background:#f6f4ee}h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 8px}"
         ".muted{color:#666;font-size:13px}table{border-collapse:collapse;background:#fff;border:2px solid #1b1b1b;"
         "min-width:420px}td,th{border:1px solid #ccc;padding:5px 10px;font-size:13px;text-align:left}"
         "th{background:#ffe066}.ok{color:#1a7f37}.warn{color:#b35900}code{font-size:12px}</style></head><body>\n";
    h << "<h1>芦汐语音服务 · 管理</h1><div class=\"muted\">版本 " << MIRELO_SERVICE_VERSION << " · 已运行 "
      << (nowMs() - m_startedAt) / 1000 << " 秒 · 每 15 秒刷新 · 不显示任何密钥和用户文字</div>\n";

    h << "<h2>引擎</h2><table><tr><th>用途</th><th>引擎</th><th>模型</th><th>上游地址</th><th>密钥</th></tr>\n";
    // For the openai engines only whether a key is set is shown; other engines show a dash.
    row({"语音识别", m_asr->name(), m_asr->model(), m_asr->baseUrl(),
         m_config.asr == "openai" ? (m_config.asrApiKey.empty() ? "未设置" : "已设置") : "—"});
    row({"语言模型", m_llm->name(), m_llm->model(), m_llm->baseUrl(),
         m_config.llm == "openai" ? (m_config.llmApiKey.empty() ? "未设置" : "已设置") : "—"});
    h << "</table>\n";
    if (!m_asr->configured())
        h << "<p class=\"warn\">语音识别是 mock：口述会提示「服务未配置」。在 .env 里设置 MIRELO_ASR=openai 等项并重启服务。</p>\n";

    h << "<h2>设置</h2><table>\n";
    row({"监听", m_config.listenHost + ":" + std::to_string(m_port)});
    row({"保存历史", m_config.keepHistory ? "是（MIRELO_KEEP_HISTORY=1）" : "否"});
    char retention[32];
    // %g drops trailing zeros, so 7 prints as "7" and 0.5 as "0.5".
    std::snprintf(retention, sizeof retention, "%g 天", m_config.retentionDays);
    row({"录音会话保留", retention});
    row({"请求体上限", mebibytes(m_config.maxBodyBytes)});
    // Live count of slots in use, shown against the limit.
    row({"同时处理的引擎请求", std::to_string(m_engineCalls.load()) + " / " + std::to_string(m_config.maxConcurrent)});
    row({"录音处理线程 / 排队", std::to_string(m_config.sessionWorkers) + " / " + std::to_string(m_sessions->queued())});
    row({"管理口令", m_config.adminToken.empty() ? "未设置（只允许本机）" : "已设置"});
    h << "</table>\n";

    h << "<h2>请求</h2><table><tr><th>接口</th><th>次数</th><th>4xx</th><th>5xx</th><th>p50</th><th>p95</th>"
         "<th>最长</th></tr>\n";
    auto fmt = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f ms", v);
        return std::string(b);
    };
    // One row per route label seen by the logger, with client and server error counts and latency
    // percentiles.
    for (const auto& r : m_stats.snapshot())
        row({r.route, std::to_string(r.count), std::to_string(r.clientErrors), std::to_string(r.serverErrors),
             fmt(r.p50), fmt(r.p95), fmt(r.max)});
    h << "</table>\n";

    h << "<h2>最近的录音会话</h2><table><tr><th>id</th><th>状态</th><th>来源</th><th>创建（UTC）</th><th>时长</th>"
         "<th>转写</th><th>纪要</th><th>说明</th></tr>\n";
    // At most 20 sessions; the id is cut to its first 8 characters, the time to its first 19 (date
    // and time to the second), the duration to whole seconds, and an error to an 80-character
    // snippet.
    const auto sessions = m_store->recentSessions(20);
    if (sessions.empty())
        h << "<tr><td colspan=\"8\" class=\"muted\">暂无录音会话</td></tr>\n";
    for (const auto& sRow : sessions)
        row({sRow.id.substr(0, 8), sRow.status, sRow.source, isoTimeUtc(sRow.createdAt).substr(0, 19),
             sRow.durationMs ? std::to_string(*sRow.durationMs / 1000) + " 秒" : "—", ms(sRow.transcribeMs),
             ms(sRow.summarizeMs), sRow.error ? safeSnippet(*sRow.error, 80) : ""});
    h << "</table>\n</body></html>\n";
    return h.str();
}
