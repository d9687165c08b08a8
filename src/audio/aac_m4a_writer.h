#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <vector>

// Encodes interleaved 16-bit PCM to AAC-LC with FFmpeg's native `aac` encoder and writes it into an MP4 audio
// file (.m4a) as the samples arrive, so a long recording never sits in memory as PCM: only one partial AAC
// frame (1024 samples per channel) and the muxer's sample index are held. The index (about 70 bytes per 64 ms
// frame, some 2 MB after thirty minutes) is what an MP4 with its index at the end needs until it is closed.
//
// The file is created readable and writable by its owner only (0600): it holds the user's voice.
// A writer that is destroyed without finish() still finalises the file, so whatever was written stays a
// playable MP4.
class AacM4aWriter {
public:
    AacM4aWriter();
    ~AacM4aWriter();
    AacM4aWriter(const AacM4aWriter&) = delete;
    AacM4aWriter& operator=(const AacM4aWriter&) = delete;

    // Creates (or truncates) the file and writes the header. The file must end up a regular file of this user,
    // readable by nobody else. Throws AudioCaptureException on failure; the partial file is removed then.
    void open(const QString& path, int sampleRate, int channels, int bitRate);

    // Appends interleaved samples (count = samples over all channels). Throws AudioCaptureException when the
    // encoder or the file fails (e.g. disk full); the writer is failed from then on and refuses every write.
    void write(const qint16* samples, qsizetype count);

    // Encodes the last partial frame, drains the encoder and writes the MP4 index. Throws AudioCaptureException
    // when that fails or when an earlier write failed: the file is then incomplete. Idempotent once it succeeded.
    void finish();

    bool isOpen() const;
    // An encoder or file error happened; what is in the file is not the whole recording.
    bool hasFailed() const;
    // The bit rate actually requested from the encoder after clamping.
    int bitRate() const;
    // Samples per channel written so far.
    qint64 samplesWritten() const;

    // The highest bit rate AAC-LC can carry: 6144 bits per channel per 1024-sample frame.
    static int maxAacLcBitRate(int sampleRate, int channels);

private:
    struct State;
    void encodeFrame(bool flush);
    void encodePending(qsizetype samplesPerChannel);
    void drainPackets();
    void close(bool writeTrailer);

    std::unique_ptr<State> d;
};
