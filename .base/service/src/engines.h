#pragma once

#include "audio.h"
#include "config.h"
#include "polisher.h"

#include <filesystem>
#include <memory>
#include <string>

// Speech recognition behind the service.
class AsrEngine {
public:
    virtual ~AsrEngine() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual std::string baseUrl() const = 0; // for display, without credentials
    virtual bool configured() const = 0;
    // Throws ApiError 503 (not configured), 415 (audio), 502/504 (upstream).
    virtual std::string transcribe(const std::filesystem::path& audio, const AudioInfo& info,
                                   const std::string& language, int timeoutMs) const = 0;
    // The detail of the 503 answered while no engine is set up.
    static std::string notConfiguredDetail();
};

// Language work behind the service: polishing, translation, rewriting and minutes.
class LlmEngine {
public:
    virtual ~LlmEngine() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual std::string baseUrl() const = 0;
    virtual PolishOutcome polish(const std::string& text, int timeoutMs) const = 0;
    virtual std::string translate(const std::string& text, const std::string& source, const std::string& target,
                                  int timeoutMs) const = 0;
    virtual std::string speakEdit(const std::string& selectedText, const std::string& instruction,
                                  int timeoutMs) const = 0;
    virtual std::string minutes(const std::string& transcript, const std::string& title, int timeoutMs) const = 0;
    static std::string notConfiguredDetail(const std::string& what);
};

std::unique_ptr<AsrEngine> makeAsrEngine(const Config& config);
std::unique_ptr<LlmEngine> makeLlmEngine(const Config& config);

// Joins transcripts of consecutive pieces: Chinese runs on, Latin words get a space between them.
std::string joinTranscripts(const std::string& a, const std::string& b);

// "zh-CN" → "zh": the ISO 639-1 code OpenAI-style transcription takes.
std::string languageCode(const std::string& tag);
