// Figures for the local speech engine (sherpa-onnx with the small tone model the tests make; see
// tests/service/asr/make_sense_voice_model.py):
//  1. our own time per recording (FFmpeg decoding and resampling, finding pauses, joining texts) as a share of the
//     library's recognition time, for a 5 s and a 60 s recording (AAC in MP4, as the recorder writes), in process;
//  2. memory of the service with the model loaded (resident set after start and after recognitions), against the
//     same service with no speech engine;
//  3. throughput of the real service with 1 and 2 recognitions at once (5 s recordings), and /health latency
//     measured meanwhile.
// Usage: bench_local_asr [seconds per throughput run=10]

#include "engines/engine_local.h"
#include "service/pcm_wav.h"
#include "service_child.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {


// A recording of `seconds` of tone "speech" (0.4 s tones, 0.25 s pauses) as AAC in MP4; returns its path.
std::string makeRecording(const std::string& dir, const std::vector<double>& tones, int seconds) {
    // Builds 16 kHz mono 16-bit PCM by cycles of a 0.4 s tone (6,400 samples) and 0.25 s of
    // silence (4,000 samples), 0.65 s a cycle, taking the tones in turn from the table; an empty
    // string is returned when ffmpeg fails.
    const int rate = 16000;
    std::string pcm;
    size_t k = 0;
    // Each sample is scaled to a signed 16-bit value and appended low byte first; tones use
    // amplitude 0.3, so peaks reach about ±9,830.
    auto push = [&pcm](double v) {
        const auto s = int16_t(std::lround(v * 32767));
        pcm += char(s & 0xff);
        pcm += char((s >> 8) & 0xff);
    };
    // Whole cycles are added until the length is reached: 5 s needs 80,000 samples, and eight
    // cycles give 83,200.
    while (pcm.size() / 2 < size_t(seconds * rate)) {
        const double f = tones[k++ % tones.size()];
        for (int i = 0; i < int(0.4 * rate); ++i)
            push(0.3 * std::sin(2 * M_PI * f * i / rate));
        for (int i = 0; i < int(0.25 * rate); ++i)
            push(0);
    }
    // Cuts back to exactly `seconds` of audio, so a recording may end inside a tone or a pause (5
    // s ends 800 samples into the eighth pause).
    pcm.resize(size_t(seconds * rate) * 2);
    const std::string wav = dir + "/rec-" + std::to_string(seconds) + ".wav";
    const std::string m4a = dir + "/rec-" + std::to_string(seconds) + ".m4a";
    // The WAV that pcm16MonoWav makes from the samples is only ffmpeg's input; the AAC/MP4 copy is
    // the one benchmarked.
    std::ofstream(wav, std::ios::binary) << pcm16MonoWav(pcm);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -i " + wav + " -c:a aac -b:a 64k -y " + m4a;
    return std::system(cmd.c_str()) == 0 ? m4a : std::string();
}


// Runs the engine in this process with one thread, so the split between our stages and the
// library's recognition comes from LocalAsrTimings rather than from HTTP.
void benchShares(const std::string& dir, const std::string& modelDir, const std::vector<double>& tones) {
    Config config;
    config.asr = "local";
    config.asrModelDir = modelDir;
    config.asrLibrary = MIRELO_SHERPA_ONNX_LIB;
    config.asrThreads = 1;
    LocalAsr engine(config);
    if (!engine.configured()) {
        std::fprintf(stderr, "engine unavailable: %s\n", engine.unavailableReason().c_str());
        return;
    }
    for (const int seconds : {5, 60}) {
        const std::string file = makeRecording(dir, tones, seconds);
        // Fewer runs for the long recording keep both sizes to a similar total time.
        const int runs = seconds == 5 ? 40 : 8;
        std::vector<double> ours, library, decode, split, join;
        LocalAsrTimings t;
        // The first call's timings are discarded, so start-up costs stay out of the medians.
        engine.transcribeTimed(file, 600000, false, &t); // warm-up
        for (int i = 0; i < runs; ++i) {
            engine.transcribeTimed(file, 600000, false, &t);
            decode.push_back(t.decodeMs);
            split.push_back(t.splitMs);
            join.push_back(t.joinMs);
            // Our share is summed per run before the median is taken, so it need not equal the sum
            // of the three stage medians.
            ours.push_back(t.decodeMs + t.splitMs + t.joinMs);
            library.push_back(t.recognizeMs);
        }
        // Real-time factor below is (ours + library) over the audio length: 2 ms plus 48 ms on a 5
        // s recording gives 50 / 5000 = 0.01.
        const double o = percentile(ours, 0.5), l = percentile(library, 0.5);
        std::printf("%2d s recording (AAC/MP4, %d pieces), median of %d: ours %.2f ms (decode+resample %.2f, split "
                    "%.3f, join %.3f), library %.2f ms; ours = %.1f%% of the library's time; real-time factor of the "
                    "whole %.4f\n",
                    seconds, t.pieces, runs, o, percentile(decode, 0.5), percentile(split, 0.5),
                    percentile(join, 0.5), l, 100.0 * o / l, (o + l) / (seconds * 1000.0));
    }
}

void benchService(const std::string& dir, const std::string& modelDir, const std::vector<double>& tones,
                  int runSeconds) {
    {
        // The engine-free service lives only in this block, so its Service object is gone before
        // the one with the model is made; RSS is read 300 ms after it starts.
        Service plain(dir + "/data-mock", {"MIRELO_ASR=mock", "MIRELO_LOG_REQUESTS=0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("service with no speech engine: RSS %.1f MB\n", plain.statusKb("VmRSS:") / 1024.0);
    }
    Service service(dir + "/data-local", {"MIRELO_ASR=local", "MIRELO_ASR_MODEL_DIR=" + modelDir,
                                          "MIRELO_ASR_THREADS=2", "MIRELO_LOG_REQUESTS=0"});
    if (service.port <= 0) {
        std::fprintf(stderr, "service did not start\n");
        return;
    }
    std::printf("service with the model loaded: RSS %.1f MB after start\n", service.statusKb("VmRSS:") / 1024.0);
    // One 5 s recording is encoded once; every request posts the same JSON body.
    const std::string audio = readFile(makeRecording(dir, tones, 5));
    const std::string body =
        json{{"language", "zh-CN"}, {"mime_type", "audio/mp4"}, {"duration_ms", 5000}, {"audio_base64", base64(audio)}}
            .dump();
    for (const int clients : {1, 2}) {
        std::atomic<bool> stop{false};
        std::atomic<int> done{0}, failed{0};
        std::vector<double> health;
        // A fresh client each 20 ms measures /health on a new connection; only this thread writes
        // `health`, which is read after the join.
        std::thread prober([&] {
            while (!stop) {
                httplib::Client c("127.0.0.1", service.port);
                const auto t = Clock::now();
                const auto r = c.Get("/health");
                if (r && r->status == 200)
                    health.push_back(msSince(t));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::thread> workers;
        const auto start = Clock::now();
        for (int c = 0; c < clients; ++c)
            workers.emplace_back([&] {
                // A request already sent at the deadline still completes, so the rate divides by
                // the time measured after every worker has joined.
                while (msSince(start) < runSeconds * 1000.0) {
                    httplib::Client client("127.0.0.1", service.port);
                    client.set_read_timeout(60, 0);
                    const auto r = client.Post("/v1/dictation/transcribe", body, "application/json");
                    (r && r->status == 200 ? done : failed)++;
                }
            });
        for (auto& w : workers)
            w.join();
        const double seconds = msSince(start) / 1000.0;
        stop = true;
        prober.join();
        // Audio throughput counts 5 s per successful request: 20 done in 10.4 s gives 1.9
        // recordings/s and 9.6 s of audio per second.
        std::printf("%d recognition(s) at once, 5 s recordings: %.1f recordings/s = %.1f s of audio per second; "
                    "failed %d; /health meanwhile p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes)\n",
                    clients, done / seconds, done * 5.0 / seconds, failed.load(), percentile(health, 0.5),
                    percentile(health, 0.99), percentile(health, 1.0), health.size());
    }
    // VmHWM is the high-water mark of the resident set over the whole life of the service,
    // recognitions included.
    std::printf("service with the model loaded: RSS %.1f MB after the runs, peak %.1f MB\n",
                service.statusKb("VmRSS:") / 1024.0, service.statusKb("VmHWM:") / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    char tmpl[] = "/tmp/bench-local-asr-XXXXXX";
    // mkdtemp replaces the X's in place, giving a new directory for this run.
    const std::string dir = mkdtemp(tmpl);
    const std::string modelDir = dir + "/model";
    std::filesystem::create_directories(modelDir);
    // The script writes the model into modelDir and the tone frequencies the model knows to
    // tones.json, which makeRecording cycles through.
    const std::string make = std::string("/usr/bin/python3 ") + MIRELO_MODEL_SCRIPT + " " + modelDir + " --tones " +
                             dir + "/tones.json";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the model (python3-onnx, python3-numpy)\n");
        return 1;
    }
    std::vector<double> tones;
    // tones.json is read as a JSON array of numbers, in order.
    const json table = json::parse(readFile(dir + "/tones.json"));
    for (auto it = table.begin(); it != table.end(); ++it)
        tones.push_back(it->get<double>());
    // The in-process figures come first, then the service figures; the temporary directory is
    // removed only when both return.
    benchShares(dir, modelDir, tones);
    benchService(dir, modelDir, tones, runSeconds);
    std::filesystem::remove_all(dir);
    return 0;
}
