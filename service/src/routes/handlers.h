#pragma once

#include "routes/route_table.h"

// The handlers the route table names (api_routes.cpp, download.cpp).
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
} // namespace handlers
