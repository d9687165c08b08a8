/*
 * Builds the service's Config from the command line, a KEY=VALUE settings file and MIRELO_*
 * variables of the process environment. loadConfig parses the flags, reads the file with
 * parseEnvFile, lets environment entries override it, and passes the merged map to applySettings,
 * which range-checks each value with the parse helpers. It then picks the speech engine from the
 * model folders when none was named, and finishes with validateConfig. Every error reaches the
 * caller as std::invalid_argument with a message for the operator.
 */
#include "core/config.h"

#include "core/asr_model.h"
#include "core/platform.h"

#include <cctype>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A string made only of spaces, tabs and line breaks gives an empty result.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// An empty value counts as off, so "MIRELO_KEEP_HISTORY=" turns the setting off instead of
// failing.
bool parseBool(const std::string& name, const std::string& v) {
    if (v == "1" || v == "true" || v == "yes" || v == "on")
        return true;
    if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off")
        return false;
    throw std::invalid_argument(name + " must be 1 or 0");
}

// Text that is not a number, or that overflows long long, makes stoll throw; used is then set to 0
// so that the one check below rejects it. Trailing text is also refused: for "12abc", used=2 is
// not 5.
int64_t parseInt(const std::string& name, const std::string& v, int64_t min, int64_t max) {
    size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(v, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v.size() || n < min || n > max)
        throw std::invalid_argument(name + " must be a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    return n;
}

double parseDouble(const std::string& name, const std::string& v, double min) {
    size_t used = 0;
    double d = 0;
    try {
        d = std::stod(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The test is written as !(d >= min) so that a NaN value, which fails every comparison, is
    // also rejected.
    if (used == 0 || used != v.size() || !(d >= min))
        throw std::invalid_argument(name + " must be a number of at least " + std::to_string(min));
    return d;
}

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

void parseListen(Config& config, const std::string& value) {
    // The last colon is taken so that "[::1]:8787" splits into host "[::1]" and port "8787". A
    // colon at position 0 means an empty host.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("--listen wants HOST:PORT, e.g. 127.0.0.1:8787");
    std::string host = value.substr(0, colon);
    // The brackets around an IPv6 host are removed, so the host is stored as "::1". The size > 2
    // test leaves "[]" as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    config.listenHost = host;
    config.listenPort = static_cast<int>(parseInt("--listen port", value.substr(colon + 1), 0, 65535));
}

// Comma- or space-separated names, lower-cased.
std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> out;
    std::string cur;
    // The extra trailing comma pushes the last name. Runs of separators produce no empty entries,
    // so "a,, B" gives "a" and "b".
    for (const char ch : value + ",") {
        if (ch == ',' || ch == ' ' || ch == '\t') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        }
    }
    return out;
}

std::filesystem::path defaultDataDir() {
#ifdef _WIN32
    // Beside the application's own data (%LOCALAPPDATA%\mirelo), which its uninstaller keeps unless asked.
    if (const auto local = envPath("LOCALAPPDATA"); !local.empty())
        return local / "mirelo" / "service";
#else
    if (const auto state = envPath("XDG_STATE_HOME"); !state.empty())
        return state / "mirelo-service";
    if (const auto home = envPath("HOME"); !home.empty())
        return home / ".local/state/mirelo-service";
#endif
    // This relative folder is used only when neither XDG_STATE_HOME nor HOME is set, and it
    // resolves against the working folder.
    return "mirelo-data";
}

} // namespace

std::map<std::string, std::string> parseEnvFile(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // The rfind(..., 0) == 0 test is a starts-with check, so only a leading "export " is
        // removed.
        if (line.rfind("export ", 0) == 0)
            line = trim(line.substr(7));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // A value in matching quotes is kept exactly as written, including any " #". An unquoted
        // value loses a comment only when a space comes before the '#': "a # note" gives "a",
        // while "a#b" stays whole.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (const size_t hash = value.find(" #"); hash != std::string::npos) {
            value = trim(value.substr(0, hash));
        }
        // When a key appears twice, the later line wins. Lines without '=' are skipped above.
        out[key] = value;
    }
    return out;
}

void applySettings(Config& c, const std::map<std::string, std::string>& s) {
    for (const auto& [name, value] : s) {
        // Names without the prefix are skipped silently and are not recorded as unknown.
        if (name.rfind("MIRELO_", 0) != 0)
            continue;
        // The map is walked in alphabetical order of name, so the first bad value in that order
        // throws, leaving the settings before it already applied to c.
        if (name == "MIRELO_ASR") c.asr = value;
        else if (name == "MIRELO_ASR_BASE_URL") c.asrBaseUrl = withoutTrailingSlash(value);
        else if (name == "MIRELO_ASR_API_KEY") c.asrApiKey = value;
        else if (name == "MIRELO_ASR_MODEL") c.asrModel = value;
        else if (name == "MIRELO_ASR_TIMEOUT_MS") c.asrTimeoutMs = int(parseInt(name, value, 100, 3600000));
        else if (name == "MIRELO_ASR_MAX_UPLOAD_BYTES") c.asrMaxUploadBytes = parseInt(name, value, 16384, 1ll << 32);
        else if (name == "MIRELO_ASR_MODEL_DIR") c.asrModelDir = pathFromUtf8(value);
        else if (name == "MIRELO_ASR_LIBRARY") c.asrLibrary = pathFromUtf8(value);
        else if (name == "MIRELO_ASR_THREADS") c.asrThreads = int(parseInt(name, value, 1, 256));
        else if (name == "MIRELO_ASR_QUEUE") c.asrQueue = int(parseInt(name, value, 1, 10000));
        else if (name == "MIRELO_ASR_CHUNK_SECONDS") c.asrChunkSeconds = int(parseInt(name, value, 2, 60));
        else if (name == "MIRELO_LLM") c.llm = value;
        else if (name == "MIRELO_LLM_BASE_URL") c.llmBaseUrl = withoutTrailingSlash(value);
        else if (name == "MIRELO_LLM_API_KEY") c.llmApiKey = value;
        else if (name == "MIRELO_LLM_MODEL") c.llmModel = value;
        else if (name == "MIRELO_LLM_TIMEOUT_MS") c.llmTimeoutMs = int(parseInt(name, value, 100, 3600000));
        else if (name == "MIRELO_KEEP_HISTORY") c.keepHistory = parseBool(name, value);
        else if (name == "MIRELO_ADMIN_TOKEN") c.adminToken = value;
        else if (name == "MIRELO_DOWNLOAD_DIR") c.downloadDir = pathFromUtf8(value);
        else if (name == "MIRELO_MAX_BODY_BYTES") c.maxBodyBytes = parseInt(name, value, 1024, 1ll << 32);
        else if (name == "MIRELO_MAX_TEXT_BODY_BYTES") c.maxTextBodyBytes = parseInt(name, value, 1024, 64ll << 20);
        else if (name == "MIRELO_MAX_CPU_JOBS") c.maxCpuJobs = int(parseInt(name, value, 1, 1024));
        else if (name == "MIRELO_ALLOWED_HOSTS") c.allowedHosts = splitList(value);
        else if (name == "MIRELO_ALLOWED_ORIGINS") c.allowedOrigins = splitList(value);
        else if (name == "MIRELO_MAX_CONCURRENT") c.maxConcurrent = int(parseInt(name, value, 1, 1024));
        else if (name == "MIRELO_HTTP_THREADS") c.httpThreads = int(parseInt(name, value, 1, 4096));
        else if (name == "MIRELO_MAX_CONNECTIONS") c.maxConnections = int(parseInt(name, value, 1, 100000));
        else if (name == "MIRELO_MAX_CONNECTIONS_PER_PEER")
            c.maxConnectionsPerPeer = int(parseInt(name, value, 1, 100000));
        else if (name == "MIRELO_HEADER_TIMEOUT_MS") c.headerTimeoutMs = int(parseInt(name, value, 50, 3600000));
        else if (name == "MIRELO_READ_TIMEOUT_MS") c.readTimeoutMs = int(parseInt(name, value, 50, 3600000));
        else if (name == "MIRELO_BODY_TIMEOUT_MS") c.bodyTimeoutMs = int(parseInt(name, value, 50, 3600000));
        else if (name == "MIRELO_LOG_REQUESTS") c.logRequests = parseBool(name, value);
        else if (name == "MIRELO_DICTATION_IDLE_MS") c.dictationIdleMs = int(parseInt(name, value, 100, 86400000));
        else if (name == "MIRELO_DICTATION_MAX_OPEN") c.dictationMaxOpen = int(parseInt(name, value, 1, 100000));
        else if (name == "MIRELO_DICTATION_SEGMENTS") c.dictationSegments = parseBool(name, value);
        else if (name == "MIRELO_SESSION_WORKERS") c.sessionWorkers = int(parseInt(name, value, 1, 64));
        else if (name == "MIRELO_SESSION_QUEUE") c.sessionQueue = int(parseInt(name, value, 1, 100000));
        else if (name == "MIRELO_SESSION_UPSTREAM_TIMEOUT_MS")
            c.sessionUpstreamTimeoutMs = int(parseInt(name, value, 100, 7200000));
        else if (name == "MIRELO_SESSION_MAX_ATTEMPTS") c.sessionMaxAttempts = int(parseInt(name, value, 1, 100));
        else if (name == "MIRELO_RETENTION_DAYS") c.retentionDays = parseDouble(name, value, 0);
        else if (name == "MIRELO_SWEEP_INTERVAL_MS") c.sweepIntervalMs = int(parseInt(name, value, 10, 86400000));
        else if (name == "MIRELO_DATABASE_URL") c.databaseUrl = value;
        else if (name == "MIRELO_DATABASE_POOL") c.databasePool = int(parseInt(name, value, 1, 256));
        else if (name == "MIRELO_DATABASE_CONNECT_TIMEOUT_S")
            c.databaseConnectTimeoutS = int(parseInt(name, value, 1, 600));
        else if (name == "MIRELO_SESSION_LEASE_MS") c.sessionLeaseMs = int(parseInt(name, value, 100, 3600000));
        else if (name == "MIRELO_SESSION_CLAIM_INTERVAL_MS")
            c.sessionClaimIntervalMs = int(parseInt(name, value, 10, 600000));
        else if (name == "MIRELO_INSTANCE_NAME") c.instanceName = value;
        else c.unknownSettings.push_back(name);
    }
}

void validateConfig(const Config& c) {
    // Checked after all settings are applied, so a base URL or model counts only for the engine
    // that is chosen. The URL test checks the scheme prefix and nothing more.
    if (c.asr != "mock" && c.asr != "openai" && c.asr != "local")
        throw std::invalid_argument("MIRELO_ASR must be \"mock\", \"openai\" or \"local\"");
    if (c.llm != "rules" && c.llm != "openai")
        throw std::invalid_argument("MIRELO_LLM must be \"rules\" or \"openai\"");
    auto httpUrl = [](const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; };
    if (c.asr == "openai" && !httpUrl(c.asrBaseUrl))
        throw std::invalid_argument("MIRELO_ASR_BASE_URL must start with http:// or https://");
    if (c.llm == "openai" && !httpUrl(c.llmBaseUrl))
        throw std::invalid_argument("MIRELO_LLM_BASE_URL must start with http:// or https://");
    if (c.asr == "openai" && c.asrModel.empty())
        throw std::invalid_argument("MIRELO_ASR_MODEL must not be empty");
    if (c.llm == "openai" && c.llmModel.empty())
        throw std::invalid_argument("MIRELO_LLM_MODEL must not be empty");
#ifdef _WIN32
    // The Windows build is the desktop's own service: its history is the SQLite file in the user's folder, and it
    // publishes no downloads.
    if (!c.databaseUrl.empty())
        throw std::invalid_argument("MIRELO_DATABASE_URL is not supported on Windows: the Windows service keeps its "
                                    "history in the SQLite file of its data folder (PostgreSQL is for Linux servers)");
    if (!c.downloadDir.empty())
        throw std::invalid_argument("MIRELO_DOWNLOAD_DIR is not supported on Windows (downloads are published by a "
                                    "Linux server)");
#endif
}

std::string usageText() {
    return "usage: mirelo-service [--listen HOST:PORT] [--env FILE] [--data-dir DIR]\n"
           "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 picks a free one)\n"
           "  --env FILE          settings file (default .env in the working folder; optional)\n"
#ifdef _WIN32
           "  --data-dir DIR      database and temporary audio (default %LOCALAPPDATA%\\mirelo\\service)\n"
#else
           "  --data-dir DIR      database and temporary audio (default ~/.local/state/mirelo-service)\n"
#endif
           "  --stop-with-stdin   stop when standard input reaches its end (the starting process went away)\n"
           "Settings (MIRELO_*) come from the file; the process environment overrides them. See .env.example.\n";
}

Config loadConfig(int argc, char** argv) {
    Config config;
    config.dataDir = defaultDataDir();
    bool envGiven = false;
    const std::vector<std::string> args = utf8Arguments(argc, argv);
    argc = int(args.size());
    // Index 0 is the program name. The loop rereads argc, which was set from the converted
    // argument list.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = args[size_t(i)];
        auto value = [&]() -> std::string {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos)
                return arg.substr(eq + 1);
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return args[size_t(++i)];
        };
        // The flag is the text before any '=', so "--env=x" and "--env x" are treated alike.
        const std::string flag = arg.substr(0, arg.find('='));
        if (flag == "--listen") parseListen(config, value());
        else if (flag == "--env") { config.envFile = pathFromUtf8(value()); envGiven = true; }
        else if (flag == "--data-dir") config.dataDir = pathFromUtf8(value());
        else if (arg == "--stop-with-stdin") config.stopWithStdin = true;
        else if (flag == "--help" || flag == "-h") throw std::invalid_argument(usageText());
        else throw std::invalid_argument("unknown argument " + arg + "\n" + usageText());
    }

    std::map<std::string, std::string> settings;
    // A missing default .env is fine and leaves settings empty. Only a file named with --env must
    // be readable.
    std::ifstream file(config.envFile);
    if (file) {
        std::stringstream buffer;
        buffer << file.rdbuf();
        settings = parseEnvFile(buffer.str());
    } else if (envGiven) {
        throw std::invalid_argument("cannot read the settings file " + config.envFile.string());
    }
    // Environment entries are written after the file, so they overwrite file values of the same
    // name.
    for (const std::string& entry : utf8Environment()) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos && entry.rfind("MIRELO_", 0) == 0)
            settings[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The application's own variables share the prefix; they are not settings of the service.
    settings.erase("MIRELO_API_BASE_URL");
    settings.erase("MIRELO_DATA_DIR");
    settings.erase("MIRELO_SOURCE_DIR");
    applySettings(config, settings);
    // By default segmented dictation follows the store: it is on with the local SQLite file and
    // off with a shared database. An explicit setting wins either way.
    if (!settings.count("MIRELO_DICTATION_SEGMENTS"))
        config.dictationSegments = config.databaseUrl.empty();
    // With no engine chosen, a model where the service looks for one is used: a user who downloaded a model
    // dictates without further setup.
    config.asrModelDirGiven = config.asrModelDir;
    // Any MIRELO_ASR entry, even "mock", fixes the engine and leaves asrSwitchable false. Without
    // one, a given model folder is used as it is, unchecked; otherwise the default roots are
    // searched. The engine becomes "local" only when a folder results.
    if (!settings.count("MIRELO_ASR")) {
        config.asrSwitchable = true;
        const std::filesystem::path found =
            config.asrModelDir.empty() ? findDefaultModelDir(config.dataDir) : config.asrModelDir;
        if (!found.empty()) {
            config.asr = "local";
            config.asrModelDir = found;
        }
    } else if (config.asr == "local" && config.asrModelDir.empty()) {
        // An explicit "local" without a folder searches the default roots. If none is found
        // asrModelDir stays empty, which validateConfig does not check.
        config.asrModelDir = findDefaultModelDir(config.dataDir);
    }
    validateConfig(config);
    return config;
}

// With asrThreads at 0 the count follows the processor cores. hardware_concurrency may report 0,
// and then 2 is used; asrQueueLimit multiplies this result by 4 when no queue size is set.
int Config::asrThreadCount() const {
    if (asrThreads > 0)
        return asrThreads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? int(cores) : 2;
}
