#pragma once

#include "audio/aac_m4a_writer.h"
#include "audio/audio_recorder_plugin.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QObject>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>

class QMediaDevices;
class QThread;

// The recorder of the desktop: QAudioSource captures 16-bit PCM at the configured rate and channel count, and
// an AacM4aWriter encodes each buffer into the file as it arrives.
//
// The input is opened, read and closed on a thread of its own: opening it waits for the sound server (a few
// milliseconds at rest, tens on a busy machine), which the window must not wait for, and the first buffer is read
// as soon as the server sends it, whatever the window is doing. The buffers are written into the file, and shown
// to the tap, on the recorder's thread, in the order they were captured.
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

    bool isPaused() const { return m_recording && !m_sourceOpen && !m_writeError; }
    // Writing the file failed during this recording; stop() will fail.
    bool hasFailed() const { return m_writeError != nullptr; }
    qint64 samplesWritten() const { return m_writer.samplesWritten(); }
    int bitRate() const { return m_writer.bitRate(); }
    // How often a recording checks that its device is still there, or while paused, whether it is back.
    void setWatchIntervalMs(int ms) { m_watch.setInterval(ms); }
    // When the first buffer of the latest recording was read from the sound server (system clock, nanoseconds
    // since the epoch; 0 before it came). firstBuffer() is signalled once the recorder's thread has it.
    qint64 firstBufferCapturedAt() const { return m_firstCapturedAt; }

Q_SIGNALS:
    void firstBuffer(); // the first captured audio of a recording arrived
    void interrupted(); // the input device went away; the recording is paused
    void resumed();     // capture continues after an interruption
    void failed();      // the file could not be written; capture has ended

private:
    class Capture;

    QAudioDevice findDevice() const;
    void watchDevices();
    // Asks the capture thread to open the input; `opened` runs here with nothing, or why it failed.
    void openSource(const QAudioDevice& device, std::function<void(std::optional<QString>)> opened);
    // Asks the capture thread to stop capturing, after reading what the input still holds when `flush`; `closed`
    // runs here once every buffer read before has been handled.
    void closeSource(bool flush, std::function<void()> closed = nullptr);
    // From the capture thread: a buffer of the recording `session`.
    void onData(quint64 session, const QByteArray& data, qint64 capturedAt);
    // From the capture thread: the input of the open `openId` stopped with an error.
    void onSourceStopped(quint64 openId, const QString& error);
    // Writes captured bytes into the file (an odd byte waits for the next read).
    void consume(QByteArray data);
    void onDevicesChanged();
    void interrupt();
    void tryResume();

    RecordConfig m_config;
    QString m_path;
    QAudioFormat m_format;
    QByteArray m_deviceId; // the device in use or, while paused, the one lost
    AacM4aWriter m_writer;
    QThread* m_thread = nullptr; // the capture thread, started with the first recording
    Capture* m_capture = nullptr; // lives on m_thread
    std::unique_ptr<QMediaDevices> m_devices;
    QTimer m_watch;
    QByteArray m_carry; // an odd byte left from the previous read
    QByteArray m_early; // captured while the file was being opened (FFmpeg loading)
    PcmTap m_tap;
    std::exception_ptr m_writeError;
    quint64 m_session = 0; // the recording the capture thread's buffers belong to
    quint64 m_openId = 0;  // the latest opening of the input
    qint64 m_firstCapturedAt = 0;
    bool m_recording = false;
    bool m_sourceOpen = false; // the input is open or being opened
    bool m_gotData = false;
    bool m_opening = false; // the microphone is open, the file not yet
};
