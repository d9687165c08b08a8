#pragma once

#include "routes/route_table.h"

// The handlers the route table names (api_routes.cpp, download.cpp).
namespace handlers {
void health(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void transcribe(RouteContext& ctx, AudioRequest& request, HttpResponse& res);
void polish(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void translate(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void speakEdit(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void history(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void processRecording(RouteContext& ctx, AudioRequest& request, HttpResponse& res);
void recordingSession(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void admin(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void download(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
} // namespace handlers
