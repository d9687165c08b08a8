/*
 * Builds the speech and language engines the service runs on from its configuration: a mock that
 * answers every transcription with a 503, an OpenAI-style upstream for transcription and chat, or
 * built-in rules for polishing. OpenAiAsr splits a recording into pieces that fit the upload
 * limit, posts them one after another against one deadline and joins their texts with
 * joinTranscripts, with a prompt built by hotwordPrompt or segmentPrompt, which count code points
 * rather than bytes. OpenAiLlm sends every task as one system and one user message through chat(),
 * which turns a malformed, empty or truncated reply into a 502. BackgroundAsrScope sets a
 * per-thread flag and puts back the value it found, so scopes nest.
 */
#include "engines/engines.h"

#include "core/api_error.h"
#include "engines/engine_local.h"
#include "engines/engine_switch.h"
#include "engines/upstream.h"
#include "core/util.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Service names put into error messages and passed as the label of each upstream call.
const std::string kAsrWhat = "语音识别服务";
const std::string kLlmWhat = "语言模型服务";

// Only transcribe is overridden; the base class routes transcribeWithHotwords and
// transcribeSegment to it, so every transcription through a mock ends in a 503 with
// unavailableDetail().
class MockAsr final : public AsrEngine {
public:
    explicit MockAsr(std::string reason) : m_reason(std::move(reason)) {}
    std::string name() const override { return "mock"; }
    std::string model() const override { return "—"; }
    std::string baseUrl() const override { return "—"; }
    bool configured() const override { return false; }
    std::string unavailableReason() const override { return m_reason; }
    std::string unavailableDetail() const override {
        if (m_reason.empty())
            return notConfiguredDetail();
        // With a reason the detail names the failed local model and points to downloading it
        // again; with none it is the generic not-configured text.
        return kNotConfigured + "：本地语音模型无法加载——" + m_reason + "。请在应用的 设置 → 语音识别 里重新下载模型。";
    }
    std::string transcribe(const std::filesystem::path&, const AudioInfo&, const std::string&, int) const override {
        throw ApiError(503, unavailableDetail());
    }

private:
    std::string m_reason;
};

class OpenAiAsr final : public AsrEngine {
public:
    explicit OpenAiAsr(const Config& c) : m_config(c) {}
    std::string name() const override { return "openai"; }
    std::string model() const override { return m_config.asrModel; }
    std::string baseUrl() const override { return redactUrl(m_config.asrBaseUrl); }
    bool configured() const override { return true; }

    std::string transcribe(const std::filesystem::path& audio, const AudioInfo& info, const std::string& language,
                           int timeoutMs) const override {
        return transcribeWithHotwords(audio, info, language, timeoutMs, {});
    }

    std::string transcribeWithHotwords(const std::filesystem::path& audio, const AudioInfo& info,
                                       const std::string& language, int timeoutMs,
                                       const Hotwords& hotwords) const override {
        return transcribePrompted(audio, info, language, timeoutMs, hotwordPrompt(hotwords));
    }

    std::string transcribeSegment(const std::filesystem::path& audio, const AudioInfo& info,
                                  const std::string& language, int timeoutMs, const Hotwords& hotwords,
                                  const std::string& before) const override {
        return transcribePrompted(audio, info, language, timeoutMs, segmentPrompt(hotwords, before));
    }

private:
    std::string transcribePrompted(const std::filesystem::path& audio, const AudioInfo& info,
                                   const std::string& language, int timeoutMs, const std::string& prompt) const {
        // The time-out covers the whole recording, however many pieces it is sent in.
        const int64_t deadline = steadyMs() + timeoutMs;
        // The seconds in the message round up: 1500 ms shows as 2, 1000 ms as 1.
        const auto expired = [timeoutMs] {
            return ApiError(504, kAsrWhat + "超时：" + std::to_string((timeoutMs + 999) / 1000) +
                                     " 秒内没有转写完，请稍后重试或缩短录音");
        };
        // `owned` lives until the function returns, so it spans every post made by the loop below.
        std::vector<TempFile> owned;
        const auto pieces = splitAudio(audio, info, m_config.asrMaxUploadBytes, audio.parent_path(), owned);
        std::string text;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Each piece gets only what is left of the shared deadline: with 30000 ms and a first
            // piece that took 18000, the second is posted with about 12000.
            const int64_t left = deadline - steadyMs();
            if (left <= 0)
                throw expired();
            UpstreamCall call{m_config.asrBaseUrl + "/audio/transcriptions", m_config.asrApiKey, int(left), kAsrWhat};
            std::vector<std::pair<std::string, std::string>> fields{{"model", m_config.asrModel},
                                                                    {"response_format", "json"}};
            // An empty or separator-only tag gives an empty code, and then no language field is
            // sent.
            const std::string lang = languageCode(language);
            if (!lang.empty())
                fields.emplace_back("language", lang);
            if (!prompt.empty())
                fields.emplace_back("prompt", prompt);
            // Pieces are named from 1 with their own extension, e.g. "audio-2.mp3".
            const MultipartFile file{"file", pieces[i].path, "audio-" + std::to_string(i + 1) + "." + pieces[i].extension,
                                     pieces[i].mimeType};
            std::string reply;
            try {
                reply = postMultipart(call, fields, file);
            } catch (const ApiError& e) {
                // A 504 becomes the recording-wide time-out only once the overall deadline has
                // passed; any other error, or a 504 before it, is rethrown unchanged.
                if (e.status() == 504 && steadyMs() >= deadline)
                    throw expired();
                throw;
            }
            text = joinTranscripts(text, readText(reply));
        }
        return text;
    }

    // The reply must be an object with a string "text"; the text is trimmed of ASCII whitespace,
    // and an all-blank one becomes empty, which joinTranscripts then leaves out.
    static std::string readText(const std::string& reply) {
        json j;
        try {
            j = json::parse(reply);
        } catch (const json::parse_error&) {
            throw ApiError(502, kAsrWhat + "的回答不是 JSON");
        }
        if (!j.is_object() || !j.contains("text") || !j["text"].is_string())
            throw ApiError(502, kAsrWhat + "的回答里没有文字（缺少 text）");
        std::string text = j["text"].get<std::string>();
        const size_t b = text.find_first_not_of(" \t\r\n");
        const size_t e = text.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    }
    const Config& m_config;
};

class RulesLlm final : public LlmEngine {
public:
    std::string name() const override { return "rules"; }
    std::string model() const override { return "内置规则"; }
    std::string baseUrl() const override { return "—"; }
    PolishOutcome polish(const std::string& text, int) const override { return polishDictation(text); }
    PolishOutcome polishKeeping(const std::string& text, const Hotwords& terms, int) const override {
        return polishDictation(text, terms);
    }
    std::string translate(const std::string&, const std::string&, const std::string&, int) const override {
        throw ApiError(503, notConfiguredDetail("翻译"));
    }
    std::string speakEdit(const std::string&, const std::string&, int) const override {
        throw ApiError(503, notConfiguredDetail("口述改写"));
    }
    std::string minutes(const std::string&, const std::string&, int) const override {
        throw ApiError(503, notConfiguredDetail("纪要"));
    }
};

// Matches by prefix, so "zh-TW" also gives 简体中文; an unknown code gives nullptr and translate puts
// the raw code into its prompt instead.
const char* languageName(const std::string& code) {
    if (code.rfind("zh", 0) == 0)
        return "简体中文";
    if (code.rfind("en", 0) == 0)
        return "英文";
    if (code.rfind("ja", 0) == 0)
        return "日文";
    if (code.rfind("ko", 0) == 0)
        return "韩文";
    return nullptr;
}

// Strips one Markdown code fence around a reply, which chat models add even when told not to.
std::string withoutFence(std::string s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    s = s.substr(b, e - b + 1);
    // Needs at least six characters so that the opening and closing fences cannot overlap; a
    // fenced reply on one line has no newline and is returned with its fences.
    if (s.rfind("```", 0) == 0 && s.size() >= 6 && s.compare(s.size() - 3, 3, "```") == 0) {
        const size_t nl = s.find('\n');
        if (nl == std::string::npos)
            return s;
        // Drops the opening line (which may carry a tag such as "json") and the last three
        // backticks: "```json\n{}\n```" gives "{}\n".
        s = s.substr(nl + 1, s.size() - 3 - (nl + 1));
    }
    return s;
}

class OpenAiLlm final : public LlmEngine {
public:
    explicit OpenAiLlm(const Config& c) : m_config(c) {}
    std::string name() const override { return "openai"; }
    std::string model() const override { return m_config.llmModel; }
    std::string baseUrl() const override { return redactUrl(m_config.llmBaseUrl); }

    PolishOutcome polish(const std::string& text, int timeoutMs) const override {
        return polishKeeping(text, {}, timeoutMs);
    }

    // The reply is parsed after fence removal; "polished" must be a string, while "changes" may be
    // missing or null but otherwise must be a list of strings, or the whole answer is refused.
    PolishOutcome polishKeeping(const std::string& text, const Hotwords& terms, int timeoutMs) const override {
        std::string system =
            "你是中文口述文本的润色助手。输入是语音识别的原文。去掉语气词（嗯、啊、呃、那个、就是说等作停顿用时）、"
            "合并结巴和重复、按说话人的口误更正（如“三点，不对，是四点”只留“四点”），补全全角标点，中英文之间加空格，"
            "不改动原意，不增加内容。只输出一个 JSON 对象，不要其他文字："
            "{\"polished\": \"润色后的文本\", \"changes\": [\"每一处改动的简短中文说明\"]}";
        if (!terms.empty()) {
            // As a JSON list, so that a term with punctuation in it stays one item.
            system += "\n用户词典里的专有名词，原文出现（或读音相近被误识别）时按下列写法原样保留，不翻译、不改写、不加空格："
                      + json(terms).dump(-1, ' ', false, json::error_handler_t::replace);
        }
        const std::string content = chat(system, text, timeoutMs, 0.2);
        json j;
        try {
            j = json::parse(withoutFence(content));
        } catch (const json::parse_error&) {
            throw ApiError(502, kLlmWhat + "的润色结果不是约定的 JSON");
        }
        if (!j.is_object() || !j.contains("polished") || !j["polished"].is_string())
            throw ApiError(502, kLlmWhat + "的润色结果缺少 polished");
        PolishOutcome out;
        out.polished = j["polished"].get<std::string>();
        if (j.contains("changes") && !j["changes"].is_null()) {
            if (!j["changes"].is_array())
                throw ApiError(502, kLlmWhat + "的润色结果里 changes 不是列表");
            for (const auto& c : j["changes"]) {
                if (!c.is_string())
                    throw ApiError(502, kLlmWhat + "的润色结果里 changes 含非文字项");
                out.changes.push_back(c.get<std::string>());
            }
        }
        return out;
    }

    std::string translate(const std::string& text, const std::string& source, const std::string& target,
                          int timeoutMs) const override {
        const char* from = languageName(source);
        const char* to = languageName(target);
        const std::string system = std::string("你是翻译。把用户给的") + (from ? from : source.c_str()) + "文本翻译成" +
                                   (to ? to : target.c_str()) + "。只输出译文，不加解释、引号或前缀。";
        return trimmed(chat(system, text, timeoutMs, 0.2));
    }

    std::string speakEdit(const std::string& selectedText, const std::string& instruction,
                          int timeoutMs) const override {
        // Instruction and text go as one JSON object so the model sees where one ends and the
        // other begins.
        json user = {{"instruction", instruction}, {"text", selectedText}};
        return trimmed(chat("你按用户的口述指令改写一段文字。用户消息是 JSON：instruction 是指令，text 是要改写的文字。"
                            "只输出改写后的文字，不加解释、引号或前缀。",
                            user.dump(), timeoutMs, 0.3));
    }

    std::string minutes(const std::string& transcript, const std::string& title, int timeoutMs) const override {
        std::string system = "你把会议或录音的逐字稿整理成中文纪要（Markdown）：要点、决定、待办（含负责人和时间，如有）。"
                             "只依据逐字稿，不编造。";
        if (!title.empty())
            system += "录音标题：" + title + "。";
        return trimmed(chat(system, transcript, timeoutMs, 0.3));
    }

private:
    static std::string trimmed(const std::string& s) {
        const size_t b = s.find_first_not_of(" \t\r\n");
        const size_t e = s.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    }

    std::string chat(const std::string& system, const std::string& user, int timeoutMs, double temperature) const {
        const json body = {{"model", m_config.llmModel},
                           {"messages", json::array({{{"role", "system"}, {"content", system}},
                                                     {{"role", "user"}, {"content", user}}})},
                           {"temperature", temperature}};
        const UpstreamCall call{m_config.llmBaseUrl + "/chat/completions", m_config.llmApiKey, timeoutMs, kLlmWhat};
        // Dumped with the replace handler so invalid UTF-8 in the user's text cannot make the dump
        // throw.
        const std::string reply = postJson(call, body.dump(-1, ' ', false, json::error_handler_t::replace));
        json j;
        try {
            j = json::parse(reply);
        } catch (const json::parse_error&) {
            throw ApiError(502, kLlmWhat + "的回答不是 JSON");
        }
        // choices[0].message.content, a string; anything else is not an answer we can use.
        if (!j.is_object() || !j.contains("choices") || !j["choices"].is_array() || j["choices"].empty())
            throw ApiError(502, kLlmWhat + "的回答里没有 choices");
        const json& first = j["choices"][0];
        if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
            !first["message"].contains("content") || !first["message"]["content"].is_string())
            throw ApiError(502, kLlmWhat + "的回答里没有文字内容");
        // A reply cut off by the token limit is refused even though it has content, since its text
        // is incomplete.
        if (first.contains("finish_reason") && first["finish_reason"] == "length")
            throw ApiError(502, kLlmWhat + "的回答被截断（超出长度），请缩短文本后重试");
        return first["message"]["content"].get<std::string>();
    }

    const Config& m_config;
};

} // namespace

std::string AsrEngine::notConfiguredDetail() {
    return kNotConfigured + "：语音识别引擎是 mock。请下载本地语音模型放进服务的 models 文件夹（或在 .env 里设置 "
                            "MIRELO_ASR=local 和 MIRELO_ASR_MODEL_DIR），或设置 MIRELO_ASR=openai、MIRELO_ASR_BASE_URL、"
                            "MIRELO_ASR_API_KEY 和 MIRELO_ASR_MODEL，然后重启服务。";
}

std::string LlmEngine::notConfiguredDetail(const std::string& what) {
    return kNotConfigured + "：" + what + "需要语言模型，当前是内置规则（rules）。请在服务的 .env 里设置 MIRELO_LLM=openai、"
                            "MIRELO_LLM_BASE_URL、MIRELO_LLM_API_KEY 和 MIRELO_LLM_MODEL，然后重启服务。";
}

namespace {
// Per thread, so one thread's background work does not mark concurrent requests on other threads.
thread_local bool t_backgroundAsr = false;
}

// Saving the previous value lets an inner scope end without clearing an outer one.
BackgroundAsrScope::BackgroundAsrScope() : m_previous(t_backgroundAsr) {
    t_backgroundAsr = true;
}

BackgroundAsrScope::~BackgroundAsrScope() {
    t_backgroundAsr = m_previous;
}

bool BackgroundAsrScope::active() {
    return t_backgroundAsr;
}

// asrSwitchable is checked before asr, and any asr value other than "openai" or "local" falls
// through to the mock.
std::unique_ptr<AsrEngine> makeAsrEngine(const Config& config) {
    if (config.asrSwitchable)
        return std::make_unique<SwitchableAsr>(config);
    if (config.asr == "openai")
        return std::make_unique<OpenAiAsr>(config);
    if (config.asr == "local")
        return std::make_unique<LocalAsr>(config);
    return makeMockAsr();
}

std::unique_ptr<AsrEngine> makeMockAsr(std::string reason) {
    return std::make_unique<MockAsr>(std::move(reason));
}

std::unique_ptr<LlmEngine> makeLlmEngine(const Config& config) {
    if (config.llm == "openai")
        return std::make_unique<OpenAiLlm>(config);
    return std::make_unique<RulesLlm>();
}

// Checks ASCII only: "hello"+"world" gives "hello world", "ok."+"Next" gives "ok. Next",
// "你好"+"world" gives "你好world", since a multi-byte last character is never counted as Latin.
std::string joinTranscripts(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    auto latin = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    const bool ascii = latin(a.back()) || a.back() == '.' || a.back() == ',' || a.back() == '?' || a.back() == '!';
    return ascii && latin(b.front()) ? a + " " + b : a + b;
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes: "中a" is 4 bytes and 2 code points.
size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

} // namespace

std::string hotwordPrompt(const Hotwords& hotwords, size_t maxChars) {
    const auto chars = codePoints;
    std::string prompt;
    size_t used = 0;
    for (const std::string& word : hotwords) {
        // Each term after the first also costs one for the "、" before it; the loop stops at the
        // first term that does not fit, so shorter ones after it are not tried. With maxChars 5
        // and "ab","cd","ef": 2, then 3 makes 5, then 3 would make 8, giving "ab、cd".
        const size_t n = chars(word) + (prompt.empty() ? 0 : 1);
        if (used + n > maxChars)
            break;
        if (!prompt.empty())
            prompt += "、";
        prompt += word;
        used += n;
    }
    return prompt;
}

std::string segmentPrompt(const Hotwords& hotwords, const std::string& before, size_t maxChars) {
    // With text before, the terms get at most half the budget so the context keeps the rest.
    const std::string terms = hotwordPrompt(hotwords, before.empty() ? maxChars : maxChars / 2);
    if (before.empty())
        return terms;
    // One more for the newline that joins terms and tail; keep is what remains, e.g. 40 code
    // points of terms leave 159 of 200 for the tail.
    const size_t used = codePoints(terms) + (terms.empty() ? 0 : 1);
    size_t keep = maxChars > used ? maxChars - used : 0;
    // The end of the text, cut at the start of a code point.
    size_t at = before.size();
    // Walks back byte by byte and counts a code point at each lead byte, so the cut never lands
    // inside a multi-byte character.
    while (at > 0 && keep > 0) {
        --at;
        if ((static_cast<unsigned char>(before[at]) & 0xc0) != 0x80)
            --keep;
    }
    const std::string tail = before.substr(at);
    return terms.empty() ? tail : terms + "\n" + tail;
}

std::string languageCode(const std::string& tag) {
    // Cuts at the first '-' or '_' and lowercases: "ZH_cn" gives "zh"; with neither, npos keeps
    // the whole tag.
    const size_t dash = tag.find_first_of("-_");
    std::string code = tag.substr(0, dash);
    for (auto& c : code)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}
