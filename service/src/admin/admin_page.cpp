/*
 * Guards and renders the operator page. loadAdminToken settles the secret once: the configured
 * value, else a file in the data folder, else a freshly made one. serveAdminPage accepts that
 * secret from the query, from HTTP authentication or from a cookie, and turns a query login into a
 * cookie. It then adds headers against caching, framing and scripts, and calls the given renderer.
 * renderAdminPage reads the live engines, gate, statistics and session objects directly. It asks
 * the store only when the store answered just now, and it fills any table the store could not
 * supply with a placeholder row.
 */
#include "admin/admin_page.h"

#include "core/base64.h"
#include "core/temp_file.h"
#include "core/util.h"


#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#ifndef MIRELO_SERVICE_VERSION
// Used when the build defines no version.
#define MIRELO_SERVICE_VERSION "0"
#endif

namespace {
// The same name is used to set the cookie and to find it again in the Cookie header.
constexpr const char* kAdminCookie = "mirelo_admin";
} // namespace

std::string loadAdminToken(const Config& config) {
    if (!config.adminToken.empty())
        return config.adminToken;
    const std::filesystem::path file = config.dataDir / "admin-token";
    if (std::ifstream in(file); in) {
        std::string token;
        std::getline(in, token);
        // Trailing carriage returns and spaces are trimmed, so a file saved with CRLF line endings
        // still matches.
        while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
            token.pop_back();
        std::error_code ignored;
        // Permissions are narrowed to the owner on every load; a failure here is ignored.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ignored);
        // A token under 16 characters, including an empty file, is discarded and replaced by a new
        // one.
        if (token.size() >= 16)
            return token;
    }
    // Two fresh UUIDs are joined and their hyphens removed.
    std::string token = newUuid() + newUuid();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    std::error_code ignored;
    // The old file is removed first, and the error is ignored, so a missing file is not a problem.
    std::filesystem::remove(file, ignored);
    writePrivateFile(file, token + "\n");
    return token;
}

// The admin page always wants the token, whoever asks: a proxy on this machine makes every visitor look
// local. It comes as ?token= (the address printed at start), a cookie the page set on that visit, or HTTP
// authentication (Bearer, or Basic with any user name).
void serveAdminPage(const HttpRequest& req, HttpResponse& res, const std::string& token,
                    const std::function<std::string()>& render) {
    std::string presented;
    bool fromQuery = false;
    // A `token` parameter wins even when it is empty, in which case the request is refused.
    if (req.hasParam("token")) {
        presented = req.param("token");
        fromQuery = true;
    } else if (const std::string auth = req.header("Authorization"); auth.rfind("Bearer ", 0) == 0) {
        // Seven is the length of "Bearer ".
        presented = auth.substr(7);
    } else if (auth.rfind("Basic ", 0) == 0) {
        std::string decoded = auth.substr(6);
        if (decodeBase64InPlace(decoded)) {
            const size_t colon = decoded.find(':');
            // Only the part after the first colon counts, so "anyone:abc" presents "abc". With no
            // colon, or if decoding fails, nothing is presented and the request gets 401.
            presented = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
        }
    } else {
        // Cookies are read only when the Authorization header is neither Bearer nor Basic.
        const std::string cookies = req.header("Cookie");
        const std::string name = std::string(kAdminCookie) + "=";
        for (size_t at = cookies.find(name); at != std::string::npos; at = cookies.find(name, at + 1)) {
            // The name must begin the header or follow a space or semicolon, so a cookie whose
            // name merely ends in this name is not taken. For "a=1; mirelo_admin=T; b=2" the value
            // is "T". When no ';' follows, find returns npos and substr takes the rest of the
            // header.
            if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
                const size_t from = at + name.size();
                presented = cookies.substr(from, cookies.find(';', from) - from);
                break;
            }
        }
    }
    if (presented.empty() || !constantTimeEquals(presented, token)) {
        // A Basic challenge lets a browser prompt for the token as a password.
        res.setHeader("WWW-Authenticate", "Basic realm=\"mirelo-service admin\", charset=\"UTF-8\"");
        sendError(res, 401,
                  "需要管理口令：用服务启动时打印的管理地址打开（口令在数据目录的 admin-token 文件里，或由 "
                  "MIRELO_ADMIN_TOKEN 设置）");
        return;
    }
    // The cookie is set only after a query login, and it lasts 2592000 seconds, which is 30 days.
    // It is limited to /admin, hidden from scripts and sent only from the same site.
    if (fromQuery)
        res.setHeader("Set-Cookie", std::string(kAdminCookie) + "=" + token +
                                         "; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=2592000");
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Frame-Options", "DENY");
    // The page may use inline styles but no scripts and no other resources.
    res.setHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.setContent(render(), "text/html; charset=utf-8");
}

std::string renderAdminPage(const AdminPageInputs& in) {
    std::ostringstream h;
    // Every cell is HTML-escaped, so engine names, errors and store values cannot inject markup.
    auto row = [&h](std::initializer_list<std::string> cells) {
        h << "<tr>";
        for (const auto& c : cells)
            h << "<td>" << htmlEscape(c) << "</td>";
        h << "</tr>\n";
    };
    // A missing duration shows as a dash.
    auto ms = [](std::optional<int64_t> v) { return v ? std::to_string(*v) + " ms" : std::string("—"); };
    h << "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"15\"><title>芦汐语音服务 · 管理</title><style>"
         "body{font-family:'WenQuanYi Micro Hei','Noto Sans CJK SC',sans-serif;margin:24px;color:#1b1b1b;"
         "background:#f6f4ee}h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 8px}"
         ".muted{color:#666;font-size:13px}table{border-collapse:collapse;background:#fff;border:2px solid #1b1b1b;"
         "min-width:420px}td,th{border:1px solid #ccc;padding:5px 10px;font-size:13px;text-align:left}"
         "th{background:#ffe066}.ok{color:#1a7f37}.warn{color:#b35900}code{font-size:12px}</style></head><body>\n";
    // Both startedAt and nowMs are in milliseconds, so dividing by 1000 gives whole seconds of
    // uptime.
    h << "<h1>芦汐语音服务 · 管理</h1><div class=\"muted\">版本 " << MIRELO_SERVICE_VERSION << " · 已运行 "
      << (nowMs() - in.startedAt) / 1000 << " 秒 · 每 15 秒刷新 · 不显示任何密钥和用户文字</div>\n";

    h << "<h2>引擎</h2><table><tr><th>用途</th><th>引擎</th><th>模型</th><th>上游地址</th><th>密钥</th></tr>\n";
    // The key column only says whether a key is set, and only for the "openai" engine; other
    // engines get a dash.
    row({"语音识别", in.asr.name(), in.asr.model(), in.asr.baseUrl(),
         in.config.asr == "openai" ? (in.config.asrApiKey.empty() ? "未设置" : "已设置") : "—"});
    row({"语言模型", in.llm.name(), in.llm.model(), in.llm.baseUrl(),
         in.config.llm == "openai" ? (in.config.llmApiKey.empty() ? "未设置" : "已设置") : "—"});
    h << "</table>\n";
    // A reason for unavailability takes precedence over the notice about an unconfigured engine.
    if (const std::string why = in.asr.unavailableReason(); !why.empty())
        h << "<p class=\"warn\">本地语音识别不可用：" << htmlEscape(why) << "</p>\n";
    else if (!in.asr.configured())
        h << "<p class=\"warn\">语音识别是 mock：口述会提示「服务未配置」。下载本地模型，或在 .env 里设置 MIRELO_ASR=openai 等项并重启服务。</p>\n";

    h << "<h2>设置</h2><table>\n";
    row({"监听", in.config.listenHost + ":" + std::to_string(in.port)});
    row({"保存历史", in.config.keepHistory ? "是（MIRELO_KEEP_HISTORY=1）" : "否"});
    char retention[32];
    // With %g, 7 days prints as "7" and 0.5 as "0.5".
    std::snprintf(retention, sizeof retention, "%g 天", in.config.retentionDays);
    row({"录音会话保留", retention});
    row({"请求体上限", mebibytes(in.config.maxBodyBytes)});
    row({"文本请求上限", sizeLabel(in.config.maxTextBodyBytes)});
    row({"同时处理的识别请求", std::to_string(in.gate.asrCalls()) + " / " + std::to_string(in.config.maxConcurrent)});
    row({"同时处理的语言模型请求", std::to_string(in.gate.llmCalls()) + " / " + std::to_string(in.config.maxConcurrent)});
    row({"同时处理的本机文本任务", std::to_string(in.gate.cpuJobs()) + " / " + std::to_string(in.gate.cpuJobLimit())});
    if (const std::string pool = in.asr.poolState(); !pool.empty())
        row({"本地语音识别", pool});
    row({"分段听写", in.config.dictationSegments
                         ? "进行中 " + std::to_string(in.dictations.openCount()) + " / " +
                               std::to_string(in.config.dictationMaxOpen) + " · 闲置 " +
                               std::to_string(in.config.dictationIdleMs) + " ms 后清除"
                         : std::string("关闭（MIRELO_DICTATION_SEGMENTS）")});
    row({"管理口令", in.config.adminToken.empty() ? "自动生成（数据目录的 admin-token）" : "已设置（MIRELO_ADMIN_TOKEN）"});
    h << "</table>\n";

    // Everything below comes from the store, which may be out of reach: the page still shows what it can.
    const bool database = in.database;
    h << "<h2>存储</h2><table>\n";
    row({"类型", in.store.kind() == "postgresql" ? "PostgreSQL（多实例共享）" : "SQLite 文件（单实例）"});
    row({"位置", in.store.location()}); // never the password: user, host, port and database only
    row({"连接", database ? "正常" : "连不上（录音会话和历史暂不可用，正在自动重连）"});
    row({"录音处理（本实例）", "线程 " + std::to_string(in.config.sessionWorkers) + " · 正在处理 " +
                                  std::to_string(in.sessions.busy()) + " · 租约 " +
                                  std::to_string(in.config.sessionLeaseMs) + " ms · 领取间隔 " +
                                  std::to_string(in.config.sessionClaimIntervalMs) + " ms"});
    std::vector<InstanceRow> instances;
    std::vector<SessionRow> sessions;
    std::vector<RequestCount> totals;
    // -1 marks "not read", which the queue row below shows as a dash.
    int64_t queued = -1;
    if (database) {
        // If any query throws StoreUnavailable, the lists already filled are kept and the rest
        // stay empty. For example, a failure in instances() leaves `queued` set but every table
        // below empty.
        try {
            queued = in.store.countSessions("queued");
            instances = in.store.instances();
            sessions = in.store.recentSessions(50);
            totals = in.store.requestCounts();
        } catch (const StoreUnavailable&) {
        }
    }
    row({"共享队列中等待", queued >= 0 ? std::to_string(queued) + " / " + std::to_string(in.config.sessionQueue) : "—"});
    h << "</table>\n";

    h << "<h2>实例</h2><table><tr><th>名称</th><th>id</th><th>版本</th><th>状态</th><th>上次心跳</th>"
         "<th>处理线程</th><th>正在处理</th></tr>\n";
    std::map<std::string, std::string> instanceNames;
    // Lease plus one second, but never under five seconds: a 3000 ms lease gives 5000, and a 10000
    // ms lease gives 11000.
    const int64_t silentAfter = std::max<int64_t>(int64_t(in.config.sessionLeaseMs) + 1000, 5000); // three heartbeats
    for (const auto& i : instances) {
        instanceNames[i.id] = i.name;
        // A stopped instance is reported as stopped however old its heartbeat is.
        const std::string state = i.stopped ? "已停止" : i.heartbeatAgeMs > silentAfter ? "失联" : "在线";
        row({i.name + (i.id == in.sessions.instanceId() ? "（本实例）" : ""), i.id.substr(0, 8), i.version, state,
             std::to_string(i.heartbeatAgeMs / 1000) + " 秒前", std::to_string(i.workers), std::to_string(i.holding)});
    }
    // The placeholder tells an empty list apart from a store that could not be reached.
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
    // These figures come from this process's own statistics and do not depend on the store.
    for (const auto& r : in.stats.snapshot())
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
        // Names resolve only for instances loaded above; otherwise the first 8 characters of the
        // lease id are shown.
        const auto name = instanceNames.find(sRow.leaseInstance);
        // Taking the first 19 characters of the ISO time keeps the date and the time down to the
        // second.
        row({sRow.id.substr(0, 8), sRow.status, sRow.source, isoTimeUtc(sRow.createdAt).substr(0, 19),
             sRow.durationMs ? std::to_string(*sRow.durationMs / 1000) + " 秒" : "—", ms(sRow.transcribeMs),
             ms(sRow.summarizeMs),
             sRow.leaseInstance.empty() ? "—" : name != instanceNames.end() ? name->second : sRow.leaseInstance.substr(0, 8),
             std::to_string(sRow.attempts), sRow.error ? safeSnippet(*sRow.error, 80) : ""});
    }
    h << "</table>\n</body></html>\n";
    return h.str();
}

