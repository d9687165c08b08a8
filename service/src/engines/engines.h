#pragma once

#include "media/audio.h"
#include "core/config.h"
#include "engines/polisher.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Terms the user wants written exactly as given (the personal dictionary of the application).
using Hotwords = std::vector<std::string>;

// Speech recognition behind the service.
class AsrEngine {
public:
    virtual ~AsrEngine() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual std::string baseUrl() const = 0; // for display, without credentials
    virtual bool configured() const = 0;
    // Throws ApiError 503 (not configured, or busy), 415 (audio), 502/504 (upstream).
    virtual std::string transcribe(const std::filesystem::path& audio, const AudioInfo& info,
                                   const std::string& language, int timeoutMs) const = 0;
    // Why an engine that was asked for cannot serve (shown by /health); empty when it can, or when none was asked.
    virtual std::string unavailableReason() const { return {}; }
    // The detail of the 503 answered while the engine cannot serve.
    virtual std::string unavailableDetail() const { return notConfiguredDetail(); }
    // Load of an engine with its own workers, for the admin page ("" when it has none).
    virtual std::string poolState() const { return {}; }
    // The same with the user's terms as hints; an engine that cannot use them ignores them.
    virtual std::string transcribeWithHotwords(const std::filesystem::path& audio, const AudioInfo& info,
                                               const std::string& language, int timeoutMs,
                                               const Hotwords& hotwords) const {
        (void)hotwords;
        return transcribe(audio, info, language, timeoutMs);
    }
    // One segment of a dictation sent in segments: `before` is the text recognised so far ahead of it, which an
    // engine that takes a prompt is given as context; others recognise it as any recording.
    virtual std::string transcribeSegment(const std::filesystem::path& audio, const AudioInfo& info,
                                          const std::string& language, int timeoutMs, const Hotwords& hotwords,
                                          const std::string& before) const {
        (void)before;
        return transcribeWithHotwords(audio, info, language, timeoutMs, hotwords);
    }
    // The engine that answers now, held for as long as the caller keeps the pointer: an engine that can be swapped
    // while the service runs (see SwitchableAsr) stays whole for a request that started on it. Other engines live
    // as long as the service and hand out themselves.
    virtual std::shared_ptr<const AsrEngine> current() const {
        return std::shared_ptr<const AsrEngine>(std::shared_ptr<const AsrEngine>(), this);
    }
    // The detail of the 503 answered while no engine is set up.
    static std::string notConfiguredDetail();
};

// Marks the calling thread's transcriptions as background work (recording sessions) while it lives: an engine with
// a bounded queue lets them wait for their turn instead of refusing them as busy.
class BackgroundAsrScope {
public:
    BackgroundAsrScope();
    ~BackgroundAsrScope();
    BackgroundAsrScope(const BackgroundAsrScope&) = delete;
    BackgroundAsrScope& operator=(const BackgroundAsrScope&) = delete;
    static bool active();

private:
    bool m_previous;
};

// Language work behind the service: polishing, translation, rewriting and minutes.
class LlmEngine {
public:
    virtual ~LlmEngine() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual std::string baseUrl() const = 0;
    virtual PolishOutcome polish(const std::string& text, int timeoutMs) const = 0;
    // Polishing that leaves the given terms as they are written.
    virtual PolishOutcome polishKeeping(const std::string& text, const Hotwords& terms, int timeoutMs) const {
        (void)terms;
        return polish(text, timeoutMs);
    }
    virtual std::string translate(const std::string& text, const std::string& source, const std::string& target,
                                  int timeoutMs) const = 0;
    virtual std::string speakEdit(const std::string& selectedText, const std::string& instruction,
                                  int timeoutMs) const = 0;
    virtual std::string minutes(const std::string& transcript, const std::string& title, int timeoutMs) const = 0;
    static std::string notConfiguredDetail(const std::string& what);
};

std::unique_ptr<AsrEngine> makeAsrEngine(const Config& config);
// No speech engine ("mock"); `reason`, when given, is why a model was refused, shown by /health and in its 503.
std::unique_ptr<AsrEngine> makeMockAsr(std::string reason = {});
std::unique_ptr<LlmEngine> makeLlmEngine(const Config& config);

// Joins transcripts of consecutive pieces: Chinese runs on, Latin words get a space between them.
std::string joinTranscripts(const std::string& a, const std::string& b);

// The terms as one prompt for OpenAI-style transcription, in the given order, as many as fit in `maxChars` code
// points (the upstream reads only the last couple of hundred tokens of a prompt).
std::string hotwordPrompt(const Hotwords& hotwords, size_t maxChars = 200);

// The prompt of a dictation's segment: the terms (at most half of `maxChars` when there is text before), then as
// much of the end of the text before the segment as fits in `maxChars` code points in all.
std::string segmentPrompt(const Hotwords& hotwords, const std::string& before, size_t maxChars = 200);

// "zh-CN" → "zh": the ISO 639-1 code OpenAI-style transcription takes.
std::string languageCode(const std::string& tag);
