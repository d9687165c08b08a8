#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "service.h"
#include "engines/engine_local.h"
#include "engines/upstream.h"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--trial-load")
        return runTrialLoad(utf8Arguments(argc, argv));
    Config config;
    try {
        config = loadConfig(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "mirelo-service: " << e.what() << "\n";
        return 2;
    }

    prepareProcess();
    setTrialLoadProgram(executablePath());
    initUpstreamClient();

    if (config.sessionUpstreamTimeoutMs >= 180000)
        logLine("MIRELO_SESSION_UPSTREAM_TIMEOUT_MS is 180 s or more: the application stops polling a session after "
                "180 s, so its users would not see why a slow session failed");
    for (const auto& name : config.unknownSettings)
        logLine("unknown setting ignored: " + name);

    Service service(config);
    int port = 0;
    try {
        port = service.bind();
    } catch (const std::exception& e) {
        logLine(std::string("cannot start: ") + e.what());
        return 1;
    }
    const std::string host = config.listenHost.find(':') != std::string::npos ? "[" + config.listenHost + "]"
                                                                               : config.listenHost;
    logLine("asr=" + config.asr + (config.asr == "openai" ? " model=" + config.asrModel : "") +
            (config.asr == "local" ? " model_dir=" + config.asrModelDir.string() : "") + " llm=" + config.llm +
            (config.llm == "openai" ? " model=" + config.llmModel : "") +
            " history=" + (config.keepHistory ? "kept" : "off") + " data=" + config.dataDir.string());
    std::printf("mirelo-service listening on http://%s:%d\n", host.c_str(), port);
    // The admin address with its token goes to an operator's terminal only: standard output that is a pipe or a
    // file ends up in a journal or a log (the systemd units, an application that starts us). Then the line says
    // where the token is kept instead.
    const bool anyAddress = config.listenHost == "0.0.0.0" || config.listenHost == "::";
    const std::string adminAddress =
        "http://" + (anyAddress ? std::string("127.0.0.1") : host) + ":" + std::to_string(port) + "/admin";
    if (outputIsTerminal())
        std::printf("admin page: %s?token=%s\n", adminAddress.c_str(), service.adminToken().c_str());
    else if (!config.adminToken.empty())
        std::printf("admin page: %s (token: the MIRELO_ADMIN_TOKEN setting)\n", adminAddress.c_str());
    else
        std::printf("admin page: %s (token in %s)\n", adminAddress.c_str(),
                    pathUtf8(config.dataDir / "admin-token").c_str());
    std::fflush(stdout);

    onStopRequest([&service] {
        logLine("stopping");
        service.stop();
    });
    if (config.stopWithStdin) {
        std::thread parentWatch([&service] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            logLine("standard input closed: stopping");
            service.stop();
        });
        parentWatch.detach();
    }
    service.run();
    // Jobs still running are resumed by the next start; there is nothing else to flush but the request log (SQLite
    // commits each step).
    flushLog();
    std::fflush(stderr);
    std::_Exit(0);
}
