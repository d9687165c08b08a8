#pragma once

#include "core/config.h"
#include "engines/engines.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The speech engine when the operator named none: the local model found in the model folders, or none. The
// application installs and deletes models while the service runs, and has it look again (reload) or let go of the
// model (release) without a restart.
//
// Every call takes its own reference to the engine that answers at that moment, so a request in flight finishes on
// the engine it started with; a replaced engine, with its threads and model, ends when its last request does.
class SwitchableAsr final : public AsrEngine {
public:
    explicit SwitchableAsr(const Config& config);
    ~SwitchableAsr() override;

    std::shared_ptr<const AsrEngine> current() const override;

    std::string name() const override { return current()->name(); }
    std::string model() const override { return current()->model(); }
    std::string baseUrl() const override { return current()->baseUrl(); }
    bool configured() const override { return current()->configured(); }
    std::string unavailableReason() const override { return current()->unavailableReason(); }
    std::string unavailableDetail() const override { return current()->unavailableDetail(); }
    std::string poolState() const override { return current()->poolState(); }
    std::string transcribe(const std::filesystem::path& audio, const AudioInfo& info, const std::string& language,
                           int timeoutMs) const override {
        return current()->transcribe(audio, info, language, timeoutMs);
    }
    std::string transcribeWithHotwords(const std::filesystem::path& audio, const AudioInfo& info,
                                       const std::string& language, int timeoutMs,
                                       const Hotwords& hotwords) const override {
        return current()->transcribeWithHotwords(audio, info, language, timeoutMs, hotwords);
    }
    std::string transcribeSegment(const std::filesystem::path& audio, const AudioInfo& info,
                                  const std::string& language, int timeoutMs, const Hotwords& hotwords,
                                  const std::string& before) const override {
        return current()->transcribeSegment(audio, info, language, timeoutMs, hotwords, before);
    }

    // Looks in the model folders again (as at start), loads what it finds (the library's own trial load, then one
    // recognition of silence) and answers with it from then on; with no model there, with none. A model that
    // cannot be used leaves no engine, with the reason as unavailableReason(), and throws LocalModelError with it.
    // One reload or release at a time: a second waits for the first.
    void reload();

    // Lets go of the model: no engine from now on. Returns true once no engine that holds a model is left (its
    // last request ended and its files are closed); false when one still is after `wait`.
    bool release(std::chrono::milliseconds wait);

private:
    void install(std::shared_ptr<const AsrEngine> engine);
    // Takes a local engine over, counted until it is destroyed.
    std::shared_ptr<const AsrEngine> counted(std::unique_ptr<AsrEngine> engine);

    struct Alive {
        std::mutex mutex;
        std::condition_variable ended;
        int engines = 0; // local engines not yet destroyed
    };

    const Config& m_config;
    mutable std::mutex m_mutex; // guards m_current
    std::shared_ptr<const AsrEngine> m_current;
    std::mutex m_switching; // held through a whole reload or release
    std::shared_ptr<Alive> m_alive = std::make_shared<Alive>();
};
