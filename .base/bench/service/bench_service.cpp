// Runs the real mirelo-service and prints figures:
//  1. rules polish, 64 concurrent clients, a fresh connection per request (as the application does):
//     requests per second, p50 and p99 latency, failures;
//  2. what the service adds to an upstream transcription of a 2 MB capture: the median answer time through the
//     service minus the median time of the same upload sent straight to the upstream;
//  3. peak memory of a fresh service for a 29 MB recording upload, against the size of the request.
// Usage: bench_service [requests=20000] [clients=64]

#include "service/pcm_wav.h"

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
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the value at index floor(p·n), clamped to the last element: with 100 samples, p 0.5 picks
// index 50 and p 0.99 picks index 99, and an empty set gives 0. The vector is taken by value, so
// sorting leaves the caller's samples untouched.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// Standard padded base64, used to put binary audio into JSON bodies; the output is reserved at
// ceil(n/3)·4 characters, e.g. 4 input bytes give 8.
std::string base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Whole three-byte groups become four symbols; the loop stops once fewer than three bytes
    // remain.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // A tail of two bytes yields three symbols and one '=', and a tail of one byte yields two
    // symbols and '=='.
    if (i < in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The service as a child process; its log goes to a file.
struct Service {
    // Stays -1 when pipe() fails, and becomes -1 if fork fails; the destructor only signals a
    // positive pid.
    pid_t pid = -1;
    int port = 0;

    // Starts the service and blocks until it writes its first stdout line, then takes the port
    // from the text after the last colon, e.g. a line ending in ':43517' gives 43517. The listen
    // address asks for port 0, so this line is how the port is learnt; 0 is left when the pipe
    // cannot be made, the child writes nothing, or the line has no colon.
    Service(const std::string& dataDir, const std::vector<std::string>& env) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // In the child, stdout becomes the pipe's write end and stderr the log file beside the
            // data folder, so log output never mixes with the port line.
            dup2(out[1], 1);
            const std::string log = dataDir + ".log";
            FILE* f = std::fopen(log.c_str(), "w");
            if (f)
                dup2(fileno(f), 2);
            // putenv keeps the pointer it is given, so each entry is duplicated rather than
            // pointing into the caller's vector.
            for (const auto& e : env)
                putenv(strdup(e.c_str()));
            execl(MIRELO_SERVICE_BIN, "mirelo-service", "--listen", "127.0.0.1:0", "--env", "/dev/null", "--data-dir",
                  dataDir.c_str(), nullptr);
            // Reached only when execl fails; _exit skips the forked copy's atexit handlers and
            // stdio flushing.
            _exit(127);
        }
        // The parent closes its copy of the write end so that read() sees end-of-file if the child
        // exits without writing a newline.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    // SIGTERM then waitpid, so the process has exited before the object is gone.
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Peak resident set size in kB from the VmHWM line of /proc/<pid>/status; 0 when the file
    // cannot be read or has no such line.
    long peakRssKb() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        long value = 0;
        while (f >> key) {
            if (key == "VmHWM:") {
                f >> value;
                return value;
            }
            // Skips the rest of a non-matching line, up to 4096 characters, so the next read
            // starts at the next key.
            f.ignore(1 << 12, '\n');
        }
        return 0;
    }
};

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns the bytes of an AAC capture made by ffmpeg from pink noise, or an empty string when
// ffmpeg fails; the 222 s length matches the duration_ms of 222000 sent to the service.
std::string makeCapture(const std::string& dir) {
    // AAC-LC at 16 kHz mono at the encoder's top rate; noise keeps the rate up, so 2 MB is under four minutes.
    const std::string path = dir + "/capture.m4a";
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i anoisesrc=d=222:c=pink:r=16000:a=0.3 "
                            "-ac 1 -ar 16000 -c:a aac -b:a 96k -y " + path;
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readFile(path);
}

// Builds little-endian 16-bit samples in [-1000, 999] from a fixed seed, so every run uploads the
// same audio; an odd byte count leaves out the last sample's high byte.
std::string makeWav(size_t bytes) {
    std::string data(bytes, '\0');
    std::mt19937 rng(7);
    for (size_t i = 0; i < bytes; i += 2) {
        const auto v = static_cast<int16_t>(int(rng() % 2000) - 1000);
        data[i] = char(v & 0xff);
        if (i + 1 < bytes)
            data[i + 1] = char((v >> 8) & 0xff);
    }
    return pcm16MonoWav(data);
}

// Sends `total` polish requests from `clients` threads, each request on a new connection without
// keep-alive, and prints throughput, p50 and p99 latency, and failures grouped by kind.
void benchPolish(int port, int total, int clients) {
    const std::string body =
        json{{"text", "嗯，那个，我们明天下午三点，不对，是四点在3楼开会，然后然后讨论一下Q4的OKR"}, {"mode", "dictation"}}
            .dump();
    std::mutex errorsMutex;
    std::map<std::string, int> errors;
    auto once = [&]() {
        httplib::Client client("127.0.0.1", port); // a new connection for every request
        client.set_keep_alive(false);
        const auto res = client.Post("/v1/polish", body, "application/json; charset=utf-8");
        if (res && res->status == 200)
            return true;
        std::lock_guard lock(errorsMutex);
        // Failures are grouped by HTTP status or by the client's error name; warm-up failures land
        // in this map too, though not in the failure count.
        ++errors[res ? "HTTP " + std::to_string(res->status) : httplib::to_string(res.error())];
        return false;
    };
    // 200 untimed warm-up requests run before the clock starts.
    for (int i = 0; i < 200; ++i)
        once();
    // Each thread has its own latency vector, so recording needs no lock; the vectors are merged
    // after the join.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Shared ticket counter: each fetch_add claims one request, so exactly `total` are
            // sent however the work splits among the threads.
            while (next.fetch_add(1) < total) {
                const auto t = Clock::now();
                if (!once())
                    ++failures;
                // Failed requests are timed too, so they count in p50 and p99.
                latencies[size_t(c)].push_back(msSince(t));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Throughput divides all requests, failed ones included, by the wall time of the whole
    // parallel phase.
    const double seconds = msSince(start) / 1000.0;
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::printf("rules polish, %d clients, fresh connections: %d requests in %.2f s = %.0f req/s; p50 %.2f ms, "
                "p99 %.2f ms; failed %d\n",
                clients, total, seconds, total / seconds, percentile(all, 0.5), percentile(all, 0.99), failures.load());
    for (const auto& [kind, n] : errors)
        std::printf("  failure %s: %d\n", kind.c_str(), n);
}

// Over 25 rounds, sends the same capture straight to the fake upstream as multipart and through
// the service as base64 JSON, keeping only 200 answers. It then prints the difference of the two
// medians and the Server-Timing header of the last successful service call.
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
                timing = res->get_header_value("Server-Timing");
            }
        }
    }
    // The medians use index floor(n/2); the difference can be negative when the direct path
    // happens to be slower.
    const double d = percentile(direct, 0.5), s = percentile(through, 0.5);
    std::printf("transcription of a %.2f MB capture: straight to the upstream %.2f ms, through the service %.2f ms "
                "(median of %zu); the service adds %.2f ms\n",
                capture.size() / 1e6, d, s, through.size(), s - d);
    std::printf("  inside the service (last call): %s\n", timing.c_str());
}

} // namespace

// Sets up a local fake upstream and runs the polish and overhead benchmarks against one service.
// It then runs the memory test against a second, fresh service and finally removes the temporary
// folder.
int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    char tmpl[] = "/tmp/bench-service-XXXXXX";
    // The data folders, the logs beside them and the capture all live under this folder, which is
    // deleted at the end.
    const std::string dir = mkdtemp(tmpl);

    // A scripted upstream that answers at once.
    httplib::Server upstream;
    upstream.Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"测试转写"})", "application/json");
    });
    // bind_to_any_port picks a free port; listening runs on its own thread, and the loop below
    // waits until it is running before the service is pointed at it.
    const int upstreamPort = upstream.bind_to_any_port("127.0.0.1");
    std::thread upstreamThread([&] { upstream.listen_after_bind(); });
    while (!upstream.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Passed into the service's environment; the base URL carries the fake upstream's port.
    const std::vector<std::string> env{"MIRELO_ASR=openai",
                                       "MIRELO_ASR_BASE_URL=http://127.0.0.1:" + std::to_string(upstreamPort) + "/v1",
                                       "MIRELO_ASR_API_KEY=sk-bench"};
    {
        // The block scope ends this service with SIGTERM and a wait before the memory test starts
        // a second one.
        Service service(dir + "/data", env);
        if (service.port <= 0) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        benchPolish(service.port, total, clients);
        const std::string capture = makeCapture(dir);
        if (capture.empty())
            std::fprintf(stderr, "ffmpeg could not make the capture\n");
        else
            benchUpstreamOverhead(service.port, upstreamPort, capture);
    }
    {
        // A new service, so its VmHWM reflects only start-up before the upload and this one
        // request after it.
        Service fresh(dir + "/data-memory", env);
        const long before = fresh.peakRssKb();
        // 29 MiB of samples; base64 makes the JSON body about 4/3 of the WAV, roughly 40.5 MB.
        const std::string wav = makeWav(29u << 20);
        const std::string body = json{{"audio_base64", base64(wav)}, {"mime_type", "audio/wav"}, {"language", "zh-CN"},
                                      {"source", "imported_file"}, {"want_summary", true}}
                                     .dump();
        httplib::Client client("127.0.0.1", fresh.port);
        client.set_read_timeout(120, 0);
        const auto res = client.Post("/v1/recording/process", body, "application/json; charset=utf-8");
        std::string status = res ? std::to_string(res->status) : "no answer";
        // A 202 answer carries a session id, which is polled every 50 ms, at most 600 times (about
        // 30 s), until a final status; otherwise `status` keeps the HTTP code or "no answer".
        if (res && res->status == 202) {
            const std::string id = json::parse(res->body).value("id", "");
            for (int i = 0; i < 600; ++i) {
                const auto s = client.Get(("/v1/recording/sessions/" + id).c_str());
                status = s ? json::parse(s->body).value("status", "") : "poll failed";
                if (status == "ready" || status == "partial_ready" || status == "failed")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        const long after = fresh.peakRssKb();
        // Growth in copies of the request is the kB difference times 1024 over the body's bytes,
        // e.g. 81,920 kB of growth on a 41,943,040-byte body gives 2.00.
        std::printf("recording upload of %.1f MB audio (%.1f MB request): peak RSS %.1f MB before, %.1f MB after, "
                    "growth %.1f MB = %.2f copies of the request; session %s\n",
                    wav.size() / 1048576.0, body.size() / 1048576.0, before / 1024.0, after / 1024.0,
                    (after - before) / 1024.0, (after - before) * 1024.0 / double(body.size()), status.c_str());
    }
    // The upstream is stopped and its thread joined before the folder is removed.
    upstream.stop();
    upstreamThread.join();
    std::filesystem::remove_all(dir);
    return 0;
}
