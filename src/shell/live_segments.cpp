#include "shell/live_segments.h"

#include "api/api_client.h"
#include "api/segmented_dictation.h"
#include "audio/pcm_wav.h"
#include "common/coro.h"
#include "common/latch.h"
#include "common/log.h"

LiveSegments::LiveSegments(std::shared_ptr<const ApiClient> api, int autoStopMs, SegmenterConfig config)
    : m_api(std::move(api)), m_autoStopMs(autoStopMs), m_segmenter(config), m_probed(std::make_shared<Latch>()) {}

LiveSegments::~LiveSegments() = default;

QCoro::Task<> LiveSegments::probe(std::shared_ptr<LiveSegments> self) {
    // The service in force may change between dictations (settings, the local service): asked for each.
    const std::optional<Json> health = co_await self->m_api->health();
    if (self->m_cancelled) {
        self->m_probed->open();
        co_return;
    }
    if (ApiClient::advertisesSegments(health)) {
        self->m_mode = Mode::segments;
        self->m_dictation = std::make_shared<SegmentedDictation>(self->m_api);
        connect(self->m_dictation.get(), &SegmentedDictation::textChanged, self.get(), &LiveSegments::textChanged);
        for (const PcmSegment& segment : std::exchange(self->m_waiting, {}))
            self->sendNow(segment);
    } else {
        self->m_mode = Mode::wholeFile;
        self->m_waiting.clear();
    }
    self->m_probed->open();
}

PcmTap LiveSegments::tap() {
    std::weak_ptr<LiveSegments> weak = weak_from_this();
    return [weak](const qint16* samples, qsizetype count) {
        if (auto self = weak.lock())
            self->take(samples, count);
    };
}

void LiveSegments::take(const qint16* samples, qsizetype count) {
    if (m_cancelled)
        return;
    for (PcmSegment& segment : m_segmenter.feed(samples, count))
        hand(std::move(segment));
    if (m_autoStopMs > 0 && !m_silenceSignalled && m_segmenter.silenceAfterSpeechMs() >= m_autoStopMs) {
        m_silenceSignalled = true;
        // From the event loop, not from inside the recorder's delivery: ending the dictation stops the recorder,
        // which lets go of the very tap that is running here.
        QMetaObject::invokeMethod(this, &LiveSegments::silenceReached, Qt::QueuedConnection);
    }
}

void LiveSegments::hand(PcmSegment segment) {
    // Silence alone is not worth a request: it has no text.
    if (!segment.speech || m_mode == Mode::wholeFile)
        return;
    if (m_mode == Mode::segments) {
        sendNow(segment);
        return;
    }
    m_waiting.push_back(std::move(segment));
    if (m_mode == Mode::unknown) {
        m_mode = Mode::probing;
        fireAndForget(probe(shared_from_this()), QStringLiteral("LiveSegments probe failed: "));
    }
}

void LiveSegments::sendNow(const PcmSegment& segment) {
    const int rate = m_segmenter.config().sampleRate;
    const auto count = qsizetype(segment.samples.size());
    m_dictation->send(wavFromPcm16(segment.samples.data(), count, rate), count * 1000 / rate);
}

QCoro::Task<std::optional<Json>> LiveSegments::finish() {
    auto self = shared_from_this();
    // No pause, no probe: the recording is one segment, and the whole-file upload is just that.
    if (m_mode == Mode::unknown || m_cancelled)
        co_return std::nullopt;
    hand(m_segmenter.finish());
    co_await Latch::wait(m_probed);
    if (self->m_cancelled || self->m_mode != Mode::segments)
        co_return std::nullopt;
    // No speech found at all: the detector may have missed a quiet voice, which the whole file still has.
    if (self->m_dictation->count() == 0)
        co_return std::nullopt;
    try {
        auto finishing = self->m_dictation->finish();
        Json answer = co_await std::move(finishing);
        co_return answer;
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("LiveSegments: the segments failed, uploading the whole recording: "), e);
    }
    // What the service holds of it is of no use any more.
    self->m_dictation->cancel();
    co_return std::nullopt;
}

void LiveSegments::cancel() {
    m_cancelled = true;
    m_waiting.clear();
    if (m_dictation)
        m_dictation->cancel();
    m_probed->open();
}
