#include "routes/handlers.h"

#include "admin/admin_page.h"
#include "core/api_error.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/temp_file.h"
#include "core/util.h"
#include "media/audio.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <regex>
#include <string_view>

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

// Decodes audio_base64 in place: the audio, inside the request body or `holder`. The request is checked in full
// first: a malformed one is the client's mistake even while no engine is set up.
std::string_view decodedAudio(RouteContext& ctx, AudioRequest& request, std::string& holder) {
    requireStringType(request.object, "audio_base64");
    char* data = nullptr;
    size_t size = 0;
    if (request.audioAt != std::string::npos) {
        data = request.raw.data() + request.audioAt;
        size = request.audioLength;
    } else {
        holder = takeString(request.object, "audio_base64");
        data = holder.data();
        size = holder.size();
    }
    if (!decodeBase64InPlace(data, size))
        throw ApiError(422, "audio_base64 不是标准 Base64（RFC 4648，带 = 补齐，不含换行）");
    if (size == 0)
        throw ApiError(422, "audio_base64 为空：没有音频");
    if (!ctx.asr->configured())
        throw ApiError(503, ctx.asr->unavailableDetail());
    return {data, size};
}

// The audio in a private temporary file.
TempFile audioFile(RouteContext& ctx, std::string_view audio) {
    const std::filesystem::path path = ctx.tempDir / (newUuid() + ".audio");
    writePrivateFile(path, audio);
    return TempFile(path);
}

// Decodes audio_base64 (consumed) into a private temporary file.
TempFile audioFile(RouteContext& ctx, AudioRequest& request) {
    std::string holder;
    return audioFile(ctx, decodedAudio(ctx, request, holder));
}

// What a recognition request says besides its audio, checked before the audio is touched.
struct SpeechFields {
    std::string language;
    Hotwords hotwords;
    std::optional<int64_t> durationMs;
};

SpeechFields speechFields(const json& body) {
    (void)optionalString(body, "mime_type");
    SpeechFields fields;
    fields.durationMs = optionalNonNegativeInt(body, "duration_ms");
    fields.language = optionalString(body, "language").value_or("zh-CN");
    if (!validLanguage(fields.language))
        throw ApiError(422, "字段 language 不是语言代码");
    fields.hotwords = optionalHotwords(body);
    return fields;
}

// Recognises decoded audio (timed from `t0`, `cpu0`, when the request began): the text, the engine that recognised
// (though the application may swap it meanwhile) and the length. With `before` (the text so far of a dictation
// sent in segments) the audio is one segment of it.
DictationTable::Text recognise(RouteContext& ctx, const SpeechFields& fields, std::string_view audio, int64_t t0,
                               int64_t cpu0, HttpResponse& res, const std::string* before = nullptr) {
    const TempFile file = audioFile(ctx, audio);
    const int64_t t1 = steadyMs();
    const AudioInfo info = probeAudio(file.path());
    const int64_t t2 = steadyMs();
    const auto asr = ctx.asr->current();
    const int timeout = ctx.config->asrTimeoutMs;
    std::string text =
        before ? asr->transcribeSegment(file.path(), info, fields.language, timeout, fields.hotwords, *before)
               : asr->transcribeWithHotwords(file.path(), info, fields.language, timeout, fields.hotwords);
    const int64_t t3 = steadyMs();
    // Where the time went, for operators and the bench; no content.
    res.setHeader("Server-Timing", "decode;dur=" + std::to_string(t1 - t0) + ", probe;dur=" + std::to_string(t2 - t1) +
                                       ", upstream;dur=" + std::to_string(t3 - t2) +
                                       ", cpu;dur=" + std::to_string((threadCpuMicros() - cpu0) / 1000.0));
    return {std::move(text), asr->name(), info.durationMs >= 0 ? info.durationMs : fields.durationMs.value_or(0)};
}

// A whole number under `key` from `min` to `max` (422 otherwise).
int requireIntIn(const json& body, const char* key, int min, int max) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < min || it->get<int64_t>() > max)
        throw ApiError(422, std::string("字段 ") + key + " 应为 " + std::to_string(min) + " 到 " + std::to_string(max) +
                                " 的整数");
    return int(it->get<int64_t>());
}

// The client's name for a dictation: it only keys the table, and appears in answers as it was sent.
std::string dictationId(json& body) {
    std::string id = requireString(body, "dictation_id");
    const bool valid =
        id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    if (!valid)
        throw ApiError(422, "字段 dictation_id 应为 8 到 64 个字母、数字、- 或 _");
    return id;
}

} // namespace

namespace handlers {

void health(RouteContext& ctx, const HttpRequest&, HttpResponse& res) {
    const bool full = ctx.gate->diskFull(0);
    const bool database = ctx.databaseAnswers();
    // One engine for the whole answer, though the application may swap it meanwhile.
    const auto asr = ctx.asr->current();
    // Filled in place (a braced json{...} copies every value once more): monitors ask for this often.
    json health = json::object();
    health["status"] = full || !database ? "degraded" : "ok";
    health["store"] = ctx.store->kind();
    health["database"] = database ? "ok" : "unreachable";
    health["version"] = MIRELO_SERVICE_VERSION;
    health["asr_provider"] = asr->name();
    health["llm_provider"] = ctx.llm->name();
    health["asr_model"] = asr->configured() ? json(asr->model()) : json(nullptr);
    health["asr_switchable"] = asrSwitchable(ctx);
    health["llm_model"] = ctx.llm->model();
    health["keep_history"] = ctx.config->keepHistory;
    health["storage"] = full ? "disk_full" : "ok";
    // Optional parts of the interface this service has (the application uses each only when named).
    json& extensions = health["extensions"] = json::array();
    if (ctx.config->dictationSegments)
        extensions.push_back("dictation_segments");
    if (full)
        health["detail"] = kDiskFullDetail;
    // An engine that was asked for and cannot serve says why (a missing model file, a library mismatch).
    if (const std::string why = asr->unavailableReason(); !why.empty())
        health["asr_error"] = why;
    sendJson(res, 200, health);
}

void transcribe(RouteContext& ctx, AudioRequest& request, HttpResponse& res) {
    const SpeechFields fields = speechFields(request.object);
    const int64_t t0 = steadyMs();
    const int64_t cpu0 = threadCpuMicros();
    std::string holder;
    const DictationTable::Text out = recognise(ctx, fields, decodedAudio(ctx, request, holder), t0, cpu0, res);
    sendJson(res, 200,
             json{{"raw_text", out.text},
                  {"provider", out.provider},
                  {"language", fields.language},
                  {"duration_ms", out.durationMs}});
}

void dictationSegment(RouteContext& ctx, AudioRequest& request, HttpResponse& res) {
    const std::string id = dictationId(request.object);
    const int seq = requireIntIn(request.object, "seq", 0, DictationTable::kMaxSegments - 1);
    const SpeechFields fields = speechFields(request.object);
    const int64_t t0 = steadyMs();
    const int64_t cpu0 = threadCpuMicros();
    std::string holder;
    const std::string_view audio = decodedAudio(ctx, request, holder);
    // Tells a repeated request (same audio: the stored text) from a conflicting one (other audio: 409).
    const uint64_t fingerprint =
        std::hash<std::string_view>{}(audio) ^ (uint64_t(audio.size()) * 0x9e3779b97f4a7c15ull);
    // A duplicate waits for the first request's recognition, which ends within the engine's own time-out.
    const int64_t waitMs = int64_t(ctx.config->asrTimeoutMs) + 10000;
    const DictationTable::Text out =
        ctx.dictations->segment(id, seq, fingerprint, waitMs, [&](const std::string& before) {
            return recognise(ctx, fields, audio, t0, cpu0, res, &before);
        });
    sendJson(res, 200, json{{"dictation_id", id}, {"seq", seq}, {"raw_text", out.text}, {"provider", out.provider}});
}

void finishDictation(RouteContext& ctx, json& body, HttpResponse& res) {
    const std::string id = dictationId(body);
    const int count = requireIntIn(body, "count", 1, DictationTable::kMaxSegments);
    const DictationTable::Finish out = ctx.dictations->finish(id, count);
    if (!out.missing.empty()) {
        sendJson(res, 409,
                 json{{"detail", "这段听写还有 " + std::to_string(out.missing.size()) +
                                     " 段没有识别：请重新发送这些分段后再结束"},
                      {"missing", out.missing}});
        return;
    }
    sendJson(res, 200,
             json{{"dictation_id", id},
                  {"raw_text", out.joined.text},
                  {"provider", out.joined.provider},
                  {"duration_ms", out.joined.durationMs}});
}

void cancelDictation(RouteContext& ctx, json& body, HttpResponse& res) {
    const std::string id = dictationId(body);
    ctx.dictations->cancel(id);
    sendJson(res, 200, json{{"dictation_id", id}, {"cancelled", true}});
}

void polish(RouteContext& ctx, json& body, HttpResponse& res) {
    const std::string text = requireString(body, "text");
    const auto mode = optionalString(body, "mode");
    requireMaxLength(text, "text", kMaxTextChars);
    const Hotwords hotwords = optionalHotwords(body);
    PolishOutcome out;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos)
        out = ctx.llm->polishKeeping(text, hotwords, ctx.config->llmTimeoutMs);
    keep(ctx, "dictation", text, out.polished);
    // Filled in place: a braced json{...} copies every value once more.
    json answer = json::object();
    answer["original"] = text;
    answer["polished"] = std::move(out.polished);
    json& changes = answer["changes"] = json::array();
    for (auto& c : out.changes)
        changes.push_back(std::move(c));
    answer["provider"] = ctx.llm->name();
    sendJson(res, 200, answer);
}

void translate(RouteContext& ctx, json& body, HttpResponse& res) {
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
    sendJson(res, 200,
             json{{"translated", translated},
                  {"provider", ctx.llm->name()},
                  {"source_lang", source},
                  {"target_lang", target}});
}

void speakEdit(RouteContext& ctx, json& body, HttpResponse& res) {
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

void history(RouteContext& ctx, const HttpRequest&, HttpResponse& res) {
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

void processRecording(RouteContext& ctx, AudioRequest& request, HttpResponse& res) {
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
    SessionManager::NewSession session{
        source, title, mime,
        duration ? duration : (info.durationMs >= 0 ? std::optional(info.durationMs) : std::nullopt), wantSummary};
    const std::string id = ctx.sessions->submit(session, file.path()); // the store takes the file over
    sendJson(res, 202, json{{"id", id}, {"status", "queued"}});
}

void recordingSession(RouteContext& ctx, const HttpRequest& req, HttpResponse& res) {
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

void admin(RouteContext& ctx, const HttpRequest& req, HttpResponse& res) {
    serveAdminPage(req, res, *ctx.adminToken, [&ctx] {
        return renderAdminPage({*ctx.config, *ctx.asr, *ctx.llm, *ctx.store, *ctx.sessions, *ctx.dictations, *ctx.gate, *ctx.stats,
                                ctx.port, ctx.startedAt, ctx.databaseAnswers()});
    });
}

} // namespace handlers
