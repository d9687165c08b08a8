#pragma once

// The live side of one dictation while it is recorded: the microphone's samples go through the speech segmenter,
// and when the first pause has cut a segment with speech, the service in force is asked (/health) whether it
// lists "dictation_segments". Where it does, that segment and every later one are sent at once
// (SegmentedDictation), so that their text comes back while the user goes on speaking, and the rest of the
// recording goes as the last segment at the end. Where it does not, or when no pause came (one segment would be
// the whole recording anyway), nothing is sent here and the dictation ends with the whole-file upload exactly as
// without this.
//
// The detector also measures the silence after speech: with auto-stop set, `silenceReached` tells the owner to
// end the dictation, whatever service is in force.

#include "audio/audio_recorder_plugin.h"
#include "audio/speech_segmenter.h"
#include "common/json.h"

#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class ApiClient;
class Latch;
class SegmentedDictation;

class LiveSegments : public QObject, public std::enable_shared_from_this<LiveSegments> {
    Q_OBJECT
public:
    // autoStopMs: silence after speech that ends the dictation; 0: never.
    LiveSegments(std::shared_ptr<const ApiClient> api, int autoStopMs, SegmenterConfig config = {});
    ~LiveSegments() override;

    // What the recorder gives its samples to.
    PcmTap tap();
    void take(const qint16* samples, qsizetype count);

    // The end of the recording: the rest goes as the last segment, and the joined text of all comes back as the
    // service answers finish (raw_text, provider). Nothing when the whole recording has to be uploaded instead:
    // no extension, no speech found, or any failure of the segments (logged; the service is told to drop them).
    QCoro::Task<std::optional<Json>> finish();
    // Drops everything here and on the service.
    void cancel();

    // The service takes the segments (known once the probe after the first pause has answered).
    bool segmented() const { return m_mode == Mode::segments; }
    const SpeechSegmenter& segmenter() const { return m_segmenter; }

Q_SIGNALS:
    // The text of the segments recognised so far, joined in order.
    void textChanged(const QString& text);
    // The auto-stop silence has passed after speech (once per dictation).
    void silenceReached();

private:
    enum class Mode { unknown, probing, segments, wholeFile };
    static QCoro::Task<> probe(std::shared_ptr<LiveSegments> self);
    void hand(PcmSegment segment);
    void sendNow(const PcmSegment& segment);

    std::shared_ptr<const ApiClient> m_api;
    int m_autoStopMs;
    SpeechSegmenter m_segmenter;
    Mode m_mode = Mode::unknown;
    std::shared_ptr<Latch> m_probed;
    std::vector<PcmSegment> m_waiting; // found while the probe runs
    std::shared_ptr<SegmentedDictation> m_dictation;
    bool m_silenceSignalled = false;
    bool m_cancelled = false;
};
