#pragma once

#include "audio/aac_m4a_writer.h"
#include "audio/audio_recorder_plugin.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <exception>
#include <memory>

class QAudioSource;
class QIODevice;
class QMediaDevices;

// The recorder of the desktop: QAudioSource captures 16-bit PCM at the configured rate and channel count, and
// an AacM4aWriter encodes each buffer into the file as it arrives.
//
// QAudioSource applies no automatic gain, echo cancellation or noise suppression, so the capture is the raw
// input, as configured. When the input device disappears or fails, the recording pauses with the file kept
// open; it resumes on the same device (or, for the default input, on whatever is the default then) when that
// returns. Stopping finalises the file into a valid MP4. When the file cannot be written (a full disk, a size
// limit), capture ends at once and stop() fails: a recording with a hole is never handed on as complete.
class QtAudioRecorder : public QObject, public AudioRecorderPlugin {
    Q_OBJECT
public:
    explicit QtAudioRecorder(QObject* parent = nullptr);
    ~QtAudioRecorder() override;

    QCoro::Task<> start(RecordConfig config, QString path) override;
    QCoro::Task<bool> isRecording() override;
    QCoro::Task<std::optional<QString>> stop() override;
    QCoro::Task<> dispose() override;
    void setPcmTap(PcmTap tap) override { m_tap = std::move(tap); }

    bool isPaused() const { return m_recording && !m_source && !m_writeError; }
    // Writing the file failed during this recording; stop() will fail.
    bool hasFailed() const { return m_writeError != nullptr; }
    qint64 samplesWritten() const { return m_writer.samplesWritten(); }
    int bitRate() const { return m_writer.bitRate(); }
    // How often a recording checks that its device is still there, or while paused, whether it is back.
    void setWatchIntervalMs(int ms) { m_watch.setInterval(ms); }

Q_SIGNALS:
    void firstBuffer(); // the first captured audio of a recording arrived
    void interrupted(); // the input device went away; the recording is paused
    void resumed();     // capture continues after an interruption
    void failed();      // the file could not be written; capture has ended

private:
    QAudioDevice findDevice() const;
    void openSource(const QAudioDevice& device);
    // Stops capturing. The source is deleted later, not now: this runs from inside the source's own signals.
    void closeSource();
    void onReadyRead();
    // Writes captured bytes into the file (an odd byte waits for the next read).
    void consume(QByteArray data);
    void onStateChanged();
    void onDevicesChanged();
    void interrupt();
    void tryResume();

    RecordConfig m_config;
    QString m_path;
    QAudioFormat m_format;
    QByteArray m_deviceId; // the device in use or, while paused, the one lost
    AacM4aWriter m_writer;
    std::unique_ptr<QAudioSource> m_source;
    QPointer<QAudioSource> m_retired; // stopped, waiting for its deferred deletion
    QPointer<QIODevice> m_io;
    std::unique_ptr<QMediaDevices> m_devices;
    QTimer m_watch;
    QTimer m_poll;
    QByteArray m_carry; // an odd byte left from the previous read
    QByteArray m_early; // captured while the file was being opened (FFmpeg loading)
    PcmTap m_tap;
    std::exception_ptr m_writeError;
    bool m_recording = false;
    bool m_gotData = false;
    bool m_opening = false; // the microphone is open, the file not yet
};
