#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// What a recording is made with. The defaults are the configuration every recording of the application uses.
enum class AudioEncoder { aacLc };
enum class AudioInterruptionMode { none, pause };

struct RecordConfig {
    AudioEncoder encoder = AudioEncoder::aacLc;
    int bitRate = 128000; // asked for; the recorder clamps it to what the encoder can carry
    int sampleRate = 16000;
    int numChannels = 1;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
    QString device; // an input device id; empty means the system default
    AudioInterruptionMode audioInterruption = AudioInterruptionMode::pause;
};

// Captured samples as they go into the file: interleaved 16-bit PCM at the configured rate and channel count,
// on the recorder's thread.
using PcmTap = std::function<void(const qint16* samples, qsizetype count)>;

// The audio recorder of the platform: records the microphone into a compressed file at a given path.
class AudioRecorderPlugin {
public:
    virtual ~AudioRecorderPlugin() = default;
    // Who sees the samples of the next recordings (nobody when empty). A recorder that cannot show them ignores it.
    virtual void setPcmTap(PcmTap tap) { (void)tap; }
    // Starts recording into `path`; returns once the capture has started. Failures are AudioCaptureException.
    virtual QCoro::Task<> start(RecordConfig config, QString path) = 0;
    virtual QCoro::Task<bool> isRecording() = 0;
    // Stops and finalises the file; yields its path, or nothing when no recording was running.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Releases the instance; a running recording is stopped first.
    virtual QCoro::Task<> dispose() = 0;
};

// Creates the recorder of this platform (QAudioSource capture, FFmpeg AAC-LC into MP4).
std::unique_ptr<AudioRecorderPlugin> createPlatformAudioRecorder();
