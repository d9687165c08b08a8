#pragma once

// Reads an audio file back with libavformat/libavcodec and reports what a player would see.

#include <QString>

struct AudioProbe {
    bool ok = false;
    QString error;
    QString format;   // demuxer names, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    QString codec;    // e.g. "aac"
    int profile = -1; // FF_PROFILE_AAC_LOW for AAC-LC
    int sampleRate = 0;
    int channels = 0;
    qint64 bitRate = 0;
    double durationS = 0; // container duration
    qint64 decodedSamples = 0;
    double peak = 0; // largest decoded sample magnitude, 0..1
    double rms = 0;
};

AudioProbe probeAudioFile(const QString& path);
int aacLowProfile();
