#pragma once

#include "platform/audio/audio_recorder_plugin.h"
#include "platform/audio/microphone_permission.h"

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

// Records the microphone into a temporary file and hands the whole recording back at stop. One instance per
// process (audioRecorderProvider), shared by every screen that records; callers start it only from their own
// idle state and follow each start with exactly one stop or cancel.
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
    QCoro::Task<> start();
    // maxDurationMs: the largest duration reported (the recording itself is not cut); 120000 when absent.
    QCoro::Task<AudioCapture> stop(std::optional<int> maxDurationMs = std::nullopt);
    QCoro::Task<> cancel();
    QCoro::Task<> dispose();

    // The configuration of every recording.
    static RecordConfig recordConfig();

    bool isIdle() const { return !m_startUs && !m_path; }
    // The file being recorded, while a recording runs.
    std::optional<QString> recordingPath() const { return m_path; }
    AudioRecorderPlugin* recorder() const { return m_recorder.get(); }
    MicrophonePermissionPlugin* permission() const { return m_permission.get(); }

private:
    std::unique_ptr<AudioRecorderPlugin> m_recorder;
    std::unique_ptr<MicrophonePermissionPlugin> m_permission;
    Clock m_clock;
    std::optional<qint64> m_startUs;
    std::optional<QString> m_path;
};
