/*
 * Records the microphone through a platform recorder plugin and shares that microphone between
 * holders by means of leases. startRecording makes a new shared Core the service's current lease.
 * It then starts the recorder in a detached task, which first waits for the previous holder's
 * releasedLatch. A lease's stop or cancel waits on the Core's startDone latch before it touches
 * the recorder, so the plugin always sees its start before its stop. m_path and m_startUs mark a
 * running recording, and a weak pointer to m_alive tells a lease that outlives the service that
 * the service is gone.
 */
#include "audio/audio_recorder_service.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/latch.h"
#include "common/off_thread.h"
#include "audio/audio_file_io.h"

#include <algorithm>
#include <chrono>

namespace {

// This is the default Clock, giving the steady clock in microseconds; only the difference between
// two readings is used.
qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QString kMicrophoneBusy = QStringLiteral("麦克风正被另一处录音使用，请先结束那次录音。");
const QString kNoAudioFile = QStringLiteral("录音失败：未得到音频文件。请重试。");

} // namespace

// The Core is shared by the lease, the service's m_lease and the detached start task, so it
// outlives whichever of them goes first. startDone opens when the start attempt ends, whether it
// succeeded or failed. releasedLatch opens once the microphone is free again.
struct RecordingLease::Core {
    AudioRecorderService* service = nullptr;
    std::weak_ptr<int> serviceAlive;
    std::shared_ptr<Latch> startDone = std::make_shared<Latch>();
    std::shared_ptr<Latch> releasedLatch = std::make_shared<Latch>();
    std::exception_ptr startError;
    bool letGo = false; // a stop or cancel was asked for
    PcmTap tap;

    // This returns null once the service's m_alive token has been destroyed, so a late call never
    // reaches a destroyed service.
    AudioRecorderService* alive() const { return serviceAlive.expired() ? nullptr : service; }
};

// cancelCore takes its own copy of the Core, so the detached cancel keeps the Core alive after
// this lease is gone.
RecordingLease::~RecordingLease() {
    if (m_core && !m_core->letGo)
        fireAndForget(cancelCore(m_core), QStringLiteral("RecordingLease cancel failed: "));
}

bool RecordingLease::holdsMicrophone() const {
    return !m_core->letGo && !m_core->releasedLatch->isOpen();
}

bool RecordingLease::released() const {
    return m_core->releasedLatch->isOpen();
}

QCoro::Task<> RecordingLease::started() {
    // The copy keeps the Core alive across the suspension even if the lease is destroyed while
    // waiting.
    const auto core = m_core;
    co_await Latch::wait(core->startDone);
    if (core->startError)
        std::rethrow_exception(core->startError);
}

QCoro::Task<AudioCapture> RecordingLease::stop(std::optional<int> maxDurationMs) {
    const auto core = m_core;
    if (core->letGo)
        throw AudioCaptureException(kNoAudioFile);
    // letGo is set before the wait, so a cancel or a second stop that arrives during the start
    // takes the letGo path and does not stop the recorder twice.
    core->letGo = true;
    co_await Latch::wait(core->startDone);
    if (core->startError) {
        // The recorder never ran, so the microphone counts as free, and the start's error becomes
        // the stop's error.
        core->releasedLatch->open();
        std::rethrow_exception(core->startError);
    }
    // If the service was destroyed during the wait, there is no recording left to hand back.
    AudioRecorderService* service = core->alive();
    if (!service)
        throw AudioCaptureException(kNoAudioFile);
    // releasedLatch opens on success and on failure alike, so a waiting cancel or the next
    // holder's start is never left blocked.
    try {
        AudioCapture capture = co_await service->stopUnleased(maxDurationMs);
        core->releasedLatch->open();
        co_return capture;
    } catch (...) {
        core->releasedLatch->open();
        throw;
    }
}

QCoro::Task<> RecordingLease::cancel() {
    return cancelCore(m_core);
}

QCoro::Task<> RecordingLease::cancelCore(std::shared_ptr<Core> core) {
    if (core->letGo) {
        // Stopping or cancelling already: this cancel ends when the microphone is free.
        co_await Latch::wait(core->releasedLatch);
        co_return;
    }
    core->letGo = true;
    co_await Latch::wait(core->startDone);
    // A failed start leaves nothing to stop, but the latch below still opens so that waiters wake.
    if (!core->startError) {
        if (AudioRecorderService* service = core->alive())
            co_await service->cancelUnleased();
    }
    core->releasedLatch->open();
}

// Each null argument falls back to the platform recorder, the platform permission plugin or the
// steady clock.
AudioRecorderService::AudioRecorderService(std::unique_ptr<AudioRecorderPlugin> recorder,
                                           std::unique_ptr<MicrophonePermissionPlugin> permission, Clock clock)
    : m_recorder(recorder ? std::move(recorder) : createPlatformAudioRecorder()),
      m_permission(permission ? std::move(permission) : createPlatformMicrophonePermission()),
      m_clock(clock ? std::move(clock) : Clock(steadyMicros)) {}

AudioRecorderService::~AudioRecorderService() = default;

// Every recording is mono, 16 kHz AAC-LC at 128 kbit/s, with gain, echo and noise processing off;
// an interruption pauses the recording.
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

// The user is asked only when the current status is neither granted nor limited, and the request's
// answer is returned as it is.
QCoro::Task<PermissionStatus> AudioRecorderService::requestMicrophonePermission() {
    const PermissionStatus current = co_await m_permission->status();
    if (current == PermissionStatus::granted || current == PermissionStatus::limited)
        co_return current;
    co_return co_await m_permission->request();
}

std::shared_ptr<RecordingLease> AudioRecorderService::startRecording(PcmTap tap) {
    // This is refused while another lease still holds the microphone, or while a plain start
    // without a lease has a recording in progress. A previous lease that has let go but is not yet
    // released is no obstacle, because the new start waits for it.
    if (leased() || (!m_lease && !isIdle()))
        throw AudioCaptureException(kMicrophoneBusy);
    auto core = std::make_shared<RecordingLease::Core>();
    core->service = this;
    core->serviceAlive = m_alive;
    core->tap = std::move(tap);
    // The new Core replaces the old one at once, so leased() reports the new holder even while its
    // start is still queued behind the previous holder's stop.
    auto previous = std::exchange(m_lease, core);
    fireAndForget(runLeaseStart(core, std::move(previous)), QStringLiteral("RecordingLease start failed: "));
    return std::shared_ptr<RecordingLease>(new RecordingLease(core));
}

bool AudioRecorderService::leased() const {
    return m_lease && !m_lease->letGo && !m_lease->releasedLatch->isOpen();
}

QCoro::Task<> AudioRecorderService::runLeaseStart(std::shared_ptr<RecordingLease::Core> core,
                                                  std::shared_ptr<RecordingLease::Core> previous) {
    // The holder before this one may still be stopping its recorder.
    if (previous)
        co_await Latch::wait(previous->releasedLatch);
    // The service and letGo are read after the wait, because the service may have gone, or the
    // lease may have let go, while the previous holder was stopping.
    AudioRecorderService* service = core->alive();
    try {
        if (core->letGo || !service)
            throw AudioCaptureException(QStringLiteral("录音已取消"));
        // The tap is moved out, so the Core no longer holds it once the start begins.
        co_await service->startUnleased(std::exchange(core->tap, nullptr));
    } catch (...) {
        // A failed start counts as released at once, so the next holder does not wait for a stop
        // that will never come.
        core->startError = std::current_exception();
        core->releasedLatch->open();
    }
    // startDone opens last, after startError is settled, so started(), stop() and cancel() all
    // read the final outcome.
    core->startDone->open();
}

QCoro::Task<> AudioRecorderService::start() {
    if (leased())
        throw AudioCaptureException(kMicrophoneBusy);
    co_await startUnleased();
}

QCoro::Task<> AudioRecorderService::startUnleased(PcmTap tap) {
    // Permission is checked on every start; permanentlyDenied throws with the flag set to true,
    // and any other refusal throws with it set to false.
    const PermissionStatus status = co_await requestMicrophonePermission();
    if (status != PermissionStatus::granted && status != PermissionStatus::limited) {
        if (status == PermissionStatus::permanentlyDenied)
            throw AudioPermissionException(QStringLiteral("麦克风权限被永久拒绝，请到系统设置中开启后重试。"), true);
        throw AudioPermissionException(QStringLiteral("需要麦克风权限才能口述。请允许后重试。"), false);
    }
    const QString path = createTempAudioPath();
    RecordConfig config = recordConfig();
    // The device source is read at each start, so a device changed between recordings takes effect
    // on the next recording.
    if (m_inputDevice)
        config.device = m_inputDevice();
    // Every start sets the tap, an empty one too: a tap never outlives the recording it was given for.
    m_recorder->setPcmTap(std::move(tap));
    try {
        co_await m_recorder->start(config, path);
    } catch (...) {
        // The path was never stored, so it is deleted here, together with the tap, and nothing of
        // the failed attempt remains.
        m_recorder->setPcmTap(nullptr);
        deleteAudioQuietly(path);
        throw;
    }
    // Remembered only once the recorder runs, so a failed start leaves the service idle.
    m_path = path;
    m_startUs = m_clock();
}

QCoro::Task<AudioCapture> AudioRecorderService::stop(std::optional<int> maxDurationMs) {
    // Only the holder of a lease stops its recording, through the lease.
    if (leased())
        throw AudioCaptureException(kMicrophoneBusy);
    co_return co_await stopUnleased(maxDurationMs);
}

QCoro::Task<AudioCapture> AudioRecorderService::stopUnleased(std::optional<int> maxDurationMs) {
    // The start time is copied before the first suspension because m_startUs is reset below,
    // before the elapsed time is computed.
    const std::optional<qint64> startUs = m_startUs;
    std::optional<QString> stopped;
    try {
        stopped = co_await m_recorder->stop();
        m_recorder->setPcmTap(nullptr);
    } catch (...) {
        m_recorder->setPcmTap(nullptr);
        // Back to idle whether stop succeeds or fails; an unusable recording is not left behind.
        m_startUs.reset();
        if (m_path)
            deleteAudioQuietly(*std::exchange(m_path, std::nullopt));
        throw;
    }
    m_startUs.reset();
    // With no start time the elapsed time is 0, and the clamp below raises it to kMinDurationMs.
    const qint64 elapsedMs = startUs ? (m_clock() - *startUs) / 1000 : 0;

    // The path returned by the plugin wins, and an empty one falls back to the path given at
    // start.
    QString path = stopped.value_or(QString());
    if (path.isEmpty())
        path = m_path.value_or(QString());
    m_path.reset();

    if (path.isEmpty())
        throw AudioCaptureException(kNoAudioFile);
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
    // The reported duration is the elapsed time clamped to the range from kMinDurationMs to the
    // limit, and a limit below the minimum is raised to it. For example, 150 ms elapsed with the
    // default limit gives 200, 130000 ms gives 120000, and a limit of 100 with 5000 ms elapsed
    // gives 200.
    const int limit = maxDurationMs.value_or(kDefaultMaxDurationMs);
    const qint64 duration = std::clamp<qint64>(elapsedMs, kMinDurationMs, std::max(limit, kMinDurationMs));
    co_return AudioCapture{std::move(bytes), mimeType, int(duration)};
}

QCoro::Task<> AudioRecorderService::cancel() {
    // Someone else's recording: only its lease cancels it.
    if (leased())
        co_return;
    co_await cancelUnleased();
}

QCoro::Task<> AudioRecorderService::cancelUnleased() {
    // The path and start time are cleared before any suspension, so the service counts as idle at
    // once, even while the recorder is still stopping.
    const std::optional<QString> path = std::exchange(m_path, std::nullopt);
    m_startUs.reset();
    std::optional<QString> stopped;
    try {
        // Only a recorder that reports it is recording is asked to stop, and any failure of
        // isRecording or stop is swallowed.
        if (co_await m_recorder->isRecording())
            stopped = co_await m_recorder->stop();
    } catch (...) {
        // Cancelling never fails.
    }
    m_recorder->setPcmTap(nullptr);
    // The recording was thrown away: its file goes too (private speech is not left in the temporary folder).
    if (path)
        deleteAudioQuietly(*path);
    // The plugin may report a file other than the start path; that file is deleted too, but the
    // same file is never deleted twice.
    if (stopped && !stopped->isEmpty() && stopped != path)
        deleteAudioQuietly(*stopped);
}

// Whatever recording is running, leased or not, is cancelled before the plugin itself is disposed.
QCoro::Task<> AudioRecorderService::dispose() {
    co_await cancelUnleased();
    co_await m_recorder->dispose();
}
