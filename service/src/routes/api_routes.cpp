#include "routes/handlers.h"

#include "core/api_error.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/temp_file.h"
#include "core/util.h"
#include "media/audio.h"
#include "admin/admin_page.h"

#include <ctime>
#include <regex>

#ifndef MIRELO_SERVICE_VERSION
#define MIRELO_SERVICE_VERSION "0"
#endif

using json = nlohmann::json;

namespace {

constexpr size_t kMaxTextChars = 20000;

// CPU time of the calling thread: what a request costs the service, whatever else the machine is doing.
int64_t threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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

// A record says what was asked and what came of it; a blank request asked nothing and is not kept.
void keep(RouteContext& ctx, const std::string& mode, const std::string& raw, const std::string& result) {
    if (!ctx.config->keepHistory || raw.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    // The answer matters more than its copy in the history: an unreachable store does not fail the request.
    try {
        ctx.store->insertHistory({"svc-" + newUuid(), mode, raw, result, nowMs()});
    } catch (const StoreUnavailable& e) {
        logLine(std::string("history record not kept: ") + e.what());
    }
}

// Decodes audio_base64 (consumed) into a private temporary file. The request is checked in full first: a
// malformed one is the client's mistake even while no engine is set up.
TempFile audioFile(RouteContext& ctx, AudioRequest& request) {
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
    if (!ctx.asr->configured())
        throw ApiError(503, ctx.asr->unavailableDetail());
    const std::filesystem::path path = ctx.tempDir / (newUuid() + ".audio");
    writePrivateFile(path, std::string_view(data, size));
    return TempFile(path);
}

} // namespace

namespace handlers {

void health(RouteContext& ctx, const httplib::Request&, httplib::Response& res) {
    const bool full = ctx.gate->diskFull(0);
    const bool database = ctx.databaseAnswers();
    // One engine for the whole answer, though the application may swap it meanwhile.
    const auto asr = ctx.asr->current();
    json health{{"status", full || !database ? "degraded" : "ok"},
                {"store", ctx.store->kind()},
                {"database", database ? "ok" : "unreachable"},
                {"version", MIRELO_SERVICE_VERSION},
                {"asr_provider", asr->name()},
                {"llm_provider", ctx.llm->name()},
                {"asr_model", asr->configured() ? json(asr->model()) : json(nullptr)},
                {"asr_switchable", asrSwitchable(ctx)},
                {"llm_model", ctx.llm->model()},
                {"keep_history", ctx.config->keepHistory},
                {"storage", full ? "disk_full" : "ok"}};
    if (full)
        health["detail"] = kDiskFullDetail;
    // An engine that was asked for and cannot serve says why (a missing model file, a library mismatch).
    if (const std::string why = asr->unavailableReason(); !why.empty())
        health["asr_error"] = why;
    sendJson(res, 200, health);
}

void transcribe(RouteContext& ctx, AudioRequest& request, httplib::Response& res) {
    json& body = request.object;
    const auto mime = optionalString(body, "mime_type");
    const auto duration = optionalNonNegativeInt(body, "duration_ms");
    const std::string language = optionalString(body, "language").value_or("zh-CN");
    if (!validLanguage(language))
        throw ApiError(422, "字段 language 不是语言代码");
    const Hotwords hotwords = optionalHotwords(body);
    const int64_t t0 = steadyMs();
    const int64_t cpu0 = threadCpuMicros();
    const TempFile file = audioFile(ctx, request);
    const int64_t t1 = steadyMs();
    const AudioInfo info = probeAudio(file.path());
    const int64_t t2 = steadyMs();
    // The provider named in the answer is the engine that recognised, though the application may swap it meanwhile.
    const auto asr = ctx.asr->current();
    const std::string text =
        asr->transcribeWithHotwords(file.path(), info, language, ctx.config->asrTimeoutMs, hotwords);
    const int64_t t3 = steadyMs();
    // Where the time went, for operators and the bench; no content.
    res.set_header("Server-Timing", "decode;dur=" + std::to_string(t1 - t0) + ", probe;dur=" +
                                        std::to_string(t2 - t1) + ", upstream;dur=" + std::to_string(t3 - t2) +
                                        ", cpu;dur=" + std::to_string((threadCpuMicros() - cpu0) / 1000.0));
    sendJson(res, 200,
             json{{"raw_text", text},
                  {"provider", asr->name()},
                  {"language", language},
                  {"duration_ms", info.durationMs >= 0 ? json(info.durationMs) : json(duration.value_or(0))}});
}

void polish(RouteContext& ctx, json& body, httplib::Response& res) {
    const std::string text = requireString(body, "text");
    const auto mode = optionalString(body, "mode");
    requireMaxLength(text, "text", kMaxTextChars);
    const Hotwords hotwords = optionalHotwords(body);
    PolishOutcome out;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos)
        out = ctx.llm->polishKeeping(text, hotwords, ctx.config->llmTimeoutMs);
    json changes = json::array();
    for (auto& c : out.changes)
        changes.push_back(std::move(c));
    keep(ctx, "dictation", text, out.polished);
    sendJson(res, 200,
             json{{"original", text}, {"polished", out.polished}, {"changes", changes}, {"provider", ctx.llm->name()}});
}

void translate(RouteContext& ctx, json& body, httplib::Response& res) {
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
        translated = ctx.llm->translate(text, source, target, ctx.config->llmTimeoutMs);
    keep(ctx, "translate", text, translated);
    sendJson(res, 200, json{{"translated", translated}, {"provider", ctx.llm->name()}, {"source_lang", source},
                            {"target_lang", target}});
}

void speakEdit(RouteContext& ctx, json& body, httplib::Response& res) {
    const std::string selected = requireString(body, "selected_text");
    const std::string instruction = requireString(body, "instruction");
    requireMaxLength(selected, "selected_text", kMaxTextChars);
    requireMaxLength(instruction, "instruction", 2000);
    if (instruction.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ApiError(422, "字段 instruction 为空：请说出要怎么改");
    const std::string result = ctx.llm->speakEdit(selected, instruction, ctx.config->llmTimeoutMs);
    // As the application keeps it: the instruction (trimmed) is what was said, the result what came of it.
    const size_t first = instruction.find_first_not_of(" \t\r\n");
    const size_t last = instruction.find_last_not_of(" \t\r\n");
    keep(ctx, "speak_edit", instruction.substr(first, last - first + 1), result);
    sendJson(res, 200, json{{"result", result}, {"provider", ctx.llm->name()}});
}

void history(RouteContext& ctx, const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    if (ctx.config->keepHistory) {
        for (const auto& h : ctx.store->history(200))
            list.push_back(json{{"id", h.id},
                                {"mode", h.mode},
                                {"raw_text", h.rawText},
                                {"result_text", h.resultText},
                                {"created_at", isoTimeUtc(h.createdAt)}});
    }
    sendJson(res, 200, list);
}

void processRecording(RouteContext& ctx, AudioRequest& request, httplib::Response& res) {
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
    TempFile file = audioFile(ctx, request);
    request.raw = std::string(); // the audio is on disk now
    const AudioInfo info = probeAudio(file.path());
    SessionManager::NewSession session{source, title, mime,
                                       duration ? duration : (info.durationMs >= 0 ? std::optional(info.durationMs)
                                                                                   : std::nullopt),
                                       wantSummary};
    const std::string id = ctx.sessions->submit(session, file.path()); // the store takes the file over
    sendJson(res, 202, json{{"id", id}, {"status", "queued"}});
}

void recordingSession(RouteContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    auto row = validSessionId(id) ? ctx.sessions->unsaved(id) : std::nullopt;
    if (!row && validSessionId(id))
        row = ctx.store->session(id);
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
}

void admin(RouteContext& ctx, const httplib::Request& req, httplib::Response& res) {
    serveAdminPage(req, res, *ctx.adminToken, [&ctx] {
        return renderAdminPage({*ctx.config, *ctx.asr, *ctx.llm, *ctx.store, *ctx.sessions, *ctx.gate, *ctx.stats,
                                ctx.port, ctx.startedAt, ctx.databaseAnswers()});
    });
}

} // namespace handlers
