#pragma once

#include "routes/route_table.h"

// The handlers the route table names (api_routes.cpp, download.cpp, local_model.cpp).
namespace handlers {
void health(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
void transcribe(RouteContext& ctx, AudioRequest& request, httplib::Response& res);
void polish(RouteContext& ctx, nlohmann::json& body, httplib::Response& res);
void translate(RouteContext& ctx, nlohmann::json& body, httplib::Response& res);
void speakEdit(RouteContext& ctx, nlohmann::json& body, httplib::Response& res);
void history(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
void processRecording(RouteContext& ctx, AudioRequest& request, httplib::Response& res);
void recordingSession(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
void admin(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
void download(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
void reloadLocalModel(RouteContext& ctx, nlohmann::json& body, httplib::Response& res);
void releaseLocalModel(RouteContext& ctx, nlohmann::json& body, httplib::Response& res);
// Whether the two routes above are served: only by a service that listens on this machine alone.
bool localModelServed(const Config& config);
// Whether the application may swap the speech model (no engine named by the operator, the routes served), as
// /health tells it.
bool asrSwitchable(const RouteContext& ctx);
} // namespace handlers
