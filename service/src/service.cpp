#include "service.h"

#include "core/api_error.h"
#include "core/base64.h"
#include "http/http_guard.h"
#include "core/log.h"
#include "http/request_json.h"
#include "core/temp_file.h"
#include "core/util.h"

#include <httplib.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <thread>
#include <sstream>

#ifndef MIRELO_SERVICE_VERSION
#define MIRELO_SERVICE_VERSION "0"
#endif

namespace {

constexpr size_t kMaxTextChars = 20000;
constexpr const char* kJson = "application/json; charset=utf-8";

thread_local int64_t t_requestStart = 0;

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void sendError(httplib::Response& res, int status, const std::string& detail) {
    sendJson(res, status, json{{"detail", detail}});
}

// One engine call at a time per slot; the slot is given back however the call ends. Work of a few milliseconds
// (the rules engine) may wait a little for a slot instead of being turned away at once.
class EngineSlot {
public:
    EngineSlot(std::atomic<int>& counter, int limit, int waitMs = 0) : m_counter(counter) {
        const int64_t until = steadyMs() + waitMs;
        for (;;) {
            if (m_counter.fetch_add(1) < limit)
                return;
            m_counter.fetch_sub(1);
            if (steadyMs() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_held = false;
    }
    ~EngineSlot() {
        if (m_held)
            m_counter.fetch_sub(1);
    }
    EngineSlot(const EngineSlot&) = delete;
    EngineSlot& operator=(const EngineSlot&) = delete;
    bool held() const { return m_held; }

private:
    std::atomic<int>& m_counter;
    bool m_held = true;
};

// CPU time of the calling thread: what a request costs the service, whatever else the machine is doing.
int64_t threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string mebibytes(int64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

std::string sizeLabel(int64_t bytes) {
    return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? mebibytes(bytes) : std::to_string(bytes >> 10) + " KiB";
}

bool validLanguage(const std::string& s) {
    static const std::regex pattern("^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})?$");
    return std::regex_match(s, pattern);
}

bool validSessionId(const std::string& s) {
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

constexpr const char* kAdminCookie = "mirelo_admin";

// MIRELO_ADMIN_TOKEN, or the token kept in the data folder, made at the first start (readable by this user only).
std::string loadAdminToken(const Config& config) {
    if (!config.adminToken.empty())
        return config.adminToken;
    const std::filesystem::path file = config.dataDir / "admin-token";
    if (std::ifstream in(file); in) {
        std::string token;
        std::getline(in, token);
        while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
            token.pop_back();
        ::chmod(file.c_str(), 0600);
        if (token.size() >= 16)
            return token;
    }
    std::string token = newUuid() + newUuid();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    writePrivateFile(file, token + "\n");
    return token;
}

constexpr const char* kDiskFullDetail = "服务的磁盘已满：暂时不能保存音频和记录，请管理员腾出空间后再试";

bool isJsonContentType(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return lowerAscii(type) == "application/json";
}

} // namespace

Service::Service(Config config) : m_config(std::move(config)) {}

// Full when a write failed for lack of room in the last half minute and there is still little room, or when the
// room left would not hold `needed` bytes and a margin.
bool Service::diskFull(int64_t needed) const {
    constexpr int64_t kMargin = 8ll << 20;
    const int64_t free = freeBytes(m_config.dataDir);
    if (free < 0)
        return false;
    const int64_t failedAt = m_diskFullAt.load();
    if (failedAt && steadyMs() - failedAt < 30000 && free < 2 * kMargin)
        return true;
    return free < needed + kMargin;
}

int Service::cpuJobLimit() const {
    return m_config.maxCpuJobs > 0 ? m_config.maxCpuJobs : std::max(1, int(std::thread::hardware_concurrency()));
}

// IP addresses cannot be rebound to another site, and "localhost" never leaves the machine; any other name must
// be the one the service listens on or one the operator listed.
bool Service::hostAllowed(const std::string& header) const {
    std::string host = lowerAscii(header);
    if (host.empty())
        return false;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        in6_addr a6{};
        return close != std::string::npos && ::inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &a6) == 1;
    }
    if (const size_t colon = host.find(':'); colon != std::string::npos)
        host.resize(colon);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    in_addr a4{};
    if (host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || host == lowerAscii(m_config.listenHost))
        return true;
    for (const auto& name : m_config.allowedHosts)
        if (name == "*" || name == host)
            return true;
    return false;
}

bool Service::originAllowed(const std::string& origin) const {
    const std::string o = lowerAscii(origin);
    for (const auto& allowed : m_config.allowedOrigins)
        if (allowed == "*" || allowed == o)
            return true;
    return false;
}

Service::~Service() {
    stop();
}

int Service::bind() {
    ensurePrivateDir(m_config.dataDir);
    m_tempDir = prepareTempDir(m_config.dataDir);
    m_adminToken = loadAdminToken(m_config);
    ensurePrivateDir(m_config.dataDir / "audio");
    m_store = makeStore(m_config);
    logLine("store=" + m_store->kind() + " " + m_store->location());
    m_asr = makeAsrEngine(m_config);
    m_llm = makeLlmEngine(m_config);

    ConnectionLimits limits;
    limits.maxConnections = m_config.maxConnections;
    limits.maxPerPeer = m_config.maxConnectionsPerPeer;
    limits.headerTimeoutMs = m_config.headerTimeoutMs;
    limits.idleTimeoutMs = m_config.readTimeoutMs;
    limits.bodyTimeoutMs = m_config.bodyTimeoutMs;
    m_server = std::make_unique<GuardedServer>(limits);
    m_server->set_payload_max_length(static_cast<size_t>(m_config.maxBodyBytes));
    m_server->set_read_timeout(std::chrono::milliseconds(m_config.readTimeoutMs));
    m_server->set_write_timeout(std::chrono::milliseconds(std::max(m_config.readTimeoutMs, 5000)));
    m_server->set_keep_alive_timeout(2);
    m_server->set_keep_alive_max_count(100);
    m_server->set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, with which a second service on the same port starts without a word
    // and the kernel shares the requests between the two. Only SO_REUSEADDR (a restart may bind while old
    // connections linger): a second start fails with "address in use".
    m_server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    setupRoutes();

    if (m_config.listenPort == 0)
        m_port = m_server->bind_to_any_port(m_config.listenHost);
    else
        m_port = m_server->bind_to_port(m_config.listenHost, m_config.listenPort) ? m_config.listenPort : -1;
    if (m_port <= 0) {
        const int err = errno;
        throw std::runtime_error("cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort) +
                                 (err == EADDRINUSE ? ": address in use (is another mirelo-service running?)"
                                                    : std::string(": ") + std::strerror(err)));
    }
    static_cast<GuardedServer&>(*m_server).widenBacklog(SOMAXCONN);
    std::string name = m_config.instanceName;
    if (name.empty()) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        name = std::string(host) + ":" + std::to_string(m_port);
    }
    m_sessions = std::make_unique<SessionManager>(m_config, *m_store, *m_asr, *m_llm, name, m_tempDir);
    m_sessions->setCounterSource([this] {
        std::vector<RequestCount> counts;
        for (const auto& r : m_stats.snapshot())
            counts.push_back({r.route, int64_t(r.count), int64_t(r.clientErrors), int64_t(r.serverErrors)});
        return counts;
    });
    m_sessions->start();
    m_startedAt = nowMs();
    return m_port;
}

void Service::run() {
    m_running = true;
    if (!m_stopRequested)
        m_server->listen_after_bind();
}

void Service::stop() {
    m_stopRequested = true;
    // Before the server stops: the process may end as soon as it has.
    if (m_sessions)
        m_sessions->release();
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

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_requestStart = steadyMs();
        // Refusals made before the body is read close the connection: the unread body must not be taken for the
        // next request.
        auto refuse = [&res](int status, const std::string& detail) {
            res.set_header("Connection", "close");
            closeConnectionAfterResponse();
            sendError(res, status, detail);
            return httplib::Server::HandlerResponse::Handled;
        };
        // A web page in the user's browser can reach this address too. Names other than the ones the service is
        // reached by (DNS rebinding) and pages that announce themselves with an Origin are turned away; the
        // application names the address it was given and sends no Origin.
        if (!hostAllowed(req.get_header_value("Host")))
            return refuse(403, "请求的主机名不在允许之列：请用服务的地址访问，或在服务的 .env 里把它加进 MIRELO_ALLOWED_HOSTS");
        if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin")))
            return refuse(403, "不接受网页发来的请求：来源（Origin）不在 MIRELO_ALLOWED_ORIGINS 里");
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos)
                return refuse(400, "Content-Length 应为非负整数");
        }
        if (req.method == "POST" && !isJsonContentType(req.get_header_value("Content-Type")))
            return refuse(415, "请求体须为 JSON（Content-Type: application/json）");
        const std::string encoding = req.get_header_value("Content-Encoding");
        if (!encoding.empty() && encoding != "identity") {
            // Compressed bodies would get round the size limit.
            sendError(res, 415, "不支持压缩的请求体（Content-Encoding）");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        static const std::set<std::string> postOnly{"/v1/dictation/transcribe", "/v1/polish", "/v1/translate",
                                                    "/v1/speak-edit", "/v1/recording/process"};
        if (res.status == 404 && req.method != "POST" && postOnly.count(req.path)) {
            res.status = 405;
            res.set_header("Allow", "POST");
        }
        std::string detail = statusDetail(res.status);
        if (res.status == 404)
            detail = "没有这个接口：" + routeLabel(req.method, req.path);
        else if (res.status == 405)
            detail = "这个接口只接受 POST：" + routeLabel(req.method, req.path);
        sendError(res, res.status, detail);
    });
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const StoreUnavailable& e) {
            // Routes that need the store say why they cannot answer; the connection is made again on the next use.
            logLine("store unavailable in " + routeLabel(req.method, req.path) + ": " + e.what());
            res.set_header("Retry-After", "5");
            sendError(res, 503, kStoreUnavailable);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logLine("internal error in " + routeLabel(req.method, req.path) + ": " + what);
        sendError(res, 500, "服务内部错误");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const double ms = t_requestStart ? double(steadyMs() - t_requestStart) : 0.0;
        t_requestStart = 0;
        const std::string label = routeLabel(req.method, req.path);
        m_stats.record(label, res.status, ms);
        if (m_config.logRequests)
            logLine(label + " " + std::to_string(res.status) + " " + std::to_string(static_cast<int64_t>(ms)) + "ms");
    });

    // Wraps a POST route: the body is read (bounded in size by the route's limit, and in time) and handed to the
    // handler; an ApiError becomes its status and detail. A body declared larger than the route takes is refused
    // before a byte of it is read. Gated routes take a slot of their pool once the body is in (a client that
    // trickles its body holds no slot), so that a saturated engine says so at once and the others keep working.
    enum class Gate { None, Asr, Llm, Cpu };
    enum class Limit { Text, Audio };
    auto post = [this, &s](const std::string& path, Gate gate, Limit limitKind,
                           std::function<void(std::string&, httplib::Response&)> handler) {
        s.Post(path, [this, gate, limitKind, handler](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            const int64_t limitBytes = limitKind == Limit::Audio ? m_config.maxBodyBytes : m_config.maxTextBodyBytes;
            const size_t limit = static_cast<size_t>(limitBytes);
            std::string body;
            const int64_t deadline = steadyMs() + m_config.bodyTimeoutMs;
            bool tooLarge = false, late = false, complete = false;
            const auto declared = req.get_header_value<uint64_t>("Content-Length");
            // Audio goes to disk: with no room for it, say so before reading it.
            if (limitKind == Limit::Audio && diskFull(static_cast<int64_t>(declared))) {
                res.set_header("Connection", "close");
                closeConnectionAfterResponse();
                sendError(res, 507, kDiskFullDetail);
                return;
            }
            if (req.has_header("Content-Length") && declared > limit) {
                tooLarge = true;
            } else {
                if (declared)
                    body.reserve(std::min<size_t>(limit, declared));
                complete = reader([&](const char* data, size_t n) {
                    if (steadyMs() > deadline) {
                        late = true;
                        return false;
                    }
                    if (body.size() + n > limit) {
                        tooLarge = true;
                        return false;
                    }
                    body.append(data, n);
                    return true;
                });
            }
            try {
                if (tooLarge || res.status == 413) {
                    res.set_header("Connection", "close");
                    closeConnectionAfterResponse();
                    throw ApiError(413, "请求体超过这个接口的上限 " + sizeLabel(limitBytes));
                }
                if (late)
                    throw ApiError(408, "请求体发送太慢，已超时");
                if (!complete)
                    throw ApiError(400, "请求体不完整");
                std::optional<EngineSlot> slot;
                switch (gate) {
                case Gate::Asr: slot.emplace(m_asrCalls, m_config.maxConcurrent); break;
                case Gate::Llm: slot.emplace(m_llmCalls, m_config.maxConcurrent); break;
                case Gate::Cpu: slot.emplace(m_cpuJobs, cpuJobLimit(), 3000); break;
                case Gate::None: break;
                }
                if (slot && !slot->held())
                    throw ApiError(429, "服务繁忙：同时处理的请求已满，请稍后重试");
                try {
                    handler(body, res);
                } catch (const ApiError&) {
                    throw;
                } catch (const std::exception& e) {
                    if (!isDiskFull(e))
                        throw;
                    m_diskFullAt = steadyMs();
                    logLine("disk full in " + routeLabel(req.method, req.path) + ": " + e.what());
                    throw ApiError(507, kDiskFullDetail);
                }
            } catch (const ApiError& e) {
                if (e.status() == 429)
                    res.set_header("Retry-After", "2");
                sendError(res, e.status(), e.detail());
            }
        });
    };

    // Most routes want the body as a JSON object.
    auto jsonHandler = [](std::function<void(json&, httplib::Response&)> handler) {
        return [handler](std::string& body, httplib::Response& res) {
            json object = parseRequestObject(body);
            handler(object, res);
        };
    };
    // Audio routes keep the large value inside the body buffer (see parseAudioRequest).
    auto audioHandler = [](std::function<void(AudioRequest&, httplib::Response&)> handler) {
        return [handler](std::string& body, httplib::Response& res) {
            AudioRequest request = parseAudioRequest(std::move(body));
            handler(request, res);
        };
    };

    // The rules engine works on this machine's processors: as many texts at once as there are cores.
    const Gate llmGate = cfg.llm == "openai" ? Gate::Llm : Gate::Cpu;

    // A record says what was asked and what came of it; a blank request asked nothing and is not kept.
    auto keep = [this](const std::string& mode, const std::string& raw, const std::string& result) {
        if (!m_config.keepHistory || raw.find_first_not_of(" \t\r\n") == std::string::npos)
            return;
        // The answer matters more than its copy in the history: an unreachable store does not fail the request.
        try {
            m_store->insertHistory({"svc-" + newUuid(), mode, raw, result, nowMs()});
        } catch (const StoreUnavailable& e) {
            logLine(std::string("history record not kept: ") + e.what());
        }
    };

    // Decodes audio_base64 (consumed) into a private temporary file. The request is checked in full first: a
    // malformed one is the client's mistake even while no engine is set up.
    auto audioFile = [this](AudioRequest& request) {
        requireStringType(request.object, "audio_base64");
        std::string audio;
        char* data = nullptr;
        size_t size = 0;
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
            throw ApiError(503, m_asr->unavailableDetail());
        const std::filesystem::path path = m_tempDir / (newUuid() + ".audio");
        writePrivateFile(path, std::string_view(data, size));
        return TempFile(path);
    };

    s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        const bool full = diskFull(0);
        const bool database = databaseAnswers();
        json health{{"status", full || !database ? "degraded" : "ok"},
                      {"store", m_store->kind()},
                      {"database", database ? "ok" : "unreachable"},
                      {"version", MIRELO_SERVICE_VERSION},
                      {"asr_provider", m_asr->name()},
                      {"llm_provider", m_llm->name()},
                      {"asr_model", m_asr->configured() ? json(m_asr->model()) : json(nullptr)},
                      {"llm_model", m_llm->model()},
                      {"keep_history", m_config.keepHistory},
                      {"storage", full ? "disk_full" : "ok"}};
        if (full)
            health["detail"] = kDiskFullDetail;
        // An engine that was asked for and cannot serve says why (a missing model file, a library mismatch).
        if (const std::string why = m_asr->unavailableReason(); !why.empty())
            health["asr_error"] = why;
        sendJson(res, 200, health);
    });

    post("/v1/dictation/transcribe", Gate::Asr, Limit::Audio, audioHandler([this, audioFile](AudioRequest& request,
                                                                                   httplib::Response& res) {
        json& body = request.object;
        const auto mime = optionalString(body, "mime_type");
        const auto duration = optionalNonNegativeInt(body, "duration_ms");
        const std::string language = optionalString(body, "language").value_or("zh-CN");
        if (!validLanguage(language))
            throw ApiError(422, "字段 language 不是语言代码");
        const Hotwords hotwords = optionalHotwords(body);
        const int64_t t0 = steadyMs();
        const int64_t cpu0 = threadCpuMicros();
        const TempFile file = audioFile(request);
        const int64_t t1 = steadyMs();
        const AudioInfo info = probeAudio(file.path());
        const int64_t t2 = steadyMs();
        const std::string text =
            m_asr->transcribeWithHotwords(file.path(), info, language, m_config.asrTimeoutMs, hotwords);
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

    post("/v1/polish", llmGate, Limit::Text, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string text = requireString(body, "text");
        const auto mode = optionalString(body, "mode");
        requireMaxLength(text, "text", kMaxTextChars);
        const Hotwords hotwords = optionalHotwords(body);
        PolishOutcome out;
        if (text.find_first_not_of(" \t\r\n") != std::string::npos)
            out = m_llm->polishKeeping(text, hotwords, m_config.llmTimeoutMs);
        json changes = json::array();
        for (auto& c : out.changes)
            changes.push_back(std::move(c));
        keep("dictation", text, out.polished);
        sendJson(res, 200,
                 json{{"original", text}, {"polished", out.polished}, {"changes", changes}, {"provider", m_llm->name()}});
    }));

    post("/v1/translate", llmGate, Limit::Text, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string text = requireString(body, "text");
        const std::string source = requireString(body, "source_lang");
        const std::string target = requireString(body, "target_lang");
        requireMaxLength(text, "text", kMaxTextChars);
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

    post("/v1/speak-edit", llmGate, Limit::Text, jsonHandler([this, keep](json& body, httplib::Response& res) {
        const std::string selected = requireString(body, "selected_text");
        const std::string instruction = requireString(body, "instruction");
        requireMaxLength(selected, "selected_text", kMaxTextChars);
        requireMaxLength(instruction, "instruction", 2000);
        if (instruction.find_first_not_of(" \t\r\n") == std::string::npos)
            throw ApiError(422, "字段 instruction 为空：请说出要怎么改");
        const std::string result = m_llm->speakEdit(selected, instruction, m_config.llmTimeoutMs);
        // As the application keeps it: the instruction (trimmed) is what was said, the result what came of it.
        const size_t first = instruction.find_first_not_of(" \t\r\n");
        const size_t last = instruction.find_last_not_of(" \t\r\n");
        keep("speak_edit", instruction.substr(first, last - first + 1), result);
        sendJson(res, 200, json{{"result", result}, {"provider", m_llm->name()}});
    }));

    s.Get("/v1/history", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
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

    post("/v1/recording/process", Gate::Asr, Limit::Audio, audioHandler([this, audioFile](AudioRequest& request,
                                                                                httplib::Response& res) {
        json& body = request.object;
        const std::string mime = requireString(body, "mime_type");
        const std::string source = requireString(body, "source");
        if (source != "microphone" && source != "imported_file")
            throw ApiError(422, "字段 source 应为 microphone 或 imported_file");
        if (const auto language = optionalString(body, "language"); language && !validLanguage(*language))
            throw ApiError(422, "字段 language 不是语言代码");
        const bool wantSummary = optionalBool(body, "want_summary").value_or(true);
        const auto duration = optionalNonNegativeInt(body, "duration_ms");
        const std::string title = optionalString(body, "title").value_or("");
        requireMaxLength(title, "title", 200);
        TempFile file = audioFile(request);
        request.raw = std::string(); // the audio is on disk now
        const AudioInfo info = probeAudio(file.path());
        SessionManager::NewSession session{source, title, mime,
                                           duration ? duration : (info.durationMs >= 0 ? std::optional(info.durationMs)
                                                                                       : std::nullopt),
                                           wantSummary};
        const std::string id = m_sessions->submit(session, file.path()); // the store takes the file over
        sendJson(res, 202, json{{"id", id}, {"status", "queued"}});
    }));

    s.Get(R"(/v1/recording/sessions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        auto row = validSessionId(id) ? m_sessions->unsaved(id) : std::nullopt;
        if (!row && validSessionId(id))
            row = m_store->session(id);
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
        if (!row->title.empty())
            out["title"] = row->title;
        if (row->error)
            out["error"] = *row->error;
        if (row->durationMs)
            out["duration_ms"] = *row->durationMs;
        sendJson(res, 200, out);
    });

    // The admin page always wants the token, whoever asks: a proxy on this machine makes every visitor look
    // local. It comes as ?token= (the address printed at start), a cookie the page set on that visit, or HTTP
    // authentication (Bearer, or Basic with any user name).
    s.Get("/admin", [this](const httplib::Request& req, httplib::Response& res) {
        std::string presented;
        bool fromQuery = false;
        if (req.has_param("token")) {
            presented = req.get_param_value("token");
            fromQuery = true;
        } else if (const std::string auth = req.get_header_value("Authorization"); auth.rfind("Bearer ", 0) == 0) {
            presented = auth.substr(7);
        } else if (auth.rfind("Basic ", 0) == 0) {
            std::string decoded = auth.substr(6);
            if (decodeBase64InPlace(decoded)) {
                const size_t colon = decoded.find(':');
                presented = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
            }
        } else {
            const std::string cookies = req.get_header_value("Cookie");
            const std::string name = std::string(kAdminCookie) + "=";
            for (size_t at = cookies.find(name); at != std::string::npos; at = cookies.find(name, at + 1)) {
                if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
                    const size_t from = at + name.size();
                    presented = cookies.substr(from, cookies.find(';', from) - from);
                    break;
                }
            }
        }
        if (presented.empty() || !constantTimeEquals(presented, m_adminToken)) {
            res.set_header("WWW-Authenticate", "Basic realm=\"mirelo-service admin\", charset=\"UTF-8\"");
            sendError(res, 401,
                      "需要管理口令：用服务启动时打印的管理地址打开（口令在数据目录的 admin-token 文件里，或由 "
                      "MIRELO_ADMIN_TOKEN 设置）");
            return;
        }
        if (fromQuery)
            res.set_header("Set-Cookie", std::string(kAdminCookie) + "=" + m_adminToken +
                                             "; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=2592000");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_content(renderAdmin(), "text/html; charset=utf-8");
    });

    if (!m_config.downloadDir.empty()) {
        if (!std::filesystem::is_directory(m_config.downloadDir))
            logLine("download folder not found: " + m_config.downloadDir.string());
        s.Get(R"(/download/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            serveDownload(req, res);
        });
    }
}

namespace {
std::string downloadMimeType(const std::string& name) {
    static const std::map<std::string, std::string> types{
        {"json", "application/json"},
        {"apk", "application/vnd.android.package-archive"},
        {"exe", "application/vnd.microsoft.portable-executable"},
        {"msi", "application/x-msi"},
        {"zip", "application/zip"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"png", "image/png"}};
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const auto it = types.find(name.substr(dot + 1));
        if (it != types.end())
            return it->second;
    }
    return "application/octet-stream";
}

struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

// Regular files inside the download folder and nothing else: each path segment is opened relative to its parent
// without following symbolic links, names starting with a dot (dotfiles, "..") and names holding a NUL byte are
// not there, and a request for several ranges at once is refused (one range or the whole file).
void Service::serveDownload(const httplib::Request& req, httplib::Response& res) {
    const std::string rel = req.matches[1];
    auto notFound = [&res] { sendError(res, 404, "没有这个文件"); };
    std::vector<std::string> segments;
    for (size_t start = 0;;) {
        const size_t slash = rel.find('/', start);
        segments.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    for (const auto& seg : segments)
        if (seg.empty() || seg[0] == '.' || seg.find('\0') != std::string::npos)
            return notFound();
    FdCloser dir(::open(m_config.downloadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return notFound();
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const int next = ::openat(dir.fd, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return notFound();
        ::close(dir.fd);
        dir.fd = next;
    }
    const int fd = ::openat(dir.fd, segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return notFound();
    const std::shared_ptr<FdCloser> file(new FdCloser(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return notFound();
    const auto size = static_cast<size_t>(st.st_size);
    if (req.ranges.size() > 1) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        sendError(res, 416, "一次只能请求一个范围（Range）");
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(size, downloadMimeType(segments.back()),
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 const ssize_t n =
                                     ::pread(file->fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                                 if (n <= 0)
                                     return false;
                                 sink.write(buf, static_cast<size_t>(n));
                                 return true;
                             });
}

std::string Service::renderAdmin() {
    std::ostringstream h;
    auto row = [&h](std::initializer_list<std::string> cells) {
        h << "<tr>";
        for (const auto& c : cells)
            h << "<td>" << htmlEscape(c) << "</td>";
        h << "</tr>\n";
    };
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
    row({"语音识别", m_asr->name(), m_asr->model(), m_asr->baseUrl(),
         m_config.asr == "openai" ? (m_config.asrApiKey.empty() ? "未设置" : "已设置") : "—"});
    row({"语言模型", m_llm->name(), m_llm->model(), m_llm->baseUrl(),
         m_config.llm == "openai" ? (m_config.llmApiKey.empty() ? "未设置" : "已设置") : "—"});
    h << "</table>\n";
    if (const std::string why = m_asr->unavailableReason(); !why.empty())
        h << "<p class=\"warn\">本地语音识别不可用：" << htmlEscape(why) << "</p>\n";
    else if (!m_asr->configured())
        h << "<p class=\"warn\">语音识别是 mock：口述会提示「服务未配置」。下载本地模型，或在 .env 里设置 MIRELO_ASR=openai 等项并重启服务。</p>\n";

    h << "<h2>设置</h2><table>\n";
    row({"监听", m_config.listenHost + ":" + std::to_string(m_port)});
    row({"保存历史", m_config.keepHistory ? "是（MIRELO_KEEP_HISTORY=1）" : "否"});
    char retention[32];
    std::snprintf(retention, sizeof retention, "%g 天", m_config.retentionDays);
    row({"录音会话保留", retention});
    row({"请求体上限", mebibytes(m_config.maxBodyBytes)});
    row({"文本请求上限", sizeLabel(m_config.maxTextBodyBytes)});
    row({"同时处理的识别请求", std::to_string(m_asrCalls.load()) + " / " + std::to_string(m_config.maxConcurrent)});
    row({"同时处理的语言模型请求", std::to_string(m_llmCalls.load()) + " / " + std::to_string(m_config.maxConcurrent)});
    row({"同时处理的本机文本任务", std::to_string(m_cpuJobs.load()) + " / " + std::to_string(cpuJobLimit())});
    if (const std::string pool = m_asr->poolState(); !pool.empty())
        row({"本地语音识别", pool});
    row({"管理口令", m_config.adminToken.empty() ? "自动生成（数据目录的 admin-token）" : "已设置（MIRELO_ADMIN_TOKEN）"});
    h << "</table>\n";

    // Everything below comes from the store, which may be out of reach: the page still shows what it can.
    const bool database = databaseAnswers();
    h << "<h2>存储</h2><table>\n";
    row({"类型", m_store->kind() == "postgresql" ? "PostgreSQL（多实例共享）" : "SQLite 文件（单实例）"});
    row({"位置", m_store->location()}); // never the password: user, host, port and database only
    row({"连接", database ? "正常" : "连不上（录音会话和历史暂不可用，正在自动重连）"});
    row({"录音处理（本实例）", "线程 " + std::to_string(m_config.sessionWorkers) + " · 正在处理 " +
                                  std::to_string(m_sessions->busy()) + " · 租约 " +
                                  std::to_string(m_config.sessionLeaseMs) + " ms · 领取间隔 " +
                                  std::to_string(m_config.sessionClaimIntervalMs) + " ms"});
    std::vector<InstanceRow> instances;
    std::vector<SessionRow> sessions;
    std::vector<RequestCount> totals;
    int64_t queued = -1;
    if (database) {
        try {
            queued = m_store->countSessions("queued");
            instances = m_store->instances();
            sessions = m_store->recentSessions(50);
            totals = m_store->requestCounts();
        } catch (const StoreUnavailable&) {
        }
    }
    row({"共享队列中等待", queued >= 0 ? std::to_string(queued) + " / " + std::to_string(m_config.sessionQueue) : "—"});
    h << "</table>\n";

    h << "<h2>实例</h2><table><tr><th>名称</th><th>id</th><th>版本</th><th>状态</th><th>上次心跳</th>"
         "<th>处理线程</th><th>正在处理</th></tr>\n";
    std::map<std::string, std::string> instanceNames;
    const int64_t silentAfter = std::max<int64_t>(int64_t(m_config.sessionLeaseMs) + 1000, 5000); // three heartbeats
    for (const auto& i : instances) {
        instanceNames[i.id] = i.name;
        const std::string state = i.stopped ? "已停止" : i.heartbeatAgeMs > silentAfter ? "失联" : "在线";
        row({i.name + (i.id == m_sessions->instanceId() ? "（本实例）" : ""), i.id.substr(0, 8), i.version, state,
             std::to_string(i.heartbeatAgeMs / 1000) + " 秒前", std::to_string(i.workers), std::to_string(i.holding)});
    }
    if (instances.empty())
        h << "<tr><td colspan=\"7\" class=\"muted\">" << (database ? "暂无实例记录" : "数据库连不上") << "</td></tr>\n";
    h << "</table>\n";

    h << "<h2>请求</h2><table><tr><th>接口</th><th>次数</th><th>4xx</th><th>5xx</th><th>p50</th><th>p95</th>"
         "<th>最长</th></tr>\n";
    auto fmt = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f ms", v);
        return std::string(b);
    };
    for (const auto& r : m_stats.snapshot())
        row({r.route, std::to_string(r.count), std::to_string(r.clientErrors), std::to_string(r.serverErrors),
             fmt(r.p50), fmt(r.p95), fmt(r.max)});
    h << "</table>\n";

    h << "<h2>请求（所有实例合计，含以前的运行）</h2><table><tr><th>接口</th><th>次数</th><th>4xx</th><th>5xx</th></tr>\n";
    for (const auto& t : totals)
        row({t.route, std::to_string(t.count), std::to_string(t.clientErrors), std::to_string(t.serverErrors)});
    if (totals.empty())
        h << "<tr><td colspan=\"4\" class=\"muted\">" << (database ? "暂无" : "数据库连不上") << "</td></tr>\n";
    h << "</table>\n";

    h << "<h2>最近的录音会话（所有实例）</h2><table><tr><th>id</th><th>状态</th><th>来源</th><th>创建（UTC）</th>"
         "<th>时长</th><th>转写</th><th>纪要</th><th>处理实例</th><th>尝试</th><th>说明</th></tr>\n";
    if (sessions.empty())
        h << "<tr><td colspan=\"10\" class=\"muted\">" << (database ? "暂无录音会话" : "数据库连不上")
          << "</td></tr>\n";
    for (const auto& sRow : sessions) {
        const auto name = instanceNames.find(sRow.leaseInstance);
        row({sRow.id.substr(0, 8), sRow.status, sRow.source, isoTimeUtc(sRow.createdAt).substr(0, 19),
             sRow.durationMs ? std::to_string(*sRow.durationMs / 1000) + " 秒" : "—", ms(sRow.transcribeMs),
             ms(sRow.summarizeMs),
             sRow.leaseInstance.empty() ? "—" : name != instanceNames.end() ? name->second : sRow.leaseInstance.substr(0, 8),
             std::to_string(sRow.attempts), sRow.error ? safeSnippet(*sRow.error, 80) : ""});
    }
    h << "</table>\n</body></html>\n";
    return h.str();
}

bool Service::databaseAnswers() {
    std::lock_guard lock(m_probeMutex);
    if (steadyMs() - m_probedAt >= 1000) {
        m_probeOk = m_store->reachable();
        m_probedAt = steadyMs();
    }
    return m_probeOk;
}
