#pragma once

#include "routes/route_table.h"

// The handlers the route table names (api_routes.cpp, download.cpp, local_model.cpp).
namespace handlers {
void health(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void transcribe(RouteContext& ctx, AudioRequest& request, HttpResponse& res);
// The "dictation_segments" extension: a dictation recognised segment by segment while the user speaks.
void dictationSegment(RouteContext& ctx, AudioRequest& request, HttpResponse& res);
void finishDictation(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void cancelDictation(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void polish(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void translate(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void speakEdit(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void history(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void processRecording(RouteContext& ctx, AudioRequest& request, HttpResponse& res);
void recordingSession(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void admin(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void download(RouteContext& ctx, const HttpRequest& req, HttpResponse& res);
void reloadLocalModel(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
void releaseLocalModel(RouteContext& ctx, nlohmann::json& body, HttpResponse& res);
// Whether the two routes above are served: only by a service that listens on this machine alone.
bool localModelServed(const Config& config);
// Whether the application may swap the speech model (no engine named by the operator, the routes served), as
// /health tells it.
bool asrSwitchable(const RouteContext& ctx);
} // namespace handlers
