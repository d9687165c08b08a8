/*
 * Produces the benchmark's speech input by running espeak-ng piped into ffmpeg through sh, which
 * yields raw 16 kHz mono signed 16-bit samples. When that yields no bytes, it synthesizes ten
 * seconds of a 220 Hz tone plus Gaussian noise instead.
 */
#include "bench_pcm.h"

#include <QProcess>
#include <cmath>
#include <random>

std::vector<qint16> speechPcm() {
    QProcess p;
    p.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral(
             "espeak-ng -v cmn -s 160 --stdout '今天天气很好，我们去公园散步吧。语音输入测试，一二三四五六七八九十。'"
             " | ffmpeg -nostdin -loglevel error -i - -f s16le -ar 16000 -ac 1 -")});
    p.waitForFinished(30000);
    const QByteArray raw = p.readAllStandardOutput();
    std::vector<qint16> pcm(size_t(raw.size()) / 2);
    if (!pcm.empty()) {
        memcpy(pcm.data(), raw.constData(), pcm.size() * 2);
        return pcm;
    }
    // The fixed seed makes the fallback identical on every run.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 1500);
    pcm.resize(16000 * 10);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = qint16(8000 * std::sin(2 * M_PI * 220 * double(i) / 16000) + noise(rng));
    return pcm;
}
