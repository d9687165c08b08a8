#include "audio/speech_segmenter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kSilenceDb = -100.0;
// Two voiced frames in a row begin speech: a click or a knock on the desk is one frame.
constexpr int kOnsetFrames = 2;
// How the floor moves per frame: down quickly to a quieter frame, up moderately with unvoiced noise, and up by a
// small fixed creep through voiced frames (0.1 dB per second at 20 ms frames: a sustained voice or tone of half a
// minute stays voiced, and a steady noise that appears in the middle of speech is left behind after a while).
constexpr double kFallRate = 0.3;
constexpr double kRiseRate = 0.05;
constexpr double kCreepDb = 0.002;
// The floor never sinks below this: digital silence would otherwise make the faintest noise "speech".
constexpr double kFloorMinDb = -75.0;
// The floor starts at the first frame's level, but no higher than this: a recording that begins with a word must
// not take the word for the room's noise.
constexpr double kFloorStartMaxDb = -50.0;

double levelDb(const qint16* samples, qsizetype n) {
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const double meanSquare = sum / double(std::max<qsizetype>(n, 1)) / (32768.0 * 32768.0);
    return meanSquare > 1e-10 ? 10.0 * std::log10(meanSquare) : kSilenceDb;
}

} // namespace

SpeechSegmenter::SpeechSegmenter(SegmenterConfig config) : m_config(config) {}

qint64 SpeechSegmenter::silenceAfterSpeechMs() const {
    if (m_lastSpeechEnd < 0)
        return -1;
    return (m_seen - m_lastSpeechEnd) * 1000 / m_config.sampleRate;
}

std::vector<PcmSegment> SpeechSegmenter::feed(const qint16* samples, qsizetype count) {
    std::vector<PcmSegment> done;
    if (count <= 0)
        return done;
    m_buffer.insert(m_buffer.end(), samples, samples + count);
    m_seen += count;
    const qsizetype length = frameLength();
    const qsizetype pauseFrames = m_config.pauseMs / m_config.frameMs;
    const qsizetype minFrames = m_config.minSegmentMs / m_config.frameMs;
    const qsizetype maxFrames = m_config.maxSegmentMs / m_config.frameMs;
    const qsizetype leadFrames = m_config.leadSilenceMs / m_config.frameMs;
    while ((m_analysed + 1) * length <= qsizetype(m_buffer.size())) {
        frame(m_buffer.data() + m_analysed * length);
        ++m_analysed;
        if (m_segmentSpeech && m_silentRun >= pauseFrames) {
            // In the middle of the pause: both segments keep some of its silence around their words.
            const qsizetype cut = m_analysed - m_silentRun / 2;
            if (cut >= minFrames)
                done.push_back(cutAt(cut));
        } else if (!m_segmentSpeech && m_analysed > leadFrames + 50) {
            // Silence before any speech: only the last of it is kept.
            const qsizetype drop = m_analysed - leadFrames;
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + drop * length);
            m_levelDb.erase(m_levelDb.begin(), m_levelDb.begin() + drop);
            m_speechFrame.erase(m_speechFrame.begin(), m_speechFrame.begin() + drop);
            m_bufferStart += drop * length;
            m_analysed -= drop;
        }
        if (m_analysed >= maxFrames) {
            // Too long without a pause: cut at the quietest frame of its second half, so neither part is tiny.
            const qsizetype from = std::max(m_analysed / 2, qsizetype(1));
            qsizetype quietest = from;
            for (qsizetype i = from; i < m_analysed; ++i) {
                if (m_levelDb[size_t(i)] <= m_levelDb[size_t(quietest)])
                    quietest = i;
            }
            done.push_back(cutAt(quietest));
        }
    }
    return done;
}

void SpeechSegmenter::frame(const qint16* samples) {
    const qsizetype length = frameLength();
    const double level = levelDb(samples, length);
    m_levelDb.push_back(float(level));
    m_speechFrame.push_back(0);
    if (!m_floorSet) {
        m_floorSet = true;
        m_floorDb = std::max(std::min(level, kFloorStartMaxDb), kFloorMinDb);
    }
    const bool voiced = level > m_floorDb + m_config.thresholdDb && level > m_config.minLevelDb;
    if (level < m_floorDb)
        m_floorDb += kFallRate * (level - m_floorDb);
    else if (!voiced)
        m_floorDb += kRiseRate * (level - m_floorDb);
    else
        m_floorDb += kCreepDb;
    m_floorDb = std::max(m_floorDb, kFloorMinDb);

    m_voicedRun = voiced ? m_voicedRun + 1 : 0;
    if (m_voicedRun >= kOnsetFrames) {
        // The frames of the onset are speech too.
        for (qsizetype i = std::max<qsizetype>(0, m_analysed + 1 - kOnsetFrames); i <= m_analysed; ++i)
            m_speechFrame[size_t(i)] = 1;
        m_segmentSpeech = true;
        m_silentRun = 0;
        m_lastSpeechEnd = m_bufferStart + (m_analysed + 1) * length;
    } else {
        ++m_silentRun;
    }
}

PcmSegment SpeechSegmenter::cutAt(qsizetype frames) {
    const qsizetype samples = frames * frameLength();
    const auto flags = m_speechFrame.begin();
    PcmSegment segment;
    segment.startSample = m_bufferStart;
    segment.samples.assign(m_buffer.begin(), m_buffer.begin() + samples);
    segment.speech = std::find(flags, flags + frames, 1) != flags + frames;
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + samples);
    m_levelDb.erase(m_levelDb.begin(), m_levelDb.begin() + frames);
    m_speechFrame.erase(flags, flags + frames);
    m_bufferStart += samples;
    m_analysed -= frames;
    m_segmentSpeech = std::find(m_speechFrame.begin(), m_speechFrame.end(), 1) != m_speechFrame.end();
    return segment;
}

PcmSegment SpeechSegmenter::finish() {
    PcmSegment segment;
    segment.startSample = m_bufferStart;
    segment.samples = std::move(m_buffer);
    segment.speech = m_segmentSpeech;
    m_bufferStart += qint64(segment.samples.size());
    m_buffer.clear();
    m_levelDb.clear();
    m_speechFrame.clear();
    m_analysed = 0;
    m_segmentSpeech = false;
    return segment;
}
