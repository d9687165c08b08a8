/*
 * Starts, stops and cancels microphone recordings through a recorder plugin and a permission
 * plugin. start() makes sure permission is granted, starts the plugin on a fresh temporary path,
 * and only then stores that path and the start time. stop() stops the plugin, works out which file
 * holds the audio, reads and deletes it off the event loop, and returns the bytes with a mime type
 * and a clamped duration. m_startUs and m_path together form the idle state: stop() clears both
 * whether it succeeds or fails, and cancel() always clears both. dispose() cancels before it
 * disposes the plugin.
 */
#include "services/audio_recorder_service.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/off_thread.h"
#include "services/audio_file_io.h"

#include <algorithm>
#include <chrono>

namespace {

qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Each null argument falls back to the platform default. The default clock is the steady clock in
// microseconds, so changes to the wall clock do not affect measured durations.
AudioRecorderService::AudioRecorderService(std::unique_ptr<AudioRecorderPlugin> recorder,
                                           std::unique_ptr<MicrophonePermissionPlugin> permission, Clock clock)
    : m_recorder(recorder ? std::move(recorder) : createPlatformAudioRecorder()),
      m_permission(permission ? std::move(permission) : createPlatformMicrophonePermission()),
      m_clock(clock ? std::move(clock) : Clock(steadyMicros)) {}

AudioRecorderService::~AudioRecorderService() = default;

RecordConfig AudioRecorderService::recordConfig() {
    RecordConfig c;
    c.encoder = AudioEncoder::aacLc;
    c.bitRate = 128000;
    c.sampleRate = 16000;
    c.numChannels = 1;
    c.autoGain = false;
    c.echoCancel = false;
    c.noiseSuppress = false;
    c.device.clear(); // the system default
    c.audioInterruption = AudioInterruptionMode::pause;
    return c;
}

// Asks the user only when the status is neither granted nor limited, so an already granted
// permission never shows a prompt.
QCoro::Task<PermissionStatus> AudioRecorderService::requestMicrophonePermission() {
    const PermissionStatus current = co_await m_permission->status();
    if (current == PermissionStatus::granted || current == PermissionStatus::limited)
        co_return current;
    co_return co_await m_permission->request();
}

QCoro::Task<> AudioRecorderService::start() {
    const PermissionStatus status = co_await requestMicrophonePermission();
    // Limited counts as granted. The exception's second argument is true only for
    // permanentlyDenied.
    if (status != PermissionStatus::granted && status != PermissionStatus::limited) {
        if (status == PermissionStatus::permanentlyDenied)
            throw AudioPermissionException(QStringLiteral("麦克风权限被永久拒绝，请到系统设置中开启后重试。"), true);
        throw AudioPermissionException(QStringLiteral("需要麦克风权限才能口述。请允许后重试。"), false);
    }
    const QString path = createTempAudioPath();
    const RecordConfig config = recordConfig();
    // If the plugin's start throws, the temporary file is deleted and the error is rethrown before
    // m_path and m_startUs are set.
    try {
        co_await m_recorder->start(config, path);
    } catch (...) {
        deleteAudioQuietly(path);
        throw;
    }
    // Remembered only once the recorder runs, so a failed start leaves the service idle.
    m_path = path;
    m_startUs = m_clock();
}

QCoro::Task<AudioCapture> AudioRecorderService::stop(std::optional<int> maxDurationMs) {
    // Copied before the plugin call, because the state is cleared on both the success path and the
    // failure path.
    const std::optional<qint64> startUs = m_startUs;
    std::optional<QString> stopped;
    try {
        stopped = co_await m_recorder->stop();
    } catch (...) {
        // Back to idle whether stop succeeds or fails.
        m_startUs.reset();
        m_path.reset();
        throw;
    }
    m_startUs.reset();
    // Converts microseconds to milliseconds: a start at 1,000,000 and a stop at 3,500,000 give
    // 2500. With no start time the value is 0, which the clamp below raises to the minimum.
    const qint64 elapsedMs = startUs ? (m_clock() - *startUs) / 1000 : 0;

    // The path returned by the plugin wins; an absent or empty one falls back to the path given at
    // start.
    QString path = stopped.value_or(QString());
    if (path.isEmpty())
        path = m_path.value_or(QString());
    m_path.reset();

    if (path.isEmpty())
        throw AudioCaptureException(QStringLiteral("录音失败：未得到音频文件。请重试。"));
    if (!audioFileExists(path))
        throw AudioCaptureException(QStringLiteral("录音文件不存在，请重试。"));

    // A long recording is tens of megabytes: read and delete it on a pool thread, not on the event loop.
    auto readAndDelete = [path] {
        QByteArray read = readAudioBytes(path);
        deleteAudioQuietly(path);
        return read;
    };
    QByteArray bytes = co_await runOffEventLoop(std::move(readAndDelete));
    if (bytes.isEmpty())
        throw AudioCaptureException(QStringLiteral("录音为空，请按住说话至少 1 秒。"));

    // Any "wav" in the path counts, folders included.
    const QString mimeType = path.endsWith(QLatin1String(".wav")) || path.contains(QLatin1String("wav"))
                                 ? QStringLiteral("audio/wav")
                                 : QStringLiteral("audio/mp4");
    const int limit = maxDurationMs.value_or(kDefaultMaxDurationMs);
    // With the default limit of 120000, 50 ms becomes 200 and 130000 becomes 120000. A limit below
    // 200 is raised to 200, so the lower bound never exceeds the upper bound.
    const qint64 duration = std::clamp<qint64>(elapsedMs, kMinDurationMs, std::max(limit, kMinDurationMs));
    co_return AudioCapture{std::move(bytes), mimeType, int(duration)};
}

QCoro::Task<> AudioRecorderService::cancel() {
    try {
        // Stops only if the plugin reports that it is recording. Errors are swallowed, and the
        // state is cleared either way.
        if (co_await m_recorder->isRecording())
            (void)co_await m_recorder->stop();
    } catch (...) {
        // Cancelling never fails; the file, if any, stays where it is.
    }
    m_startUs.reset();
    m_path.reset();
}

// Cancelling first stops any running recording before the plugin is disposed.
QCoro::Task<> AudioRecorderService::dispose() {
    co_await cancel();
    co_await m_recorder->dispose();
}
