#pragma once

// Synthetic microphone audio for the segment tests: tones as speech, silence (or a quiet noise) as pauses.

#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr int kSynthRate = 16000;

// A script of the recording: "t1500" a tone of 1500 ms, "s800" silence of 800 ms, "q200" a tone at a third of the
// level; "n" before them all lays a quiet noise (about -45 dBFS) under the whole recording.
struct Synth {
    std::vector<qint16> pcm;
    QList<QPair<qint64, qint64>> tones; // sample ranges of the tones
};

inline Synth synthesise(const QString& script) {
    Synth out;
    bool noise = false;
    QRandomGenerator random(7);
    for (const QString& step : script.split(u' ', Qt::SkipEmptyParts)) {
        if (step == QLatin1String("n")) {
            noise = true;
            continue;
        }
        const qint64 n = qint64(step.mid(1).toInt()) * kSynthRate / 1000;
        const qint64 start = qint64(out.pcm.size());
        const bool tone = step[0] != u's';
        const double level = step[0] == u'q' ? 0.1 : 0.3;
        for (qint64 i = 0; i < n; ++i) {
            double v = 0;
            if (tone) {
                const double edge = std::min(1.0, double(std::min(i, n - i)) / (kSynthRate * 0.01));
                v = level * edge * std::sin(2 * std::numbers::pi * 220 * double(i) / kSynthRate);
            }
            if (noise)
                v += 0.008 * (random.generateDouble() * 2 - 1);
            out.pcm.push_back(qint16(std::lround(v * 32767)));
        }
        if (tone)
            out.tones.append({start, start + n});
    }
    return out;
}

} // namespace
