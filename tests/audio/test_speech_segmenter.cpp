// The speech segmenter on synthetic PCM, tones as speech and silence (or a quiet noise) as pauses: how many
// segments, where they are cut (never inside a tone, except the forced cut of an over-long segment at its quietest
// frame), which hold speech, and the silence measured after the last speech.

#include "audio/speech_segmenter.h"
#include "audio/synthetic_speech.h"

#include <QTest>
#include <vector>

namespace {

// Fed in pieces the size of no frame, as the microphone hands them over.
std::vector<PcmSegment> segment(const Synth& synth, SpeechSegmenter& segmenter) {
    std::vector<PcmSegment> all;
    constexpr qsizetype kPiece = 1234;
    for (qsizetype at = 0; at < qsizetype(synth.pcm.size()); at += kPiece) {
        const qsizetype n = std::min(kPiece, qsizetype(synth.pcm.size()) - at);
        for (PcmSegment& s : segmenter.feed(synth.pcm.data() + at, n))
            all.push_back(std::move(s));
    }
    all.push_back(segmenter.finish());
    return all;
}

} // namespace

class TestSpeechSegmenter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pauses_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("segments"); // all, the last (the rest at finish) included
        QTest::addColumn<int>("withSpeech");
        QTest::newRow("one phrase") << "s300 t2000 s300" << 1 << 1;
        QTest::newRow("three phrases, long pauses") << "t1500 s800 t1500 s900 t1500" << 3 << 3;
        QTest::newRow("a short pause is no cut") << "t1500 s400 t1500 s500 t1200" << 1 << 1;
        QTest::newRow("a short first word waits for more") << "t300 s800 t1500" << 1 << 1;
        QTest::newRow("a short word alone is cut after a longer pause") << "t300 s2000 t1500" << 2 << 2;
        QTest::newRow("trailing silence is a segment without speech") << "t1500 s800 t1500 s3000" << 3 << 2;
        QTest::newRow("under a quiet noise") << "n t1500 s800 t1500 s800 t1500 s800" << 4 << 3;
        QTest::newRow("twelve pauses") << "t2000 s800 t2000 s800 t2000 s800 t2000 s800 t2000 s800 t2000 s800 "
                                          "t2000 s800 t2000 s800 t2000 s800 t2000 s800 t2000 s800 t2000 s800 t2000"
                                       << 13 << 13;
        QTest::newRow("silence only") << "s3000" << 1 << 0;
        QTest::newRow("noise only") << "n s3000" << 1 << 0;
    }
    void pauses() {
        QFETCH(QString, script);
        QFETCH(int, segments);
        QFETCH(int, withSpeech);
        const Synth synth = synthesise(script);
        SpeechSegmenter segmenter;
        const std::vector<PcmSegment> got = segment(synth, segmenter);
        QCOMPARE(int(got.size()), segments);
        QCOMPARE(int(std::count_if(got.begin(), got.end(), [](const PcmSegment& s) { return s.speech; })), withSpeech);
        // In order without overlap up to the end of the recording (only silence before speech may be left out).
        for (size_t i = 1; i < got.size(); ++i)
            QVERIFY(got[i].startSample >= got[i - 1].startSample + qint64(got[i - 1].samples.size()));
        QCOMPARE(got.back().startSample + qint64(got.back().samples.size()), qint64(synth.pcm.size()));
        // Each one is the recording's own samples.
        for (const PcmSegment& s : got) {
            QVERIFY(std::equal(s.samples.begin(), s.samples.end(), synth.pcm.begin() + s.startSample));
        }
        // No cut inside a tone, and each tone whole in one segment with speech.
        for (size_t i = 1; i < got.size(); ++i) {
            const qint64 cut = got[i].startSample;
            for (const auto& [from, to] : synth.tones)
                QVERIFY2(cut <= from || cut >= to,
                         qPrintable(QStringLiteral("cut at %1 ms").arg(cut * 1000 / kSynthRate)));
        }
        for (const auto& [from, to] : synth.tones) {
            const auto in = std::find_if(got.begin(), got.end(), [from](const PcmSegment& s) {
                return s.startSample <= from && from < s.startSample + qint64(s.samples.size());
            });
            QVERIFY(in != got.end());
            QVERIFY(in->speech);
            QVERIFY(to <= in->startSample + qint64(in->samples.size()));
        }
    }

    // Without a pause a segment is cut at its quietest frame once it is 25 s long (here a dip to a third of the
    // level at 20 s), and the next one goes on from there.
    void longSpeechIsCutAtItsQuietestFrame() {
        const Synth synth = synthesise(QStringLiteral("t20000 q200 t10000"));
        SpeechSegmenter segmenter;
        const std::vector<PcmSegment> got = segment(synth, segmenter);
        QCOMPARE(got.size(), size_t(2));
        const qint64 cutMs = got[1].startSample * 1000 / kSynthRate;
        QVERIFY2(cutMs >= 20000 && cutMs < 20200, qPrintable(QString::number(cutMs)));
        QVERIFY(got[0].speech && got[1].speech);
        QVERIFY(qint64(got[0].samples.size()) <= qint64(25) * kSynthRate);
    }

    void leadingSilenceIsNotKept() {
        const Synth synth = synthesise(QStringLiteral("s6000 t1500"));
        SpeechSegmenter segmenter;
        const std::vector<PcmSegment> got = segment(synth, segmenter);
        QCOMPARE(got.size(), size_t(1));
        QVERIFY(got[0].speech);
        // At most the configured lead (and the frames before the drop) of the six seconds of silence.
        QVERIFY2(got[0].startSample >= qint64(5) * kSynthRate, qPrintable(QString::number(got[0].startSample)));
    }

    void silenceAfterSpeech_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("silenceMs"); // -1: no speech yet
        QTest::newRow("before any speech") << "s2000" << -1;
        QTest::newRow("after a phrase") << "t1000 s2000" << 2000;
        QTest::newRow("after the last of two") << "t1000 s3000 t800 s1500" << 1500;
        QTest::newRow("still speaking") << "t1000 s300 t500" << 0;
    }
    void silenceAfterSpeech() {
        QFETCH(QString, script);
        QFETCH(int, silenceMs);
        const Synth synth = synthesise(script);
        SpeechSegmenter segmenter;
        (void)segmenter.feed(synth.pcm.data(), qsizetype(synth.pcm.size()));
        const qint64 got = segmenter.silenceAfterSpeechMs();
        if (silenceMs < 0)
            QCOMPARE(got, qint64(-1));
        else
            QVERIFY2(std::abs(got - silenceMs) <= 60, qPrintable(QString::number(got)));
    }
};

QTEST_GUILESS_MAIN(TestSpeechSegmenter)
#include "test_speech_segmenter.moc"
