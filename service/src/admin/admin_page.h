#pragma once

#include "core/config.h"
#include "engines/engines.h"
#include "http/gate.h"
#include "http/stats.h"
#include "sessions/dictations.h"
#include "sessions/sessions.h"
#include "store/store.h"

#include "http/http_message.h"

#include <cstdint>
#include <functional>
#include <string>

// The operator's page at /admin: engines, settings, the store and its instances, request figures and the latest
// recording sessions. Shows no secret and no user text.

// What the page shows, as the running service has it.
struct AdminPageInputs {
    const Config& config;
    AsrEngine& asr;
    LlmEngine& llm;
    Store& store;
    SessionManager& sessions;
    const DictationTable& dictations;
    const RequestGate& gate;
    const RequestStats& stats;
    int port = 0;
    int64_t startedAt = 0;
    bool database = false; // whether the store answered just now
};

std::string renderAdminPage(const AdminPageInputs& in);

// MIRELO_ADMIN_TOKEN, or the token kept in the data folder, made at the first start (readable by this user only).
std::string loadAdminToken(const Config& config);

// Answers GET /admin: the page from `render` when the request carries `token`, 401 otherwise.
void serveAdminPage(const HttpRequest& req, HttpResponse& res, const std::string& token,
                    const std::function<std::string()>& render);
