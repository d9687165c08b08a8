#pragma once

#include "audio/audio_recorder_plugin.h"
#include "audio/microphone_permission.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// One finished recording, ready to be sent to the service.
struct AudioCapture {
    QByteArray bytes;
    QString mimeType; // "audio/mp4" or "audio/wav"
    int durationMs = 0;
};

class AudioRecorderService;

// The right to the microphone for one recording, handed out by AudioRecorderService::startRecording. Only its
// holder can stop or cancel that recording, and a lease dropped while it still holds the microphone cancels it.
// A stop or cancel that comes while the recorder is still starting waits for the start and then stops, so no
// recorder is ever left running.
class RecordingLease {
public:
    struct Core;

    ~RecordingLease();
    RecordingLease(const RecordingLease&) = delete;
    RecordingLease& operator=(const RecordingLease&) = delete;

    // Waits until the recorder runs; rethrows why it could not start (permission, device).
    QCoro::Task<> started();
    // Stops the recording and hands it back (see AudioRecorderService::stop). Only the first stop or cancel acts.
    QCoro::Task<AudioCapture> stop(std::optional<int> maxDurationMs = std::nullopt);
    // Stops the recording and throws it away, file included. Never fails.
    QCoro::Task<> cancel();
    // Neither stopped nor cancelled yet (the recorder may still be starting).
    bool holdsMicrophone() const;
    // The microphone is free again: the start failed, or the stop or cancel has finished.
    bool released() const;

private:
    friend class AudioRecorderService;
    explicit RecordingLease(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    static QCoro::Task<> cancelCore(std::shared_ptr<Core> core);
    std::shared_ptr<Core> m_core;
};

// Records the microphone into a temporary file and hands the whole recording back at stop. One instance per
// process (audioRecorderProvider), shared by every screen that records. Dictation takes the microphone through a
// lease (startRecording); start, stop and cancel are the plain operations underneath, refused while a lease holds
// the microphone.
class AudioRecorderService {
public:
    static constexpr int kDefaultMaxDurationMs = 120000;
    static constexpr int kMinDurationMs = 200;

    // A monotonic clock in microseconds; tests inject one to simulate long recordings.
    using Clock = std::function<qint64()>;

    // Null plugins mean the platform's own.
    explicit AudioRecorderService(std::unique_ptr<AudioRecorderPlugin> recorder = nullptr,
                                  std::unique_ptr<MicrophonePermissionPlugin> permission = nullptr,
                                  Clock clock = nullptr);
    ~AudioRecorderService();

    QCoro::Task<PermissionStatus> requestMicrophonePermission();

    // Claims the microphone and starts recording at once; the lease tells when the recorder runs. Throws
    // AudioCaptureException when another holder is recording. A claim made while the previous holder is still
    // stopping starts once that stop has finished.
    // `tap` sees the samples of this recording as they are captured (see PcmTap).
    std::shared_ptr<RecordingLease> startRecording(PcmTap tap = nullptr);
    // Whether a lease holds the microphone (starting or recording, not yet stopped or cancelled).
    bool leased() const;

    QCoro::Task<> start();
    // maxDurationMs: the largest duration reported (the recording itself is not cut); 120000 when absent.
    QCoro::Task<AudioCapture> stop(std::optional<int> maxDurationMs = std::nullopt);
    // Stops a running recording and deletes its file: a recording thrown away is not left behind.
    QCoro::Task<> cancel();
    QCoro::Task<> dispose();

    // The configuration of every recording.
    static RecordConfig recordConfig();
    // The input device of each next recording (read at every start; empty means the system default).
    void setInputDeviceSource(std::function<QString()> source) { m_inputDevice = std::move(source); }

    bool isIdle() const { return !m_startUs && !m_path; }
    // The file being recorded, while a recording runs.
    std::optional<QString> recordingPath() const { return m_path; }
    AudioRecorderPlugin* recorder() const { return m_recorder.get(); }
    MicrophonePermissionPlugin* permission() const { return m_permission.get(); }

private:
    friend class RecordingLease;
    QCoro::Task<> startUnleased(PcmTap tap = nullptr);
    QCoro::Task<AudioCapture> stopUnleased(std::optional<int> maxDurationMs);
    QCoro::Task<> cancelUnleased();
    static QCoro::Task<> runLeaseStart(std::shared_ptr<RecordingLease::Core> core,
                                       std::shared_ptr<RecordingLease::Core> previous);

    std::unique_ptr<AudioRecorderPlugin> m_recorder;
    std::unique_ptr<MicrophonePermissionPlugin> m_permission;
    Clock m_clock;
    std::optional<qint64> m_startUs;
    std::optional<QString> m_path;
    std::shared_ptr<RecordingLease::Core> m_lease;
    // Lets a lease that outlives the service (a detached cancel at exit) know that it is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    std::function<QString()> m_inputDevice;
};
