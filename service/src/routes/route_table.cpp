#include "routes/route_table.h"

#include "routes/handlers.h"

#include <utility>

namespace {

bool downloadsServed(const Config& config) {
    return !config.downloadDir.empty();
}

bool segmentsServed(const Config& config) {
    return config.dictationSegments;
}

std::string methodName(Route::Method method) {
    return method == Route::Method::Post ? "POST" : "GET";
}

} // namespace

const std::vector<Route>& routeTable() {
    using M = Route::Method;
    static const std::vector<Route> table{
        {M::Get, "/health", nullptr, BodyLimit::None, Gate::None, handlers::health, nullptr, true},
        {M::Post, "/v1/dictation/transcribe", nullptr, BodyLimit::Audio, Gate::Asr, handlers::transcribe, nullptr},
        {M::Post, "/v1/dictation/segments", nullptr, BodyLimit::Audio, Gate::Asr, handlers::dictationSegment,
         segmentsServed},
        {M::Post, "/v1/dictation/segments/finish", nullptr, BodyLimit::Text, Gate::None, handlers::finishDictation,
         segmentsServed},
        {M::Post, "/v1/dictation/segments/cancel", nullptr, BodyLimit::Text, Gate::None, handlers::cancelDictation,
         segmentsServed},
        {M::Post, "/v1/polish", nullptr, BodyLimit::Text, Gate::Language, handlers::polish, nullptr, true},
        {M::Post, "/v1/translate", nullptr, BodyLimit::Text, Gate::Language, handlers::translate, nullptr},
        {M::Post, "/v1/speak-edit", nullptr, BodyLimit::Text, Gate::Language, handlers::speakEdit, nullptr},
        {M::Get, "/v1/history", nullptr, BodyLimit::None, Gate::None, handlers::history, nullptr},
        {M::Post, "/v1/recording/process", nullptr, BodyLimit::Audio, Gate::Asr, handlers::processRecording, nullptr},
        {M::Get, "/v1/recording/sessions/{id}", R"(/v1/recording/sessions/([^/]+))", BodyLimit::None, Gate::None,
         handlers::recordingSession, nullptr},
        // The application has the service look for a model again after installing one, and let go of it before
        // deleting it (only when the operator named no engine, and only on a service of this machine alone).
        {M::Post, "/v1/local-model/reload", nullptr, BodyLimit::Text, Gate::None, handlers::reloadLocalModel,
         handlers::localModelServed},
        {M::Post, "/v1/local-model/release", nullptr, BodyLimit::Text, Gate::None, handlers::releaseLocalModel,
         handlers::localModelServed},
        {M::Get, "/admin", nullptr, BodyLimit::None, Gate::None, handlers::admin, nullptr},
        // The application asks for this one often: counted apart from the other files.
        {M::Get, "/download/version.json", R"(/download/(version\.json))", BodyLimit::None, Gate::None,
         handlers::download, downloadsServed},
        {M::Get, "/download/{file}", R"(/download/(.*))", BodyLimit::None, Gate::None, handlers::download,
         downloadsServed},
    };
    return table;
}

std::string routeLabel(const std::string& method, const std::string& path) {
    for (const Route& r : routeTable())
        if (path == r.path)
            return method + " " + path;
    for (const Route& r : routeTable()) {
        const std::string_view name = r.path;
        const size_t variable = name.find('{');
        if (variable != std::string_view::npos && path.compare(0, variable, name.substr(0, variable)) == 0)
            return method + " " + r.path;
    }
    return method + " (other)";
}

bool postOnlyPath(const std::string& path) {
    for (const Route& r : routeTable())
        if (r.method == Route::Method::Post && path == r.path)
            return true;
    return false;
}

void registerRoutes(HttpServer& server, RequestGate& gate, RouteContext& context) {
    for (const Route& route : routeTable()) {
        if (route.enabled && !route.enabled(*context.config))
            continue;
        const std::string pattern = route.pattern ? route.pattern : route.path;
        if (const auto* get = std::get_if<GetHandler>(&route.handler)) {
            auto run = [&context, handler = *get](HttpRequest& req, std::string&, HttpResponse& res) {
                handler(context, req, res);
            };
            // /health reads what the background probes last saw: nothing in it waits.
            HttpServer::Attempt atOnce;
            if (route.quick)
                atOnce = [run](HttpRequest& req, std::string& body, HttpResponse& res) {
                    run(req, body, res);
                    return true;
                };
            server.get(pattern, run, atOnce);
            continue;
        }
        std::function<void(std::string&, HttpResponse&)> run;
        if (const auto* json = std::get_if<JsonHandler>(&route.handler)) {
            // Most routes want the body as a JSON object.
            run = [&context, handler = *json](std::string& body, HttpResponse& res) {
                nlohmann::json object = parseRequestObject(body);
                handler(context, object, res);
            };
        } else {
            // Audio routes keep the large value inside the body buffer (see parseAudioRequest).
            run = [&context, handler = std::get<AudioHandler>(route.handler)](std::string& body, HttpResponse& res) {
                AudioRequest request = parseAudioRequest(std::move(body));
                handler(context, request, res);
            };
        }
        // The server refuses a body over the route's limit before reading it (declared) or as it arrives
        // (chunked); an audio route first checks that the disk has room for it.
        const std::string label = methodName(route.method) + " " + route.path;
        // The rules polisher works on this machine's processors alone: a short text, with a processor free at
        // once and no history to write (the store may be slow), is polished where it was read.
        HttpServer::Attempt atOnce;
        if (route.quick && route.gate == Gate::Language && context.config->llm != "openai" &&
            !context.config->keepHistory)
            atOnce = [&gate, &route, run, label](HttpRequest&, std::string& body, HttpResponse& res) {
                return gate.serveAtOnce(body, res, route.gate, label, run);
            };
        server.post(
            pattern, gate.bodyLimit(route.limit),
            [&gate, &route, run, label](HttpRequest&, std::string& body, HttpResponse& res) {
                gate.serve(body, res, route.gate, label, run);
            },
            [&gate, &route](const HttpRequest&, int64_t declared, HttpResponse& res) {
                return gate.refuseBeforeBody(route.limit, declared, res);
            },
            atOnce);
    }
}
