/*
 * Loads the sherpa-onnx C library at run time, builds one shared SenseVoice recogniser from a
 * model folder, and runs transcriptions on a fixed pool of threads. LocalAsr ties the parts
 * together: it opens the library, finds the model, and constructs a LocalRecognizer. With default
 * options, that recogniser first proves the model in a child process running runTrialLoad.
 * LocalAsr then starts a RecognitionPool. transcribeTimed queues a job that decodes the audio to
 * samples, cuts it into pieces at quiet points, recognises each piece that is not silent and joins
 * the texts. The job writes into a shared_ptr, so a time-out may leave it running until it sees
 * its cancelled flag.
 */
#include "engines/engine_local.h"

#include "core/api_error.h"
#include "media/audio_decode.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kLibraryName = "sherpa-onnx-c-api.dll";
#else
constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";
#endif

// Resolves one entry point and casts it to the function-pointer type Fn. A missing name throws,
// naming the function and the file, so open fails as a whole instead of leaving a null pointer
// behind.
template <typename Fn>
Fn symbol(void* handle, const char* name, const fs::path& file) {
    void* p = librarySymbol(handle, name);
    if (!p)
        throw std::runtime_error(std::string("语音识别库缺少函数 ") + name + "：" + file.string());
    return reinterpret_cast<Fn>(p);
}

// Strips spaces, tabs, CR and LF from both ends. An empty or all-blank text gives "" because b is
// npos. Example: "  hi\n" gives b=2 and e=3, so substr(2, 2) is "hi".
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The last non-empty line of what a child wrote, for the log and the refusal.
[[maybe_unused]] std::string lastLine(const std::string& text) {
    // Trimming first keeps a trailing newline from making the last line empty. The part after the
    // last '\n' is then capped at 300 bytes.
    std::string t = trimmed(text);
    const size_t nl = t.find_last_of('\n');
    return safeSnippet(nl == std::string::npos ? t : t.substr(nl + 1), 300);
}

// Fractional milliseconds on the steady clock, added up into LocalAsrTimings.
double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

std::vector<fs::path> SherpaOnnxLibrary::defaultLocations() {
    // Without a known executable directory, only the bare file name is returned and openLibrary
    // resolves it.
    const fs::path dir = executableDir();
    if (dir.empty())
        return {kLibraryName};
#ifdef _WIN32
    // The installer puts the DLLs beside mirelo-service.exe.
    return {dir / kLibraryName};
#else
    // Order matters, because LocalAsr takes the first candidate that exists. Example: dir
    // /opt/m/bin gives /opt/m/bin/<lib>, then /opt/m/lib/mirelo-service/<lib>.
    return {dir / kLibraryName, dir.parent_path() / "lib/mirelo-service" / kLibraryName};
#endif
}

std::shared_ptr<const SherpaOnnxLibrary> SherpaOnnxLibrary::open(const fs::path& file) {
    std::error_code ec;
    // The error_code overload does not throw, and an error counts as "not a regular file".
    if (!fs::is_regular_file(file, ec))
        throw std::runtime_error("找不到语音识别库 " + file.string() +
                                 "（sherpa-onnx " MIRELO_SHERPA_ONNX_API_VERSION "，由 scripts/install-deps.sh 下载，"
                                 "构建时放在 mirelo-service 旁边）");
    // Never closed: ONNX Runtime keeps threads and process-wide state for the life of the process.
    std::string why;
    void* handle = openLibrary(file, why);
    if (!handle)
        throw std::runtime_error("无法加载语音识别库 " + file.string() + "：" + (why.empty() ? "未知原因" : why));
    auto lib = std::make_shared<SherpaOnnxLibrary>();
    lib->m_file = file;
    // The version is checked before any other symbol is resolved, so the configuration structs are
    // never handed to a mismatched library. A null version string becomes "" and fails the
    // comparison.
    const auto version = symbol<SherpaOnnxGetVersionStrFn>(handle, "SherpaOnnxGetVersionStr", file);
    const char* v = version();
    lib->m_version = v ? v : "";
    if (lib->m_version != MIRELO_SHERPA_ONNX_API_VERSION)
        throw std::runtime_error("语音识别库版本不符：" + file.string() + " 是 sherpa-onnx " + lib->m_version +
                                 "，本服务按 " MIRELO_SHERPA_ONNX_API_VERSION " 的接口构建（版本不同，传给它的结构会被读错），"
                                 "请用 scripts/install-deps.sh 下载的那一版");
    lib->createRecognizer =
        symbol<SherpaOnnxCreateOfflineRecognizerFn>(handle, "SherpaOnnxCreateOfflineRecognizer", file);
    lib->destroyRecognizer =
        symbol<SherpaOnnxDestroyOfflineRecognizerFn>(handle, "SherpaOnnxDestroyOfflineRecognizer", file);
    lib->createStream = symbol<SherpaOnnxCreateOfflineStreamFn>(handle, "SherpaOnnxCreateOfflineStream", file);
    lib->destroyStream = symbol<SherpaOnnxDestroyOfflineStreamFn>(handle, "SherpaOnnxDestroyOfflineStream", file);
    lib->acceptWaveform = symbol<SherpaOnnxAcceptWaveformOfflineFn>(handle, "SherpaOnnxAcceptWaveformOffline", file);
    lib->decodeStream = symbol<SherpaOnnxDecodeOfflineStreamFn>(handle, "SherpaOnnxDecodeOfflineStream", file);
    lib->getResult = symbol<SherpaOnnxGetOfflineStreamResultFn>(handle, "SherpaOnnxGetOfflineStreamResult", file);
    lib->destroyResult =
        symbol<SherpaOnnxDestroyOfflineRecognizerResultFn>(handle, "SherpaOnnxDestroyOfflineRecognizerResult", file);
    // Returned as shared_ptr to const: LocalAsr and every LocalRecognizer share the same function
    // table.
    return lib;
}

// ---------------------------------------------------------------------------------------------------------------

LocalRecognizer::LocalRecognizer(std::shared_ptr<const SherpaOnnxLibrary> library, const LocalModelFiles& files,
                                 Options options)
    : m_library(std::move(library)), m_files(files), m_modelPath(files.model.string()),
      m_tokensPath(files.tokens.string()) {
    // Zero is "not set" for every member of the library's config; only what this engine needs is filled in.
    std::memset(&m_config, 0, sizeof m_config);
    // The rate matches the samples recognize() and decodesSilence() pass to acceptWaveform.
    m_config.feat_config.sample_rate = kPcmRate;
    m_config.feat_config.feature_dim = 80;
    // The config keeps c_str() pointers into m_tokensPath and m_modelPath. Those members are set
    // in the initializer list before this body runs, and must not change while m_config is in use.
    m_config.model_config.tokens = m_tokensPath.c_str();
    m_config.model_config.num_threads = options.threadsPerRecognition;
    m_config.model_config.debug = options.debug ? 1 : 0;
    m_config.model_config.provider = "cpu";
    m_config.model_config.sense_voice.model = m_modelPath.c_str();
    // The language is detected per recording; inverse text normalisation gives punctuation and written numbers.
    m_config.model_config.sense_voice.language = "auto";
    m_config.model_config.sense_voice.use_itn = 1;
    // The remaining values are set explicitly, so none of them stays at the zero from memset.
    m_config.decoding_method = "greedy_search";
    m_config.max_active_paths = 4;
    m_config.lm_config.scale = 1.0f;
    m_config.hotwords_score = 1.5f;

    // The probe runs before the recogniser is created in this process, so a model that brings the
    // library down does so in the child first.
    if (options.probe)
        probeInChild();
    // When this throws, the destructor does not run, and nothing needs freeing because
    // m_recognizer stays null.
    m_recognizer = m_library->createRecognizer(&m_config);
    if (!m_recognizer)
        throw LocalModelError("语音识别库不接受这个模型（配置检查未通过）：" + m_modelPath);
}

LocalRecognizer::~LocalRecognizer() {
    if (m_recognizer)
        m_library->destroyRecognizer(m_recognizer);
}

// Creates a recogniser from `config`, decodes a second of silence and destroys both: what the trial load asks of
// the library. False when the library refuses the configuration or gives no result.
bool decodesSilence(const SherpaOnnxLibrary& library, const SherpaOnnxOfflineRecognizerConfig& config) {
    // Feeds one second of zeros (kPcmRate samples). A non-null result with non-null text counts as
    // success, even when the text is empty.
    const auto* r = library.createRecognizer(&config);
    if (!r)
        return false;
    std::vector<float> silence(kPcmRate, 0.0f);
    const auto* s = library.createStream(r);
    bool ok = false;
    if (s) {
        library.acceptWaveform(s, kPcmRate, silence.data(), int32_t(silence.size()));
        library.decodeStream(r, s);
        const auto* result = library.getResult(s);
        ok = result && result->text;
        // Releases happen in reverse order of creation: result, then stream, then recogniser.
        if (result)
            library.destroyResult(result);
        library.destroyStream(s);
    }
    library.destroyRecognizer(r);
    return ok;
}

namespace {
// A function-local static holding the program path. Empty means the trial load runs in the calling
// process.
std::filesystem::path& trialLoadProgramSlot() {
    static std::filesystem::path program;
    return program;
}
} // namespace

void setTrialLoadProgram(const std::filesystem::path& program) {
    trialLoadProgramSlot() = program;
}

// Exit codes: 0 when silence decodes, 2 for wrong arguments, 3 when anything throws (the message
// goes to stderr), and 4 when there is no result. args[0] is the program itself, hence seven
// entries.
int runTrialLoad(const std::vector<std::string>& args) {
    // args: --trial-load LIBRARY MODEL TOKENS THREADS DEBUG
    if (args.size() != 7 || args[1] != "--trial-load") {
        std::fputs("usage: mirelo-service --trial-load LIBRARY MODEL TOKENS THREADS DEBUG\n", stderr);
        return 2;
    }
    try {
        const auto library = SherpaOnnxLibrary::open(pathFromUtf8(args[2]));
        LocalModelFiles files;
        files.model = pathFromUtf8(args[3]);
        files.tokens = pathFromUtf8(args[4]);
        LocalRecognizer::Options options;
        // atoi gives 0 for text that is not a number, and max turns that into 1 thread.
        options.threadsPerRecognition = std::max(1, std::atoi(args[5].c_str()));
        options.debug = args[6] == "1";
        // Without this, the child would itself start another trial-load child.
        options.probe = false;
        LocalRecognizer recognizer(library, files, options);
        // The constructor has already created one recogniser; decodesSilence creates and decodes
        // with a second one from the same config.
        return decodesSilence(*library, recognizer.config()) ? 0 : 4;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n%s\n", e.what());
        return 3;
    }
}

void LocalRecognizer::probeInChild() const {
    const std::filesystem::path program = trialLoadProgramSlot();
    if (program.empty()) {
        // No program to run it (a program that links the engine itself): the trial load runs here. A model the
        // library accepts but cannot run is still found (the silence is decoded); one that crashes the library
        // ends the process.
        if (!decodesSilence(*m_library, m_config))
            throw LocalModelError("模型试加载失败，语音识别库不接受这个模型或没有给出结果：" + m_modelPath);
        return;
    }
    // The service's own executable in its trial-load mode: a new program, never a copy of this multithreaded
    // process (a fork could inherit a lock that a recognition thread held at that moment, the allocator's or ONNX
    // Runtime's, and wait on it for ever).
    const ChildOutcome child = runChild({pathUtf8(program), "--trial-load", pathUtf8(m_library->file()),
                                         m_modelPath, m_tokensPath,
                                         std::to_string(m_config.model_config.num_threads),
                                         m_config.model_config.debug ? "1" : "0"},
                                        3 * 60 * 1000);
    if (!child.started)
        throw LocalModelError("无法试加载模型：" + child.error);
    // Success requires a child that started, did not time out, did not crash and exited with 0.
    if (!child.timedOut && !child.crashed && child.code == 0)
        return;
    const std::string how = child.timedOut ? std::string("三分钟没有完成")
                            : child.crashed ? "崩溃（" + std::to_string(child.code) + "）"
                                            : "退出（退出码 " + std::to_string(child.code) + "）";
    // The last line the child wrote is shown in the refusal and logged, but only when it is not
    // empty.
    const std::string said = lastLine(child.output);
    if (!said.empty())
        logLine("local asr: trial load of " + m_modelPath + " failed: " + said);
    throw LocalModelError("模型试加载失败，语音识别库" + how + "：" + m_modelPath +
                          (said.empty() ? std::string() : "（库的报错：" + said + "）"));
}

// Each call creates its own stream, so concurrent calls on the shared recogniser do not share
// decoding state. n is narrowed to int32_t for the library.
std::string LocalRecognizer::recognize(const float* samples, size_t n) const {
    const auto* stream = m_library->createStream(m_recognizer);
    if (!stream)
        throw ApiError(500, "本地语音识别无法开始");
    m_library->acceptWaveform(stream, kPcmRate, samples, int32_t(n));
    m_library->decodeStream(m_recognizer, stream);
    const auto* result = m_library->getResult(stream);
    // A null result or null text gives an empty transcript.
    std::string text = result && result->text ? result->text : "";
    if (result)
        m_library->destroyResult(result);
    m_library->destroyStream(stream);
    return trimmed(text);
}

// ---------------------------------------------------------------------------------------------------------------

struct RecognitionPool::Task {
    // job reads cancelled by reference. mutex, doneCv and done tell the waiting caller that the
    // task is finished, and error carries what the job threw back to run().
    Job job;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable doneCv;
    bool done = false;
    std::exception_ptr error;
};

RecognitionPool::RecognitionPool(int threads, int queueLimit) : m_queueLimit(queueLimit) {
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

// Queued tasks are marked cancelled under the lock. Workers still pop each one, skip its job and
// mark it done, which wakes its waiting caller. Running jobs finish before join returns.
RecognitionPool::~RecognitionPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (auto& task : m_queue)
            task->cancelled = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
        t.join();
}

// Counts only tasks not yet taken by a thread; running ones are in m_running.
int RecognitionPool::queued() const {
    std::lock_guard lock(m_mutex);
    return int(m_queue.size());
}

void RecognitionPool::run(Job job, int timeoutMs, bool mayWait) {
    // The task is shared by the queue and the caller, so a worker can still finish it after the
    // caller stopped waiting.
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    {
        std::lock_guard lock(m_mutex);
        // Only waiting requests count: with every thread busy, up to m_queueLimit more wait their turn.
        const int waiting = int(m_queue.size());
        // Example: queueLimit 4 with 4 tasks waiting refuses a fifth caller with 503, however many
        // are running, unless mayWait is set.
        if (!mayWait && waiting >= m_queueLimit)
            throw ApiError(503, "服务繁忙：本地语音识别正在处理 " + std::to_string(m_running.load()) + " 段录音、还有 " +
                                    std::to_string(waiting) + " 段在排队，请稍后重试");
        m_queue.push_back(task);
    }
    m_wake.notify_one();
    std::unique_lock lock(task->mutex);
    // The predicate covers spurious wake-ups and a task that finished before this wait began.
    if (!task->doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return task->done; })) {
        // A task still in the queue is skipped by its worker; a running job sees the flag between
        // pieces.
        task->cancelled = true;
        throw ApiError(504, "本地语音识别超时：" + std::to_string(timeoutMs / 1000) + " 秒内没有完成，请缩短录音后重试");
    }
    // The job's exception is rethrown on the caller's thread.
    if (task->error)
        std::rethrow_exception(task->error);
}

void RecognitionPool::work() {
    // Recognition is long CPU work: below the threads that answer /health, polishing and the admin page, so that
    // those stay quick while every core recognises.
    lowerThisThreadsPriority();
#ifndef _WIN32
    // Named for operators (top -H) and for the tests, which see an engine's end by its threads'.
    ::pthread_setname_np(::pthread_self(), "mirelo-asr");
#endif
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Exits only once the queue is empty, so every queued task is marked done before the
            // destructor's join returns.
            if (m_stopping && m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
            // Incremented under the same lock that popped the task, so queued() plus running()
            // never misses a task in between.
            ++m_running;
        }
        // A cancelled task skips its job but is still marked done below.
        if (!task->cancelled) {
            try {
                task->job(task->cancelled);
            } catch (...) {
                task->error = std::current_exception();
            }
        }
        --m_running;
        {
            // done is set under the task's mutex so the waiter's predicate sees it; notify follows
            // the unlock.
            std::lock_guard lock(task->mutex);
            task->done = true;
        }
        task->doneCv.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------------------------

LocalAsr::LocalAsr(const Config& config, const fs::path& modelDir) : m_config(config) {
    try {
        // Uses the configured file, else the first default that exists, else the first default, so
        // the error message names a real candidate.
        fs::path libraryFile = config.asrLibrary;
        if (libraryFile.empty()) {
            const auto candidates = SherpaOnnxLibrary::defaultLocations();
            libraryFile = candidates.front();
            std::error_code ec;
            for (const auto& c : candidates)
                if (fs::is_regular_file(c, ec)) {
                    libraryFile = c;
                    break;
                }
        }
        m_library = SherpaOnnxLibrary::open(libraryFile);
        const LocalModelFiles files = findLocalModel(modelDir);
        // Example: .../sense-voice-small/model.int8.onnx gives "SenseVoice ·
        // sense-voice-small/model.int8.onnx".
        m_modelLabel = "SenseVoice · " + files.model.parent_path().filename().string() + "/" +
                       files.model.filename().string();
        const int64_t t0 = steadyMs();
        // Default Options: one thread per recognition and a probe in a child first.
        m_recognizer = std::make_unique<LocalRecognizer>(m_library, files, LocalRecognizer::Options{});
        logLine("local asr: " + m_modelLabel + " loaded in " + std::to_string(steadyMs() - t0) + " ms (sherpa-onnx " +
                m_library->version() + ", " + std::to_string(config.asrThreadCount()) + " threads, queue " +
                std::to_string(config.asrQueueLimit()) + ")");
        // The pool exists only once the model has loaded, so transcribeTimed may use it whenever
        // m_recognizer is set.
        m_pool = std::make_unique<RecognitionPool>(config.asrThreadCount(), config.asrQueueLimit());
    } catch (const std::exception& e) {
        // Any failure leaves configured() false, and m_reason feeds /health and the 503 detail.
        m_recognizer.reset();
        m_reason = e.what();
        logLine("local asr unavailable: " + m_reason);
    }
}

LocalAsr::~LocalAsr() {
    // Joining the pool threads explicitly first keeps this order independent of member declaration
    // order; jobs still hold a raw pointer to the recogniser.
    m_pool.reset(); // the threads end before the model they use
}

std::string LocalAsr::model() const {
    return m_recognizer ? m_modelLabel : "不可用";
}

std::string LocalAsr::unavailableDetail() const {
    return kNotConfigured + "：本地语音识别不可用——" + m_reason +
           "。请按说明下载 SenseVoice 模型并设置 MIRELO_ASR_MODEL_DIR，然后重启服务。";
}

// Empty when the engine never started its pool; otherwise "running / threads", then "queued /
// limit".
std::string LocalAsr::poolState() const {
    if (!m_pool)
        return {};
    return std::to_string(m_pool->running()) + " / " + std::to_string(m_pool->threads()) + " 在识别，" +
           std::to_string(m_pool->queued()) + " / " + std::to_string(m_pool->queueLimit()) + " 在排队";
}

std::string LocalAsr::transcribe(const fs::path& audio, const AudioInfo&, const std::string&, int timeoutMs) const {
    // The audio info and language are not used: the model detects the language.
    return transcribeTimed(audio, timeoutMs, BackgroundAsrScope::active(), nullptr);
}

std::string LocalAsr::transcribeTimed(const fs::path& audio, int timeoutMs, bool background,
                                      LocalAsrTimings* timings) const {
    if (!m_recognizer)
        throw ApiError(503, unavailableDetail());
    // The job may outlive this call (a time-out leaves it to stop at its next piece): it owns what it writes.
    struct Outcome {
        std::string text;
        LocalAsrTimings timings;
    };
    auto outcome = std::make_shared<Outcome>();
    // Example: asrChunkSeconds 30 at 16 kHz gives 480000 samples per piece and searchSamples =
    // min(120000, 80000) = 80000. With 8 s pieces, the quarter (2 s) wins.
    const size_t maxSamples = size_t(m_config.asrChunkSeconds) * kPcmRate;
    // Pauses are looked for in the last quarter of a piece, at most 5 s: pieces stay long enough to give the model
    // context, and a recording with no pause at all is cut at the limit.
    const size_t searchSamples = std::min<size_t>(maxSamples / 4, size_t(5) * kPcmRate);
    // A raw pointer is enough because the pool's threads are joined before the recogniser is
    // destroyed.
    const LocalRecognizer* recognizer = m_recognizer.get();
    m_pool->run(
        [outcome, recognizer, audio, maxSamples, searchSamples](const std::atomic<bool>& cancelled) {
            using clock = std::chrono::steady_clock;
            LocalAsrTimings& t = outcome->timings;
            auto t0 = clock::now();
            PcmDecoder decoder(audio);
            std::vector<float> buffer;
            bool more = true;
            t.decodeMs += msSince(t0);
            // The flag is checked once per piece, so a time-out stops the job at its next piece,
            // not inside the library.
            while (!cancelled) {
                t0 = clock::now();
                // Reads again only while the decoder has not reported its end and the buffer holds
                // at most one piece.
                if (more && buffer.size() <= maxSamples)
                    more = decoder.read(buffer, maxSamples + 1);
                t.decodeMs += msSince(t0);
                // An empty buffer after reading means every sample has been consumed.
                if (buffer.empty())
                    break;
                t0 = clock::now();
                const size_t cut = quietestCut(buffer.data(), buffer.size(), maxSamples, searchSamples);
                // Silent pieces skip the library but are still counted, and their empty text is
                // joined.
                const bool silent = isSilent(buffer.data(), cut);
                t.splitMs += msSince(t0);
                std::string piece;
                if (!silent) {
                    t0 = clock::now();
                    piece = recognizer->recognize(buffer.data(), cut);
                    t.recognizeMs += msSince(t0);
                }
                t0 = clock::now();
                outcome->text = joinTranscripts(outcome->text, piece);
                t.samples += int64_t(cut);
                t.pieces += 1;
                // Only the recognised prefix is dropped; the rest starts the next piece.
                buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(cut));
                t.joinMs += msSince(t0);
            }
        },
        timeoutMs, background);
    // Timings are copied only when run() returned normally; after a 504 or a job error, nothing is
    // written.
    if (timings)
        *timings = outcome->timings;
    return outcome->text;
}
