// Runs the real mirelo-service and prints figures:
//  1. rules polish, 64 concurrent clients, a fresh connection per request (as the application does):
//     requests per second, p50 and p99 latency, failures;
//  2. what the service adds to an upstream transcription of a 2 MB capture: the median answer time through the
//     service minus the median time of the same upload sent straight to the upstream;
//  3. peak memory of a fresh service for a 29 MB recording upload, against the size of the request;
//  4. the same polish load against a bare server of the same HTTP library (one route answering a fixed reply, in a
//     child process) in the same run: requests per second and CPU per request of each, and their ratio;
//  5. peak memory of a fresh service for the largest request each route accepts.
// Usage: bench_service [requests=20000] [clients=64]

#include "service/pcm_wav.h"
#include "service_child.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {



// Writes the noise capture to dir/capture.m4a and returns its bytes. It returns an empty string
// when ffmpeg exits with a non-zero status, and main then skips the upstream comparison.
std::string makeCapture(const std::string& dir) {
    // AAC-LC at 16 kHz mono at the encoder's top rate; noise keeps the rate up, so 2 MB is under four minutes.
    const std::string path = dir + "/capture.m4a";
    // The 222 seconds of noise here match the duration_ms of 222000 that benchUpstreamOverhead
    // sends. The path is appended unquoted, which works because the mkdtemp folder name has no
    // spaces.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i anoisesrc=d=222:c=pink:r=16000:a=0.3 "
                            "-ac 1 -ar 16000 -c:a aac -b:a 96k -y " + path;
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readFile(path);
}

// Builds a WAV from `bytes` bytes of little-endian 16-bit samples. The fixed seed 7 gives the same
// data on every run, and pcm16MonoWav adds its header, so the result is a little longer than
// `bytes`.
std::string makeWav(size_t bytes) {
    std::string data(bytes, '\0');
    std::mt19937 rng(7);
    for (size_t i = 0; i < bytes; i += 2) {
        // rng() % 2000 lies in 0..1999, so each sample falls in -1000..999, which is quiet noise.
        const auto v = static_cast<int16_t>(int(rng() % 2000) - 1000);
        data[i] = char(v & 0xff);
        // With an odd byte count, the last sample keeps only its low byte, because its high byte
        // would fall past the end.
        if (i + 1 < bytes)
            data[i + 1] = char((v >> 8) & 0xff);
    }
    return pcm16MonoWav(data);
}

// Holds the two figures of one polish run, so that main can average two alternated runs of each
// server.
struct PolishFigures {
    double reqPerSec = 0;
    double cpuUsPerRequest = 0;
};

// Runs runPolishLoad and reads the server's CPU time through /proc. The baseline is taken after
// the 200 warm-up requests, so they are not counted. For example, 500 ms of CPU over 10,000
// requests gives 50 us per request.
PolishFigures benchPolish(int port, int total, int clients, pid_t serverPid, const char* label) {
    double cpu0 = 0;
    const PolishLoad load = runPolishLoad(port, total, clients, [&] { cpu0 = processCpuMs(serverPid); });
    // Divides by `total`, so failed requests share the CPU figure too.
    const double cpuUs = (processCpuMs(serverPid) - cpu0) * 1000.0 / total;
    std::printf("%s polish, %d clients, fresh connections: %d requests in %.2f s = %.0f req/s; p50 %.2f ms, "
                "p99 %.2f ms; server CPU %.1f us per request; failed %d\n",
                label, clients, total, load.seconds, total / load.seconds, percentile(load.latencies, 0.5),
                percentile(load.latencies, 0.99), cpuUs, load.failures);
    load.printFailures();
    // The rate is total over wall time, so failures count as requests here.
    return {total / load.seconds, cpuUs};
}

// The floor: the same HTTP library with one route and a fixed answer, in a child process of its own.
pid_t startBareServer(int& port) {
    // The child reports the port it bound through this pipe, because the parent cannot know it in
    // advance.
    int out[2];
    if (pipe(out) != 0)
        return -1;
    // The child runs the bare server and never returns from this branch; the parent reads the port
    // and gets the pid it later kills.
    const pid_t pid = fork();
    if (pid == 0) {
        httplib::Server bare;
        // The reply is constant whatever the request holds, so the run measures only the HTTP
        // library's handling of a request and its connection.
        bare.Post("/v1/polish", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"original":"","polished":"我们明天下午四点在 3 楼开会。","changes":[],"provider":"rules"})" +
                                std::string(req.body.empty() ? "" : ""),
                            "application/json; charset=utf-8");
        });
        // bind_to_any_port picks a free port, which the child writes as one decimal line before it
        // starts serving.
        const int p = bare.bind_to_any_port("127.0.0.1");
        const std::string line = std::to_string(p) + "\n";
        if (write(out[1], line.data(), line.size()) < 0)
            _exit(1);
        // Serves until the parent's SIGTERM. _exit keeps the child from running exit handlers it
        // inherited through fork.
        bare.listen_after_bind();
        _exit(0);
    }
    // The parent closes its write end, so a child that dies before writing gives EOF, an empty
    // line, and port 0.
    close(out[1]);
    port = std::atoi(readLineAndClose(out[0]).c_str());
    return pid;
}

// A fresh service per route, sent the largest request the route takes; its peak memory against the request.
void benchLargestRequests(const std::string& dir, const std::vector<std::string>& env) {
    const std::string text(20000, 'x');
    // 20,000 characters of 好, which are 60,000 bytes in UTF-8.
    std::string chinese;
    for (int i = 0; i < 20000; ++i)
        chinese += "好";
    // 47 MiB minus 4096 bytes is 49,278,976 bytes of samples. Base64 grows that by 4/3, to about
    // 65.7 MB of JSON.
    const std::string wav = makeWav((47u << 20) - 4096);
    struct Case {
        const char* route;
        std::string body;
    };
    const std::vector<Case> cases{
        {"/v1/polish", json{{"text", chinese}, {"mode", "dictation"}}.dump()},
        {"/v1/translate", json{{"text", chinese}, {"source_lang", "zh"}, {"target_lang", "en"}}.dump()},
        {"/v1/speak-edit", json{{"selected_text", chinese}, {"instruction", "改正式一点"}}.dump()},
        {"/v1/dictation/transcribe",
         json{{"language", "zh-CN"}, {"mime_type", "audio/wav"}, {"audio_base64", base64(wav)}}.dump()},
        {"/v1/recording/process", json{{"audio_base64", base64(wav)}, {"mime_type", "audio/wav"}, {"language", "zh-CN"},
                                       {"source", "imported_file"}, {"want_summary", false}}
                                      .dump()},
    };
    // Numbers each case's data folder, so each fresh service starts with empty data.
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a new process because VmHWM is a high-water mark: in one shared process,
        // a smaller case would show the peak of an earlier one.
        Service fresh(dir + "/data-largest-" + std::to_string(++n), env);
        const long before = fresh.peakRssKb();
        httplib::Client client("127.0.0.1", fresh.port);
        // Large bodies take long to send and decode, so both timeouts are raised to 120 s.
        client.set_read_timeout(120, 0);
        client.set_write_timeout(120, 0);
        const auto res = client.Post(c.route, c.body, "application/json; charset=utf-8");
        // A 202 answer means the job runs in the background. Polling up to 600 × 50 ms = 30 s lets
        // the peak include the job's own work; if the job is not final by then, the figure is
        // printed anyway.
        if (res && res->status == 202) // a recording: wait until its job has run
            for (int i = 0; i < 600; ++i) {
                const auto s = client.Get(("/v1/recording/sessions/" + json::parse(res->body).value("id", "")).c_str());
                const std::string st = s ? json::parse(s->body).value("status", "") : "";
                if (st == "ready" || st == "partial_ready" || st == "failed")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        // Read after the answer and any job, so it is the peak over the whole request.
        const long after = fresh.peakRssKb();
        // Growth is (after − before) kB × 1024 over the body bytes. For example, 130 MB of growth
        // for a 65 MB body prints 2.00 x.
        std::printf("largest accepted %-26s request %8.2f MB -> status %s; peak RSS %.1f MB (%.1f MB at start), growth "
                    "%.2f x the request\n",
                    c.route, c.body.size() / 1048576.0, res ? std::to_string(res->status).c_str() : "none",
                    after / 1024.0, before / 1024.0, (after - before) * 1024.0 / double(c.body.size()));
    }
}

// Runs 25 rounds, each sending the capture straight to the upstream and then through the service.
// Only 200 answers are kept, and the two medians are compared.
void benchUpstreamOverhead(int servicePort, int upstreamPort, const std::string& capture) {
    const std::string body = json{{"language", "zh-CN"}, {"mime_type", "audio/mp4"}, {"duration_ms", 222000},
                                  {"audio_base64", base64(capture)}}
                                 .dump();
    std::vector<double> direct, through;
    std::string timing;
    for (int i = 0; i < 25; ++i) {
        {
            httplib::Client client("127.0.0.1", upstreamPort);
            httplib::MultipartFormDataItems items{{"model", "whisper-1", "", ""},
                                                  {"response_format", "json", "", ""},
                                                  {"language", "zh", "", ""},
                                                  {"file", capture, "audio-1.m4a", "audio/mp4"}};
            // The clock starts after the client is built, so only the request itself is timed, in
            // both branches.
            const auto t = Clock::now();
            const auto res = client.Post("/v1/audio/transcriptions", items);
            if (res && res->status == 200)
                direct.push_back(msSince(t));
        }
        {
            httplib::Client client("127.0.0.1", servicePort);
            const auto t = Clock::now();
            const auto res = client.Post("/v1/dictation/transcribe", body, "application/json; charset=utf-8");
            if (res && res->status == 200) {
                through.push_back(msSince(t));
                // Only the last successful call's Server-Timing header is kept for printing.
                timing = res->get_header_value("Server-Timing");
            }
        }
    }
    // percentile(…, 0.5) takes index floor(n/2), which for 25 values is index 12, the median. An
    // empty list gives 0, which would distort the difference.
    const double d = percentile(direct, 0.5), s = percentile(through, 0.5);
    std::printf("transcription of a %.2f MB capture: straight to the upstream %.2f ms, through the service %.2f ms "
                "(median of %zu); the service adds %.2f ms\n",
                capture.size() / 1e6, d, s, through.size(), s - d);
    std::printf("  inside the service (last call): %s\n", timing.c_str());
}

} // namespace

int main(int argc, char** argv) {
    // Each of the four alternated polish runs in main uses total / 2 requests, so each server gets
    // `total` requests in all.
    const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    // mkdtemp replaces the XXXXXX in tmpl in place and returns the same buffer.
    char tmpl[] = "/tmp/bench-service-XXXXXX";
    const std::string dir = mkdtemp(tmpl);

    // A scripted upstream that answers at once.
    httplib::Server upstream;
    // Answers every transcription at once with fixed text, so the overhead figure is the service's
    // own cost.
    upstream.Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"测试转写"})", "application/json");
    });
    const int upstreamPort = upstream.bind_to_any_port("127.0.0.1");
    // The server runs on its own thread, and main waits until it accepts connections before
    // starting the service that points at it.
    std::thread upstreamThread([&] { upstream.listen_after_bind(); });
    while (!upstream.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Points the service's speech recognition at the local upstream. Its configuration arrives
    // only through these variables, since Service passes --env /dev/null.
    const std::vector<std::string> env{"MIRELO_ASR=openai",
                                       "MIRELO_ASR_BASE_URL=http://127.0.0.1:" + std::to_string(upstreamPort) + "/v1",
                                       "MIRELO_ASR_API_KEY=sk-bench",
                                       // every client of the bench comes from 127.0.0.1
                                       "MIRELO_MAX_CONNECTIONS_PER_PEER=512", "MIRELO_LOG_REQUESTS=0"};
    {
        // The service lives in this block; its destructor sends SIGTERM before the memory
        // measurement starts a fresh one.
        Service service(dir + "/data", env);
        // Port 0 means the child wrote no line, or one without a colon, so the service did not
        // come up.
        if (service.port <= 0) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        int barePort = 0;
        const pid_t bare = startBareServer(barePort);
        // Alternated, so that whatever else the machine does weighs on both alike.
        const PolishFigures floor1 = benchPolish(barePort, total / 2, clients, bare, "bare server");
        const PolishFigures svc1 = benchPolish(service.port, total / 2, clients, service.pid, "service rules");
        const PolishFigures floor2 = benchPolish(barePort, total / 2, clients, bare, "bare server");
        const PolishFigures svc2 = benchPolish(service.port, total / 2, clients, service.pid, "service rules");
        // The bare server is stopped as soon as its runs end; waitpid reaps it so no zombie
        // remains.
        kill(bare, SIGTERM);
        waitpid(bare, nullptr, 0);
        // Averages the two runs of each server. For example, 6,000 req/s against 12,000 prints
        // 0.50x.
        const double floorRate = (floor1.reqPerSec + floor2.reqPerSec) / 2, svcRate = (svc1.reqPerSec + svc2.reqPerSec) / 2;
        std::printf("polish against the bare server: %.2fx its requests per second (%.0f vs %.0f); CPU per request "
                    "%.1f us vs %.1f us\n",
                    svcRate / floorRate, svcRate, floorRate, (svc1.cpuUsPerRequest + svc2.cpuUsPerRequest) / 2,
                    (floor1.cpuUsPerRequest + floor2.cpuUsPerRequest) / 2);
        // The capture needs ffmpeg on the PATH; without it, only this figure is skipped.
        const std::string capture = makeCapture(dir);
        if (capture.empty())
            std::fprintf(stderr, "ffmpeg could not make the capture\n");
        else
            benchUpstreamOverhead(service.port, upstreamPort, capture);
    }
    {
        // A new service, so its VmHWM starts from a startup level untouched by the load above.
        Service fresh(dir + "/data-memory", env);
        const long before = fresh.peakRssKb();
        // 29 MiB is 30,408,704 bytes of samples, about 40.5 MB once Base64-encoded in the JSON.
        const std::string wav = makeWav(29u << 20);
        const std::string body = json{{"audio_base64", base64(wav)}, {"mime_type", "audio/wav"}, {"language", "zh-CN"},
                                      {"source", "imported_file"}, {"want_summary", true}}
                                     .dump();
        httplib::Client client("127.0.0.1", fresh.port);
        client.set_read_timeout(120, 0);
        const auto res = client.Post("/v1/recording/process", body, "application/json; charset=utf-8");
        // A non-202 answer leaves its HTTP status as the printed session state.
        std::string status = res ? std::to_string(res->status) : "no answer";
        if (res && res->status == 202) {
            const std::string id = json::parse(res->body).value("id", "");
            // Waits up to 600 × 50 ms = 30 s for a final state; "poll failed" stands when a poll
            // gets no answer.
            for (int i = 0; i < 600; ++i) {
                const auto s = client.Get(("/v1/recording/sessions/" + id).c_str());
                status = s ? json::parse(s->body).value("status", "") : "poll failed";
                if (status == "ready" || status == "partial_ready" || status == "failed")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        const long after = fresh.peakRssKb();
        // Growth is shown in MB and as a multiple of the request body.
        std::printf("recording upload of %.1f MB audio (%.1f MB request): peak RSS %.1f MB before, %.1f MB after, "
                    "growth %.1f MB = %.2f copies of the request; session %s\n",
                    wav.size() / 1048576.0, body.size() / 1048576.0, before / 1024.0, after / 1024.0,
                    (after - before) / 1024.0, (after - before) * 1024.0 / double(body.size()), status.c_str());
    }
    // Runs last, with one fresh service per route, after the shared service has stopped.
    benchLargestRequests(dir, env);
    // The upstream is stopped only after every service that calls it has gone; the temporary
    // folder and its logs are then removed.
    upstream.stop();
    upstreamThread.join();
    std::filesystem::remove_all(dir);
    return 0;
}
