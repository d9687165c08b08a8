#pragma once

// Speech the synthetic model of the local-engine tests hears: asr/make_sense_voice_model.py writes a model whose
// tokens are pure tones and whose blank is silence, so a test says a text by playing its tones with pauses between.

#include "pcm_wav.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#ifndef MIRELO_MODEL_SCRIPT
#error "MIRELO_MODEL_SCRIPT must name the model maker"
#endif

inline constexpr int kRate = 16000;

// Makes a model folder with the maker script; `kind` as the script takes it.
inline bool makeModel(const QString& dir, const QString& kind = QStringLiteral("sense-voice"), bool int8Name = false,
                      const QString& tonesFile = {}) {
    QDir().mkpath(dir);
    QStringList args{QStringLiteral(MIRELO_MODEL_SCRIPT), dir, QStringLiteral("--kind"), kind};
    if (int8Name)
        args << QStringLiteral("--int8-name");
    if (!tonesFile.isEmpty())
        args << QStringLiteral("--tones") << tonesFile;
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning("%s", p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// What the model hears as each token (the maker writes the table).
inline QMap<QString, double> g_tones;

// 16 kHz mono float "speech": each character a 0.4 s tone of its token, `gap` seconds of silence between them.
inline std::vector<float> speak(const QString& text, double gap = 0.3, double lead = 0.3, double tone = 0.4) {
    std::vector<float> s(size_t(lead * kRate), 0.0f);
    for (const QChar c : text) {
        const double f = g_tones.value(QString(c), 0);
        for (int i = 0; i < int(tone * kRate); ++i)
            s.push_back(float(0.3 * std::sin(2 * M_PI * f * i / kRate)));
        s.insert(s.end(), size_t(gap * kRate), 0.0f);
    }
    return s;
}

// The samples as a 16-bit PCM WAV file.
inline QByteArray wavOf(const std::vector<float>& samples) {
    std::string pcm(samples.size() * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = int16_t(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
        pcm[2 * i] = char(v & 0xff);
        pcm[2 * i + 1] = char((v >> 8) & 0xff);
    }
    return QByteArray::fromStdString(pcm16MonoWav(pcm));
}

// Reads the token -> frequency table the maker wrote with --tones.
inline bool loadTones(const QString& file) {
    QFile t(file);
    if (!t.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(t.readAll()).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        g_tones[it.key()] = it.value().toDouble();
    return g_tones.size() == 8;
}
