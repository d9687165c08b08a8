#pragma once

#include "core/asr_model.h"
#include "core/config.h"
#include "engines/engines.h"
#include "engines/sherpa_onnx_api.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The sherpa-onnx C library, opened at run time from a file. Opening checks its version against the one our
// declarations were written for: the structs handed to it are laid out for that version alone.
class SherpaOnnxLibrary {
public:
    // Throws std::runtime_error with a worded message: file missing or not loadable, another version, an entry
    // point missing.
    static std::shared_ptr<const SherpaOnnxLibrary> open(const std::filesystem::path& file);
    // Where the service looks when no file is configured: beside the executable, then ../lib/mirelo-service.
    static std::vector<std::filesystem::path> defaultLocations();

    std::string version() const { return m_version; }
    const std::filesystem::path& file() const { return m_file; }

    SherpaOnnxCreateOfflineRecognizerFn createRecognizer = nullptr;
    SherpaOnnxDestroyOfflineRecognizerFn destroyRecognizer = nullptr;
    SherpaOnnxCreateOfflineStreamFn createStream = nullptr;
    SherpaOnnxDestroyOfflineStreamFn destroyStream = nullptr;
    SherpaOnnxAcceptWaveformOfflineFn acceptWaveform = nullptr;
    SherpaOnnxDecodeOfflineStreamFn decodeStream = nullptr;
    SherpaOnnxGetOfflineStreamResultFn getResult = nullptr;
    SherpaOnnxDestroyOfflineRecognizerResultFn destroyResult = nullptr;

private:
    std::filesystem::path m_file;
    std::string m_version;
};

// One loaded model, shared by every recognition: the library's recogniser may decode several streams at once.
class LocalRecognizer {
public:
    struct Options {
        int threadsPerRecognition = 1; // ONNX Runtime threads inside one decode
        bool debug = false;            // the library prints its configuration and the model's metadata to stderr
        bool probe = true;             // load once in a child process first (see below)
    };
    // Loads the model. With `probe`, a child process loads it and decodes a second of silence first: the library
    // ends the process on some damaged or unexpected models instead of reporting them, and a child that dies
    // then costs nothing but a worded refusal. Throws LocalModelError.
    LocalRecognizer(std::shared_ptr<const SherpaOnnxLibrary> library, const LocalModelFiles& files, Options options);
    ~LocalRecognizer();
    LocalRecognizer(const LocalRecognizer&) = delete;
    LocalRecognizer& operator=(const LocalRecognizer&) = delete;

    // Text of 16 kHz mono samples; safe to call from several threads at once.
    std::string recognize(const float* samples, size_t n) const;

    // The configuration handed to the library (the strings it points to live as long as this object).
    const SherpaOnnxOfflineRecognizerConfig& config() const { return m_config; }

private:
    void probeInChild() const;

    std::shared_ptr<const SherpaOnnxLibrary> m_library;
    LocalModelFiles m_files;
    std::string m_modelPath, m_tokensPath;
    SherpaOnnxOfflineRecognizerConfig m_config{};
    const SherpaOnnxOfflineRecognizer* m_recognizer = nullptr;
};

// The service's own executable, which runs each trial load as `mirelo-service --trial-load …` (runTrialLoad), on
// Linux and Windows alike. When none is set (a program that links the engine itself, like the benchmarks), the
// trial load runs in the calling process.
void setTrialLoadProgram(const std::filesystem::path& program);

// `mirelo-service --trial-load LIBRARY MODEL TOKENS THREADS DEBUG`: loads the model as the service would and
// decodes a second of silence. Exit status 0 when that works; the library's complaint, if any, is on stderr.
int runTrialLoad(const std::vector<std::string>& args);

// A fixed number of threads that run recognitions, with a bounded queue in front: a request that finds the queue
// full is refused at once (503, "busy") rather than held while its client gives up.
class RecognitionPool {
public:
    RecognitionPool(int threads, int queueLimit);
    ~RecognitionPool();
    RecognitionPool(const RecognitionPool&) = delete;
    RecognitionPool& operator=(const RecognitionPool&) = delete;

    using Job = std::function<void(const std::atomic<bool>& cancelled)>;
    // Runs `job` on a pool thread and waits at most `timeoutMs` for it. Throws ApiError 503 when the queue is full
    // (unless `mayWait`: background work queues beyond the limit), ApiError 504 when the time is up (the job is
    // told through its flag and stops at its next piece), and whatever the job threw.
    void run(Job job, int timeoutMs, bool mayWait);

    int threads() const { return int(m_threads.size()); }
    int queueLimit() const { return m_queueLimit; }
    int running() const { return m_running.load(); }
    int queued() const;

private:
    struct Task;
    void work();

    int m_queueLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Task>> m_queue;
    bool m_stopping = false;
    std::atomic<int> m_running{0};
    std::vector<std::thread> m_threads;
};

// Where the time of one transcription went, for the bench: our own steps and the library's recognition.
struct LocalAsrTimings {
    double decodeMs = 0;    // FFmpeg decoding and resampling to 16 kHz mono
    double splitMs = 0;     // finding the pauses to cut at
    double recognizeMs = 0; // inside the library
    double joinMs = 0;      // joining the pieces' texts
    int pieces = 0;
    int64_t samples = 0;
};

// MIRELO_ASR=local: sherpa-onnx with a SenseVoice model from MIRELO_ASR_MODEL_DIR. A library or model that cannot
// be used leaves the engine unavailable with the reason, which /health shows and transcriptions answer with.
class LocalAsr final : public AsrEngine {
public:
    explicit LocalAsr(const Config& config) : LocalAsr(config, config.asrModelDir) {}
    // With the model of another folder than the configured one (a model the application installed later).
    LocalAsr(const Config& config, const std::filesystem::path& modelDir);
    ~LocalAsr() override;

    std::string name() const override { return "local"; }
    std::string model() const override;
    std::string baseUrl() const override { return "—"; }
    bool configured() const override { return m_recognizer != nullptr; }
    std::string unavailableReason() const override { return m_reason; }
    std::string unavailableDetail() const override;
    std::string transcribe(const std::filesystem::path& audio, const AudioInfo& info, const std::string& language,
                           int timeoutMs) const override;
    std::string poolState() const override;

    // The same, also telling where the time went.
    std::string transcribeTimed(const std::filesystem::path& audio, int timeoutMs, bool background,
                                LocalAsrTimings* timings) const;
    const LocalRecognizer* recognizer() const { return m_recognizer.get(); }

private:
    const Config& m_config;
    std::string m_reason;
    std::string m_modelLabel;
    std::shared_ptr<const SherpaOnnxLibrary> m_library;
    std::unique_ptr<LocalRecognizer> m_recognizer;
    std::unique_ptr<RecognitionPool> m_pool;
};
