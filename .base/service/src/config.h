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

    std::string asr = "mock"; // "mock" or "openai"
    std::string asrBaseUrl = "https://api.openai.com/v1";
    std::string asrApiKey;
    std::string asrModel = "whisper-1";
    int asrTimeoutMs = 50000;                   // below the application's own 60 s
    int64_t asrMaxUploadBytes = 24ll << 20;     // pieces sent upstream stay under this size

    std::string llm = "rules"; // "rules" or "openai"
    std::string llmBaseUrl = "https://api.openai.com/v1";
    std::string llmApiKey;
    std::string llmModel = "gpt-4o-mini";
    int llmTimeoutMs = 45000;

    bool keepHistory = false;
    std::string adminToken;
    std::filesystem::path downloadDir;

    int64_t maxBodyBytes = 64ll << 20;
    int maxConcurrent = 16;      // engine calls at once; more are answered 429 at once
    int httpThreads = 0;         // 0: maxConcurrent + 16
    int readTimeoutMs = 10000;   // a client that sends nothing for this long is dropped
    int bodyTimeoutMs = 120000;  // the whole request body must arrive within this
    bool logRequests = true;

    int sessionWorkers = 2;
    int sessionQueue = 32;
    int sessionUpstreamTimeoutMs = 300000; // background jobs may wait longer than a client would
    int sessionMaxAttempts = 3;            // restarts a job survives before it is given up
    double retentionDays = 7;
    int sweepIntervalMs = 3600000;

    // Settings found in the .env file or environment that the service does not know (names only).
    std::vector<std::string> unknownSettings;

    int httpThreadCount() const { return httpThreads > 0 ? httpThreads : maxConcurrent + 16; }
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
