#pragma once

// Cuts the microphone's PCM into segments at the pauses of speech while it is recorded, so that each segment can
// be recognised while the user goes on speaking.
//
// The detector is an energy detector over 20 ms frames with an adaptive noise floor: a frame is voiced when its
// level is well above the floor (and above an absolute minimum), speech begins with two voiced frames in a row,
// and a pause is a run of unvoiced frames. It costs one multiply-add per sample and a logarithm per frame, a tiny
// fraction of one core (bench_speech_segmenter prints the figure), needs no model, and what it has to decide is
// only "where is it quiet enough to cut", not "is this speech or music": a cut in a false pause costs nothing but
// an extra segment, since the texts are joined again. The floor falls quickly to quiet frames, follows unvoiced
// noise up moderately and creeps up slowly through voiced frames, so that a fan switched on mid-dictation does
// not stay "speech" for good (until then, segments are still cut at their longest).

#include <QtGlobal>
#include <vector>

struct SegmenterConfig {
    int sampleRate = 16000;
    int frameMs = 20;
    // A pause: this long without speech...
    int pauseMs = 700;
    // ...cuts a segment that holds speech once the segment up to the cut is at least this long.
    int minSegmentMs = 1000;
    // A segment never grows beyond this; it is cut at its quietest frame.
    int maxSegmentMs = 25000;
    // A frame is voiced this far above the noise floor...
    double thresholdDb = 10.0;
    // ...and above this absolute level (dB relative to full scale).
    double minLevelDb = -55.0;
    // Silence kept before the first speech of a segment; older silence is dropped from it (never sent).
    int leadSilenceMs = 500;
};

struct PcmSegment {
    qint64 startSample = 0;      // where it begins in the recording
    std::vector<qint16> samples; // mono 16-bit
    bool speech = false;         // it holds speech: a segment without any is not worth recognising
};

class SpeechSegmenter {
public:
    explicit SpeechSegmenter(SegmenterConfig config = {});

    // Takes captured samples (mono) and returns the segments they finished, in order.
    std::vector<PcmSegment> feed(const qint16* samples, qsizetype count);
    // The rest of the recording as the last segment (it may hold no speech, or nothing at all).
    PcmSegment finish();

    const SegmenterConfig& config() const { return m_config; }
    qint64 samplesSeen() const { return m_seen; }
    bool heardSpeech() const { return m_lastSpeechEnd >= 0; }
    // Milliseconds since the last speech ended; -1 before any speech.
    qint64 silenceAfterSpeechMs() const;
    double noiseFloorDb() const { return m_floorDb; }

private:
    void frame(const qint16* samples);
    PcmSegment cutAt(qsizetype frames);
    qsizetype frameLength() const { return qsizetype(m_config.sampleRate) * m_config.frameMs / 1000; }

    SegmenterConfig m_config;
    std::vector<qint16> m_buffer;    // the current segment; whole frames, then a partial one
    std::vector<float> m_levelDb;    // of each whole frame of the buffer
    std::vector<char> m_speechFrame; // of each whole frame: part of speech
    qint64 m_bufferStart = 0;        // in the recording
    qint64 m_seen = 0;
    qsizetype m_analysed = 0; // whole frames of the buffer already looked at
    bool m_segmentSpeech = false;
    int m_voicedRun = 0;
    int m_silentRun = 0;         // unvoiced frames since the last speech
    qint64 m_lastSpeechEnd = -1; // sample after the last speech frame
    double m_floorDb = -60.0;
    bool m_floorSet = false;
};
