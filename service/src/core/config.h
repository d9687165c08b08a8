#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Everything the service is told at start: command-line flags, then the settings of the .env file, overridden by
// the process environment. Keys are kept here and nowhere else; nothing prints them.
struct Config {
    // --listen HOST:PORT (port 0 picks a free one; the chosen address is printed at start).
    std::string listenHost = "127.0.0.1";
    int listenPort = 8787;
    std::filesystem::path envFile = ".env";
    std::filesystem::path dataDir;
    // --stop-with-stdin: the process that started the service holds its standard input open; when that end closes
    // (the parent quit, crashed or was killed) the service stops as on SIGTERM.
    bool stopWithStdin = false;

    std::string asr = "mock"; // "mock", "openai" or "local"
    std::string asrBaseUrl = "https://api.openai.com/v1";
    std::string asrApiKey;
    std::string asrModel = "whisper-1";
    int asrTimeoutMs = 50000;                   // below the application's own 60 s
    int64_t asrMaxUploadBytes = 24ll << 20;     // pieces sent upstream stay under this size
    // The local engine (sherpa-onnx): model folder, library file (empty: beside the executable), recognitions at
    // once (0: one per core), requests that may wait for a free thread (0: four per thread), longest piece a
    // recording is cut into.
    std::filesystem::path asrModelDir;
    std::filesystem::path asrLibrary;
    int asrThreads = 0;
    int asrQueue = 0;
    int asrChunkSeconds = 20;
    // No engine named by the operator (MIRELO_ASR in neither the settings file nor the environment): the engine
    // follows the model folders, and the application may have the service look again or let go of the model.
    bool asrSwitchable = false;
    // MIRELO_ASR_MODEL_DIR as the operator gave it; empty: the default model folders are searched.
    std::filesystem::path asrModelDirGiven;

    std::string llm = "rules"; // "rules" or "openai"
    std::string llmBaseUrl = "https://api.openai.com/v1";
    std::string llmApiKey;
    std::string llmModel = "gpt-4o-mini";
    int llmTimeoutMs = 45000;

    bool keepHistory = false;
    std::string adminToken;
    std::filesystem::path downloadDir;

    int64_t maxBodyBytes = 64ll << 20;     // audio routes
    int64_t maxTextBodyBytes = 1ll << 20;  // text routes (20,000 characters fit with room to spare)
    int maxConcurrent = 16;      // calls at once per engine (speech, language model); more are answered 429 at once
    int maxCpuJobs = 0;          // rules-engine text jobs at once; 0: the number of processor cores
    // Host names (besides IP addresses and localhost) that requests may name; "*" takes any (behind a proxy that
    // checks it). Origins of web pages that may call the service; requests from any other page are refused.
    std::vector<std::string> allowedHosts;
    std::vector<std::string> allowedOrigins;
    int httpThreads = 0;         // no longer used: each connection has its own thread, up to maxConnections
    int maxConnections = 512;         // open connections at once; more are answered 503 and closed
    int maxConnectionsPerPeer = 64;   // open connections from one address
    int headerTimeoutMs = 10000;      // the request line and headers must arrive within this
    int readTimeoutMs = 10000;   // a client that sends nothing for this long is dropped
    int bodyTimeoutMs = 120000;  // the whole request body must arrive within this
    bool logRequests = true;

    // Dictations sent in segments: an id with no request for this long is forgotten (and a finished or cancelled
    // one's tombstone with it); at most this many are open at once.
    int dictationIdleMs = 120000;
    int dictationMaxOpen = 64;
    // Whether the routes are served and /health names the extension. They hold a dictation in this instance's
    // memory: off by default when instances share a database (a proxy may send one dictation's segments to several).
    bool dictationSegments = true;

    int sessionWorkers = 2;
    int sessionQueue = 32;
    // The whole of a recording session (queue, transcription, minutes) must end within this: shorter than the
    // application's 180 s of polling, so that the user reads why a session failed instead of a time-out.
    int sessionUpstreamTimeoutMs = 150000;
    int sessionMaxAttempts = 3;            // restarts a job survives before it is given up
    double retentionDays = 7;
    int sweepIntervalMs = 3600000;

    // Shared store: a libpq connection string. Empty: the SQLite file in the data folder. A secret (it may carry
    // a password): never logged or shown.
    std::string databaseUrl;
    int databasePool = 8;            // connections per instance
    int databaseConnectTimeoutS = 3; // a database that does not answer is given up on after this
    // Workers hold a session under a lease that they renew; a lease that runs out (its instance died) lets another
    // worker claim the session. Idle workers look for queued sessions this often (at once after a local upload).
    int sessionLeaseMs = 30000;
    int sessionClaimIntervalMs = 1000;
    std::string instanceName; // shown on the admin page; default host name and port

    // Settings found in the .env file or environment that the service does not know (names only).
    std::vector<std::string> unknownSettings;

    int httpThreadCount() const { return httpThreads > 0 ? httpThreads : maxConcurrent + 16; }
    int asrThreadCount() const;
    int asrQueueLimit() const { return asrQueue > 0 ? asrQueue : 4 * asrThreadCount(); }
};

// Parses the command line and loads the settings. Throws std::invalid_argument with a message for the operator
// (a bad flag, an unreadable .env file, a value out of range).
Config loadConfig(int argc, char** argv);

// Reads KEY=VALUE lines: blank lines and # comments are skipped, an "export " prefix and matching quotes around
// the value are removed.
std::map<std::string, std::string> parseEnvFile(const std::string& text);

// Applies settings to a config (the names are MIRELO_*; unknown ones are noted in unknownSettings).
void applySettings(Config& config, const std::map<std::string, std::string>& settings);

// Checks the combination of settings; throws std::invalid_argument.
void validateConfig(const Config& config);

std::string usageText();
