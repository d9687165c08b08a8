#pragma once

#include "core/config.h"
#include "engines/engines.h"
#include "http/gate.h"
#include "http/request_json.h"
#include "http/stats.h"
#include "sessions/dictations.h"
#include "sessions/sessions.h"
#include "store/store.h"

#include "http/http_message.h"
#include "http/http_server.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

// What the route handlers work with: the running service's parts (set up by the server before it serves).
struct RouteContext {
    const Config* config = nullptr;
    Store* store = nullptr;
    AsrEngine* asr = nullptr;
    LlmEngine* llm = nullptr;
    SessionManager* sessions = nullptr;
    DictationTable* dictations = nullptr;
    RequestGate* gate = nullptr;
    const RequestStats* stats = nullptr;
    const std::string* adminToken = nullptr;
    std::filesystem::path tempDir;
    int port = 0;
    int64_t startedAt = 0;
    // Whether the store answered a round trip within the last second.
    std::function<bool()> databaseAnswers;
};

// A GET route's handler; a POST route's handler gets its body read and checked by the gate, as a JSON object or
// (audio routes) with the large audio value left where it arrived.
using GetHandler = void (*)(RouteContext&, const HttpRequest&, HttpResponse&);
using JsonHandler = void (*)(RouteContext&, nlohmann::json&, HttpResponse&);
using AudioHandler = void (*)(RouteContext&, AudioRequest&, HttpResponse&);

// One route of the service. The table below is the only list of routes: the server registers from it, the request
// figures (stats, admin page, logs) name requests by it, and a POST-only path asked with another method is told
// so from it.
struct Route {
    enum class Method { Get, Post };
    Method method;
    const char* path;    // as clients and the figures name it; "{id}" stands for one path part, "{file}" for the rest
    const char* pattern; // what the server matches (a regular expression); nullptr: the path itself
    BodyLimit limit;     // the largest body the route reads
    Gate gate;           // the engine pool its work waits for
    std::variant<GetHandler, JsonHandler, AudioHandler> handler;
    bool (*enabled)(const Config&) = nullptr; // served only when this says so; nullptr: always
    // May answer on the I/O thread that read it, without a hand-off to a worker, when its work cannot wait on
    // anything (see registerRoutes).
    bool quick = false;
};

const std::vector<Route>& routeTable();

// The route name a request is counted under: "METHOD path" for the table's paths (with "{id}" and "{file}" for the
// variable parts), "METHOD (other)" for anything else.
std::string routeLabel(const std::string& method, const std::string& path);

// Whether `path` is served for POST only (asked with another method, the answer is 405 with Allow: POST).
bool postOnlyPath(const std::string& path);

// Registers every enabled route of the table on `server`; POST routes pass through `gate`.
void registerRoutes(HttpServer& server, RequestGate& gate, RouteContext& context);
