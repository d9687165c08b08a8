#include "routes/handlers.h"

#include "core/api_error.h"
#include "core/asr_model.h"
#include "engines/engine_switch.h"

using json = nlohmann::json;

namespace {

// The longest a release waits for requests still recognising with the model it lets go of.
constexpr std::chrono::seconds kReleaseWait{30};

// The engine the application may swap; an engine the operator chose is not the application's to change.
SwitchableAsr& switchable(RouteContext& ctx) {
    auto* asr = dynamic_cast<SwitchableAsr*>(ctx.asr);
    if (!asr)
        throw ApiError(409, "语音识别引擎由服务的设置指定，不能在应用里更换模型");
    return *asr;
}

// The engine that answers now, in /health's words.
json engineState(const AsrEngine& asr) {
    const auto engine = asr.current();
    return json{{"asr_provider", engine->name()},
                {"asr_model", engine->configured() ? json(engine->model()) : json(nullptr)}};
}

} // namespace

namespace handlers {

void reloadLocalModel(RouteContext& ctx, json&, httplib::Response& res) {
    SwitchableAsr& asr = switchable(ctx);
    try {
        asr.reload();
    } catch (const LocalModelError& e) {
        throw ApiError(422, std::string("模型无法加载：") + e.what());
    }
    sendJson(res, 200, engineState(asr));
}

void releaseLocalModel(RouteContext& ctx, json&, httplib::Response& res) {
    SwitchableAsr& asr = switchable(ctx);
    if (!asr.release(kReleaseWait))
        throw ApiError(503, "模型正在使用，请稍后再试");
    sendJson(res, 200, engineState(asr));
}

bool localModelServed(const Config& config) {
    // Swapping the speech model is the business of the application on the same machine: on a service that listens
    // on a network address any client that reaches it could take the model away.
    const std::string& host = config.listenHost;
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool asrSwitchable(const RouteContext& ctx) {
    return localModelServed(*ctx.config) && dynamic_cast<const SwitchableAsr*>(ctx.asr) != nullptr;
}

} // namespace handlers
