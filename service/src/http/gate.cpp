#include "http/gate.h"

#include "core/api_error.h"
#include "core/log.h"
#include "core/temp_file.h"
#include "core/util.h"

#include "http/sockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

using json = nlohmann::json;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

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

bool isJsonContentType(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return lowerAscii(type) == "application/json";
}

} // namespace

void sendJson(HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void sendError(HttpResponse& res, int status, const std::string& detail) {
    sendJson(res, status, json{{"detail", detail}});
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

RequestGate::~RequestGate() {
#ifndef _WIN32
    if (m_dataDirFd >= 0)
        ::close(m_dataDirFd);
#endif
}

// The room left where the data folder is, in bytes (-1: unknown). /health asks on every call: the folder is held
// open, so that its path is not walked again each time.
int64_t RequestGate::freeRoom() const {
#ifndef _WIN32
    int fd = m_dataDirFd.load();
    if (fd < 0) {
        fd = ::open(m_config.dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return freeBytes(m_config.dataDir);
        int none = -1;
        if (!m_dataDirFd.compare_exchange_strong(none, fd)) {
            ::close(fd);
            fd = none;
        }
    }
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0)
        return -1;
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
#else
    return freeBytes(m_config.dataDir);
#endif
}

// Full when a write failed for lack of room in the last half minute and there is still little room, or when the
// room left would not hold `needed` bytes and a margin.
bool RequestGate::diskFull(int64_t needed) const {
    constexpr int64_t kMargin = 8ll << 20;
    const int64_t free = freeRoom();
    if (free < 0)
        return false;
    const int64_t failedAt = m_diskFullAt.load();
    if (failedAt && steadyMs() - failedAt < 30000 && free < 2 * kMargin)
        return true;
    return free < needed + kMargin;
}

int RequestGate::cpuJobLimit() const {
    return m_config.maxCpuJobs > 0 ? m_config.maxCpuJobs : m_processors;
}

// IP addresses cannot be rebound to another site, and "localhost" never leaves the machine; any other name must
// be the one the service listens on or one the operator listed.
bool RequestGate::hostAllowed(const std::string& header) const {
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

bool RequestGate::originAllowed(const std::string& origin) const {
    const std::string o = lowerAscii(origin);
    for (const auto& allowed : m_config.allowedOrigins)
        if (allowed == "*" || allowed == o)
            return true;
    return false;
}

bool RequestGate::screen(const HttpRequest& req, HttpResponse& res) const {
    auto refuse = [&res](int status, const std::string& detail) {
        sendError(res, status, detail);
        return true;
    };
    // A web page in the user's browser can reach this address too. Names other than the ones the service is
    // reached by (DNS rebinding) and pages that announce themselves with an Origin are turned away; the
    // application names the address it was given and sends no Origin.
    if (!hostAllowed(req.header("Host")))
        return refuse(403, "请求的主机名不在允许之列：请用服务的地址访问，或在服务的 .env 里把它加进 MIRELO_ALLOWED_HOSTS");
    if (req.hasHeader("Origin") && !originAllowed(req.header("Origin")))
        return refuse(403, "不接受网页发来的请求：来源（Origin）不在 MIRELO_ALLOWED_ORIGINS 里");
    if (req.method == "POST" && !isJsonContentType(req.header("Content-Type")))
        return refuse(415, "请求体须为 JSON（Content-Type: application/json）");
    const std::string encoding = req.header("Content-Encoding");
    // Compressed bodies would get round the size limit.
    if (!encoding.empty() && encoding != "identity")
        return refuse(415, "不支持压缩的请求体（Content-Encoding）");
    return false;
}

int64_t RequestGate::bodyLimit(BodyLimit limit) const {
    return limit == BodyLimit::Audio ? m_config.maxBodyBytes : limit == BodyLimit::Text ? m_config.maxTextBodyBytes : 0;
}

bool RequestGate::refuseBeforeBody(BodyLimit limit, int64_t declared, HttpResponse& res) {
    if (limit != BodyLimit::Audio || !diskFull(std::max<int64_t>(declared, 0)))
        return false;
    sendError(res, 507, kDiskFullDetail);
    return true;
}

// Gated routes take a slot of their pool once the body is in (a client that trickles its body holds no slot), so
// that a saturated engine says so at once and the others keep working.
void RequestGate::serve(std::string& body, HttpResponse& res, Gate gate, const std::string& label,
                        const std::function<void(std::string&, HttpResponse&)>& handler) {
    // The rules engine works on this machine's processors: as many texts at once as there are cores.
    std::optional<EngineSlot> slot;
    if (gate == Gate::Asr)
        slot.emplace(m_asrCalls, m_config.maxConcurrent);
    else if (gate == Gate::Language && m_config.llm == "openai")
        slot.emplace(m_llmCalls, m_config.maxConcurrent);
    else if (gate == Gate::Language)
        slot.emplace(m_cpuJobs, cpuJobLimit(), 3000);
    if (slot && !slot->held()) {
        res.setHeader("Retry-After", "2");
        sendError(res, 429, "服务繁忙：同时处理的请求已满，请稍后重试");
        return;
    }
    run(body, res, label, handler);
}

bool RequestGate::serveAtOnce(std::string& body, HttpResponse& res, Gate gate, const std::string& label,
                              const std::function<void(std::string&, HttpResponse&)>& handler) {
    if (gate != Gate::Language || m_config.llm == "openai" || body.size() > kAtOnceBodyBytes)
        return false;
    const EngineSlot slot(m_cpuJobs, cpuJobLimit());
    if (!slot.held())
        return false;
    run(body, res, label, handler);
    return true;
}

void RequestGate::run(std::string& body, HttpResponse& res, const std::string& label,
                      const std::function<void(std::string&, HttpResponse&)>& handler) {
    try {
        try {
            handler(body, res);
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            if (!isDiskFull(e))
                throw;
            m_diskFullAt = steadyMs();
            logLine("disk full in " + label + ": " + e.what());
            throw ApiError(507, kDiskFullDetail);
        }
    } catch (const ApiError& e) {
        if (e.status() == 429)
            res.setHeader("Retry-After", "2");
        sendError(res, e.status(), e.detail());
    }
}
