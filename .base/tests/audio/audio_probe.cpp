/*
 * Opens an audio file with libavformat, records its single stream's container, codec and
 * parameters, then decodes every packet with libavcodec to count samples and measure the peak and
 * RMS level. Each failing step sets a short error text and leaves ok false. The do/while(false)
 * lets those failures break out to one cleanup that frees the frame, packet, codec context and
 * input on every path.
 */
#include "audio_probe.h"

#include <QFile>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

int aacLowProfile() {
    return FF_PROFILE_AAC_LOW;
}

AudioProbe probeAudioFile(const QString& path) {
    AudioProbe p;
    AVFormatContext* fmt = nullptr;
    const QByteArray native = QFile::encodeName(path);
    if (avformat_open_input(&fmt, native.constData(), nullptr, nullptr) < 0) {
        p.error = QStringLiteral("cannot open");
        return p;
    }
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double sumSquares = 0;
    // Drains every frame the decoder has ready, reading each channel's plane as floats, which the
    // sample-format check below guarantees.
    auto takeFrames = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
                const auto* s = reinterpret_cast<const float*>(frame->extended_data[c]);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    p.peak = std::max(p.peak, double(std::fabs(s[i])));
                    sumSquares += double(s[i]) * double(s[i]);
                }
            }
            // Counts samples per channel, not summed over channels.
            p.decodedSamples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    do {
        if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams != 1) {
            p.error = QStringLiteral("no single stream");
            break;
        }
        const AVCodecParameters* par = fmt->streams[0]->codecpar;
        p.format = QString::fromLatin1(fmt->iformat->name);
        p.codec = QString::fromLatin1(avcodec_get_name(par->codec_id));
        p.profile = par->profile;
        p.sampleRate = par->sample_rate;
        p.channels = par->ch_layout.nb_channels;
        p.bitRate = par->bit_rate;
        p.durationS = fmt->duration > 0 ? double(fmt->duration) / AV_TIME_BASE : 0;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, par);
        // A missing decoder is caught here, after the context was already allocated so the cleanup
        // frees it. Only planar float output is accepted, because takeFrames reads that layout.
        if (!codec || avcodec_open2(dec, codec, nullptr) < 0 || dec->sample_fmt != AV_SAMPLE_FMT_FLTP) {
            p.error = QStringLiteral("no decoder");
            break;
        }
        bool broken = false;
        while (av_read_frame(fmt, pkt) >= 0) {
            // A rejected packet marks the file broken, but reading continues, so the counts still
            // cover everything that did decode.
            broken = broken || avcodec_send_packet(dec, pkt) < 0;
            av_packet_unref(pkt);
            takeFrames();
        }
        // A null packet starts draining, so the decoder hands out the frames it still holds.
        avcodec_send_packet(dec, nullptr);
        takeFrames();
        if (broken) {
            p.error = QStringLiteral("undecodable packet");
            break;
        }
        if (p.decodedSamples > 0)
            p.rms = std::sqrt(sumSquares / double(p.decodedSamples * std::max(1, p.channels)));
        p.ok = true;
    } while (false);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return p;
}
