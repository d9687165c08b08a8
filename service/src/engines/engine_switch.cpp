#include "engines/engine_switch.h"

#include "core/asr_model.h"
#include "core/log.h"
#include "engines/engine_local.h"
#include "media/audio_decode.h"

#include <utility>
#include <vector>

namespace fs = std::filesystem;

SwitchableAsr::SwitchableAsr(const Config& config) : m_config(config) {
    // At start the engine is what the configuration found, as without switching (a model that fails to load shows
    // as the local engine with its reason).
    if (config.asr == "local")
        m_current = counted(std::make_unique<LocalAsr>(config));
    else
        m_current = makeMockAsr();
}

SwitchableAsr::~SwitchableAsr() = default;

std::shared_ptr<const AsrEngine> SwitchableAsr::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void SwitchableAsr::install(std::shared_ptr<const AsrEngine> engine) {
    std::shared_ptr<const AsrEngine> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = std::exchange(m_current, std::move(engine));
    }
    // `previous` is let go of here, outside the lock: when no request holds it, its threads end and its model is
    // freed now, which takes a moment.
}

std::shared_ptr<const AsrEngine> SwitchableAsr::counted(std::unique_ptr<AsrEngine> engine) {
    {
        std::lock_guard lock(m_alive->mutex);
        ++m_alive->engines;
    }
    return std::shared_ptr<const AsrEngine>(engine.release(), [alive = m_alive](const AsrEngine* e) {
        delete e;
        {
            std::lock_guard lock(alive->mutex);
            --alive->engines;
        }
        alive->ended.notify_all();
    });
}

void SwitchableAsr::reload() {
    std::lock_guard switching(m_switching);
    fs::path dir =
        m_config.asrModelDirGiven.empty() ? findDefaultModelDir(m_config.dataDir) : m_config.asrModelDirGiven;
    // A folder with only part of a model is what the application meant to install: its refusal is worded rather
    // than taken for "no model".
    if (dir.empty())
        dir = findPartialModelDir(m_config.dataDir);
    if (dir.empty()) {
        logLine("local asr: no model in the model folders; no speech engine");
        install(makeMockAsr());
        return;
    }
    // The engine in use keeps answering while the new one loads.
    logLine("local asr: loading the model in " + dir.string());
    auto loaded = std::make_unique<LocalAsr>(m_config, dir);
    std::string reason = loaded->unavailableReason();
    if (const LocalRecognizer* recognizer = loaded->recognizer(); recognizer && reason.empty()) {
        // The library's own trial load ran in a child; this is the same work in the service itself.
        try {
            const std::vector<float> silence(size_t(kPcmRate) / 2, 0.0f);
            recognizer->recognize(silence.data(), silence.size());
        } catch (const std::exception& e) {
            reason = std::string("模型试识别失败：") + e.what();
        }
    }
    if (!reason.empty()) {
        loaded.reset();
        logLine("local asr: model in " + dir.string() + " refused: " + reason);
        install(makeMockAsr(reason));
        throw LocalModelError(reason);
    }
    install(counted(std::move(loaded)));
}

bool SwitchableAsr::release(std::chrono::milliseconds wait) {
    std::lock_guard switching(m_switching);
    install(makeMockAsr());
    std::unique_lock lock(m_alive->mutex);
    const bool freed = m_alive->ended.wait_for(lock, wait, [this] { return m_alive->engines == 0; });
    if (!freed)
        logLine("local asr: the released model is still in use by " + std::to_string(m_alive->engines) + " engine(s)");
    return freed;
}
