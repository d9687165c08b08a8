#include "media/audio_decode.h"

#include "core/api_error.h"
#include "media/audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

struct PcmDecoder::Impl {
    Input input;
    int stream = -1;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool rawPcm = false;      // 16-bit PCM read straight from the packets (see the constructor)
    int rawFrameBytes = 0;    // bytes of one sample of every channel
    bool inputDone = false;   // no more packets: the decoder has been told to flush
    bool decoderDone = false; // the decoder has given out its last frame
    bool done = false;        // the resampler has been flushed too
    int pendingAt = -1;       // the frame in `frame` is converted up to this sample; -1: no frame held
    int bytesPerSample = 0;
    bool planar = false;
    int channels = 1;
    int64_t produced = 0;     // samples given out so far
    int64_t maxSamples = 0;

    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
    }

    void convert(const uint8_t** in, int inSamples, std::vector<float>& out) {
        const int room = swr_get_out_samples(swr, inSamples);
        if (room <= 0)
            return;
        const size_t at = out.size();
        out.resize(at + size_t(room));
        auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
        const int got = swr_convert(swr, &dst, room, in, inSamples);
        if (got < 0)
            throw ApiError(415, "音频重采样失败");
        out.resize(at + size_t(got));
        produced += got;
        if (produced > maxSamples)
            throw ApiError(413, "音频太长：解码后超过 " + std::to_string(maxSamples / kPcmRate / 60) + " 分钟的上限");
    }

    // Converts the held frame a slice at a time, and stops once `out` holds `wanted`: a frame that claims many
    // samples (or a rate far below kPcmRate, which multiplies them) never becomes one huge block.
    void convertPending(std::vector<float>& out, size_t wanted) {
        while (pendingAt >= 0 && out.size() < wanted) {
            const int left = frame->nb_samples - pendingAt;
            if (left <= 0) {
                av_frame_unref(frame);
                pendingAt = -1;
                break;
            }
            const int slice = std::min(left, kSliceSamples);
            const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
            const int planeCount = planar ? channels : 1;
            const size_t skip = size_t(pendingAt) * size_t(bytesPerSample) * size_t(planar ? 1 : channels);
            for (int p = 0; p < planeCount && p < AV_NUM_DATA_POINTERS; ++p)
                planes[p] = frame->extended_data[p] + skip;
            convert(planes, slice, out);
            pendingAt += slice;
        }
    }

    static constexpr int kSliceSamples = 4096;
};

PcmDecoder::PcmDecoder(const std::filesystem::path& file, int64_t maxSeconds) : d(std::make_unique<Impl>()) {
    d->maxSamples = maxSeconds * kPcmRate;
    d->input = openInput(file, d->stream);
    const AVCodecParameters* par = d->input->streams[d->stream]->codecpar;
    if (!isSpeechCodec(par->codec_id))
        throw ApiError(415, std::string("不支持的音频编码：") + avcodec_get_name(par->codec_id));
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    // A WAV of 16-bit PCM needs no decoder: its packets are the samples. Builds of FFmpeg without PCM decoders (the
    // Windows one) read it this way too.
    d->rawPcm = !decoder && par->codec_id == AV_CODEC_ID_PCM_S16LE;
    if (!decoder && !d->rawPcm)
        throw ApiError(415, std::string("不支持的音频编码：") + avcodec_get_name(par->codec_id));
    d->codec = avcodec_alloc_context3(decoder);
    if (!d->codec || avcodec_parameters_to_context(d->codec, par) < 0 ||
        (decoder && avcodec_open2(d->codec, decoder, nullptr) < 0))
        throw ApiError(415, std::string("无法解码音频：") + avcodec_get_name(par->codec_id));
    if (d->codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = d->codec->ch_layout.nb_channels;
        av_channel_layout_uninit(&d->codec->ch_layout);
        av_channel_layout_default(&d->codec->ch_layout, channels > 0 ? channels : 1);
    }
    if (d->codec->sample_rate <= 0)
        throw ApiError(415, "音频没有采样率");
    // Speech needs a few kHz; a header that claims 1 Hz would turn each byte into seconds of audio.
    if (d->codec->sample_rate < kMinSourceRate || d->codec->sample_rate > kMaxSourceRate)
        throw ApiError(415, "音频的采样率不合理：" + std::to_string(d->codec->sample_rate) + " Hz");
    const int channels = d->codec->ch_layout.nb_channels;
    if (channels < 1 || channels > 64)
        throw ApiError(415, "音频的声道数不合理：" + std::to_string(channels));
    const AVSampleFormat inFormat = d->rawPcm ? AV_SAMPLE_FMT_S16 : d->codec->sample_fmt;
    d->rawFrameBytes = 2 * d->codec->ch_layout.nb_channels;
    // Channels are mixed down to one; the resampler's own low-pass filter keeps what is above 8 kHz out.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&d->swr, &mono, AV_SAMPLE_FMT_FLT, kPcmRate, &d->codec->ch_layout, inFormat,
                            d->codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(d->swr) < 0)
        throw ApiError(415, "无法转换音频的采样率");
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->packet || !d->frame)
        throw std::bad_alloc();
    // Raw PCM has no decoder to name its sample format: it is the S16 the resampler was set up for.
    d->bytesPerSample = av_get_bytes_per_sample(inFormat);
    d->planar = av_sample_fmt_is_planar(inFormat) != 0;
    d->channels = channels;
    if (d->bytesPerSample <= 0)
        throw ApiError(415, "无法解码音频：未知的采样格式");
}

PcmDecoder::~PcmDecoder() = default;

bool PcmDecoder::read(std::vector<float>& out, size_t wanted) {
    while (d->rawPcm && out.size() < wanted && !d->done) {
        if (av_read_frame(d->input.get(), d->packet) < 0) {
            d->convert(nullptr, 0, out); // what the resampler still holds
            d->done = true;
            break;
        }
        if (d->packet->stream_index == d->stream) {
            const uint8_t* data = d->packet->data;
            d->convert(&data, d->packet->size / d->rawFrameBytes, out);
        }
        av_packet_unref(d->packet);
    }
    while (out.size() < wanted && !d->done) {
        // The rest of a frame being converted comes first, then frames the decoder already holds.
        if (d->pendingAt >= 0) {
            d->convertPending(out, wanted);
            continue;
        }
        const int r = avcodec_receive_frame(d->codec, d->frame);
        if (r == 0) {
            d->pendingAt = 0;
            continue;
        }
        if (r == AVERROR_EOF) {
            d->decoderDone = true;
        } else if (r != AVERROR(EAGAIN)) {
            // A damaged frame in the middle: what was decoded so far stands, the rest is skipped.
            d->decoderDone = true;
        }
        if (d->decoderDone) {
            d->convert(nullptr, 0, out); // what the resampler still holds
            d->done = true;
            break;
        }
        if (d->inputDone)
            continue;
        const int rr = av_read_frame(d->input.get(), d->packet);
        if (rr < 0) {
            avcodec_send_packet(d->codec, nullptr);
            d->inputDone = true;
            continue;
        }
        if (d->packet->stream_index == d->stream) {
            const int s = avcodec_send_packet(d->codec, d->packet);
            if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
                av_packet_unref(d->packet);
                throw ApiError(415, "音频数据损坏，无法解码");
            }
        }
        av_packet_unref(d->packet);
    }
    return !d->done;
}

size_t quietestCut(const float* samples, size_t n, size_t maxSamples, size_t searchSamples) {
    if (n <= maxSamples)
        return n;
    const size_t window = kPcmRate / 10; // 100 ms
    const size_t hop = kPcmRate / 100;   // 10 ms
    searchSamples = std::min(searchSamples, maxSamples);
    if (maxSamples < window || searchSamples < window)
        return maxSamples;
    const size_t from = maxSamples - searchSamples;
    size_t best = maxSamples;
    double bestEnergy = std::numeric_limits<double>::infinity();
    // The latest of equally quiet places wins: pieces stay as long as allowed.
    for (size_t start = from; start + window <= maxSamples; start += hop) {
        double energy = 0;
        for (size_t i = start; i < start + window; ++i)
            energy += double(samples[i]) * samples[i];
        if (energy <= bestEnergy) {
            bestEnergy = energy;
            best = start + window / 2;
        }
    }
    return best;
}

bool isSilent(const float* samples, size_t n, float threshold) {
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(samples[i]) > threshold)
            return false;
    return true;
}
