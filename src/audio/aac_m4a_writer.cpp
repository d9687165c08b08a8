#include "audio/aac_m4a_writer.h"

#include "audio/ffmpeg_library.h"
#include "audio/private_file.h"
#include "common/errors.h"

#include <QFile>
#include <algorithm>

namespace {

QString avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg().av_strerror(err, buf, sizeof buf);
    return QString::fromLocal8Bit(buf);
}

[[noreturn]] void fail(const QString& step, int err) {
    throw AudioCaptureException(QStringLiteral("录音编码失败（%1：%2）").arg(step, avErrorText(err)));
}

// The muxer writes through our own file descriptor: that way the file has owner-only access from the first
// byte on, instead of whatever avio_open would give it.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int writePacket(void* opaque, const uint8_t* buf, int size)
#else
int writePacket(void* opaque, uint8_t* buf, int size)
#endif
{
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const int64_t n = privateFileWrite(fd, buf + done, size - done);
        if (n < 0)
            return AVERROR(int(-n));
        done += int(n);
    }
    return size;
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    const int64_t r = (whence & AVSEEK_SIZE) ? privateFileSize(fd) : privateFileSeek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(int(-r)) : r;
}

} // namespace

struct AacM4aWriter::State {
    const FfmpegLibrary* av = nullptr; // set by open(): FFmpeg is loaded by the first one
    int fd = -1;
    QString path;
    AVFormatContext* fmt = nullptr;
    AVIOContext* avio = nullptr;
    AVCodecContext* enc = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<qint16> pending; // interleaved samples not yet making a whole frame
    int channels = 1;
    int frameSize = 1024;
    int bitRate = 0;
    int64_t nextPts = 0;
    qint64 samplesWritten = 0;
    bool headerWritten = false;
    bool finished = false;
    std::exception_ptr failure; // the first encoder or file error
};

AacM4aWriter::AacM4aWriter() : d(std::make_unique<State>()) {}

AacM4aWriter::~AacM4aWriter() {
    if (!isOpen())
        return;
    try {
        finish();
    } catch (const std::exception&) {
        close(false);
    }
}

int AacM4aWriter::maxAacLcBitRate(int sampleRate, int channels) {
    // An AAC frame of 1024 samples may use at most 6144 bits per channel (the size of the decoder's input
    // buffer), so at 16 kHz mono the ceiling is 96 kbit/s.
    return int(qint64(6144) * sampleRate / 1024) * channels;
}

bool AacM4aWriter::isOpen() const {
    return d->fd >= 0;
}
bool AacM4aWriter::hasFailed() const {
    return d->failure != nullptr;
}
int AacM4aWriter::bitRate() const {
    return d->bitRate;
}
qint64 AacM4aWriter::samplesWritten() const {
    return d->samplesWritten;
}

void AacM4aWriter::open(const QString& path, int sampleRate, int channels, int bitRate) {
    if (isOpen())
        throw StateError(QStringLiteral("AacM4aWriter is already open"));
    const FfmpegLibrary& av = ffmpeg();
    // FFmpeg reports encoder statistics on stderr at close; only its errors are of interest here.
    static const bool quiet = [&av] {
        if (av.av_log_get_level() > AV_LOG_ERROR)
            av.av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    d = std::make_unique<State>();
    d->av = &av;
    d->path = path;
    d->channels = channels;

    QString openError;
    d->fd = openPrivateFile(path, openError);
    if (d->fd < 0)
        throw AudioCaptureException(QStringLiteral("无法创建录音文件（%1）").arg(openError));

    try {
        const AVCodec* codec = av.avcodec_find_encoder_by_name("aac");
        if (!codec)
            throw AudioCaptureException(QStringLiteral("录音编码失败（找不到 AAC 编码器）"));
        d->enc = av.avcodec_alloc_context3(codec);
        d->enc->sample_rate = sampleRate;
        d->enc->sample_fmt = AV_SAMPLE_FMT_FLTP; // the only input format of the native encoder
        av.av_channel_layout_default(&d->enc->ch_layout, channels);
        d->enc->profile = FF_PROFILE_AAC_LOW;
        d->enc->time_base = AVRational{1, sampleRate};
        // Ask for the configured rate, clamped to what AAC-LC can carry at this sample rate and channel
        // count (128 kbit/s asked at 16 kHz mono becomes 96 kbit/s). The encoder would clamp on its own with
        // a warning; clamping here keeps the figure we report equal to the one in use.
        d->bitRate = std::min(bitRate, maxAacLcBitRate(sampleRate, channels));
        d->enc->bit_rate = d->bitRate;

        const AVOutputFormat* ofmt = av.av_guess_format("ipod", nullptr, nullptr);
        if (!ofmt)
            throw AudioCaptureException(QStringLiteral("录音编码失败（找不到 MP4 封装）"));
        int err = av.avformat_alloc_output_context2(&d->fmt, ofmt, nullptr, nullptr);
        if (err < 0)
            fail(QStringLiteral("封装"), err);
        const QByteArray native = path.toUtf8();
        d->fmt->url = av.av_strdup(native.constData()); // the muxer checks the extension against the format
        if (d->fmt->oformat->flags & AVFMT_GLOBALHEADER)
            d->enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        err = av.avcodec_open2(d->enc, codec, nullptr);
        if (err < 0)
            fail(QStringLiteral("打开编码器"), err);
        d->frameSize = d->enc->frame_size > 0 ? d->enc->frame_size : 1024;

        d->stream = av.avformat_new_stream(d->fmt, nullptr);
        if (!d->stream)
            fail(QStringLiteral("封装"), AVERROR(ENOMEM));
        d->stream->time_base = d->enc->time_base;
        err = av.avcodec_parameters_from_context(d->stream->codecpar, d->enc);
        if (err < 0)
            fail(QStringLiteral("封装"), err);

        constexpr int kIoBuffer = 32 * 1024;
        auto* ioBuffer = static_cast<unsigned char*>(av.av_malloc(kIoBuffer));
        d->avio = av.avio_alloc_context(ioBuffer, kIoBuffer, 1, &d->fd, nullptr, writePacket, seekFile);
        if (!d->avio) {
            av.av_free(ioBuffer);
            fail(QStringLiteral("封装"), AVERROR(ENOMEM));
        }
        d->avio->seekable = AVIO_SEEKABLE_NORMAL;
        d->fmt->pb = d->avio;

        err = av.avformat_write_header(d->fmt, nullptr);
        if (err < 0)
            fail(QStringLiteral("写入文件头"), err);
        d->headerWritten = true;

        d->frame = av.av_frame_alloc();
        d->packet = av.av_packet_alloc();
        d->frame->format = AV_SAMPLE_FMT_FLTP;
        d->frame->sample_rate = sampleRate;
        av.av_channel_layout_copy(&d->frame->ch_layout, &d->enc->ch_layout);
        d->frame->nb_samples = d->frameSize;
        err = av.av_frame_get_buffer(d->frame, 0);
        if (err < 0)
            fail(QStringLiteral("分配缓冲"), err);
        d->pending.reserve(size_t(d->frameSize) * size_t(channels) * 2);
    } catch (...) {
        close(false);
        QFile::remove(path);
        throw;
    }
}

void AacM4aWriter::write(const qint16* samples, qsizetype count) {
    if (!isOpen() || d->finished)
        throw StateError(QStringLiteral("AacM4aWriter is not open"));
    if (d->failure)
        std::rethrow_exception(d->failure);
    d->pending.insert(d->pending.end(), samples, samples + count);
    try {
        while (d->pending.size() >= size_t(d->frameSize) * size_t(d->channels))
            encodePending(d->frameSize);
    } catch (...) {
        d->failure = std::current_exception();
        throw;
    }
}

// Moves the first `samplesPerChannel` pending samples into the frame (never more than a frame holds), drops
// them from the pending buffer before anything can fail, and encodes the frame.
void AacM4aWriter::encodePending(qsizetype samplesPerChannel) {
    const FfmpegLibrary& av = *d->av;
    const int n = int(std::min<qsizetype>(samplesPerChannel, d->frameSize));
    const size_t taken = size_t(n) * size_t(d->channels);
    Q_ASSERT(taken <= d->pending.size());
    int err = av.av_frame_make_writable(d->frame);
    if (err < 0)
        fail(QStringLiteral("分配缓冲"), err);
    d->frame->nb_samples = n;
    const qint16* src = d->pending.data();
    for (int c = 0; c < d->channels; ++c) {
        auto* dst = reinterpret_cast<float*>(d->frame->data[c]);
        for (int i = 0; i < n; ++i)
            dst[i] = float(src[size_t(i) * size_t(d->channels) + size_t(c)]) / 32768.0f;
    }
    d->pending.erase(d->pending.begin(), d->pending.begin() + qsizetype(taken));
    encodeFrame(false);
}

void AacM4aWriter::encodeFrame(bool flush) {
    const FfmpegLibrary& av = *d->av;
    int err;
    if (flush) {
        err = av.avcodec_send_frame(d->enc, nullptr);
    } else {
        d->frame->pts = d->nextPts;
        d->nextPts += d->frame->nb_samples;
        d->samplesWritten += d->frame->nb_samples;
        err = av.avcodec_send_frame(d->enc, d->frame);
    }
    if (err < 0)
        fail(QStringLiteral("编码"), err);
    drainPackets();
}

void AacM4aWriter::drainPackets() {
    const FfmpegLibrary& av = *d->av;
    for (;;) {
        int err = av.avcodec_receive_packet(d->enc, d->packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return;
        if (err < 0)
            fail(QStringLiteral("编码"), err);
        d->packet->stream_index = d->stream->index;
        av.av_packet_rescale_ts(d->packet, d->enc->time_base, d->stream->time_base);
        // One stream only: nothing to interleave, so each packet goes straight to the file.
        err = av.av_write_frame(d->fmt, d->packet);
        av.av_packet_unref(d->packet);
        if (err < 0)
            fail(QStringLiteral("写入文件"), err);
    }
}

void AacM4aWriter::finish() {
    if (!isOpen() || d->finished)
        return;
    d->finished = true;
    if (d->failure) {
        // The recording has a hole: close what there is (the caller decides what becomes of the file) and
        // report the first error, not whatever closing a broken file adds to it.
        try {
            close(true);
        } catch (...) {
        }
        std::rethrow_exception(d->failure);
    }
    try {
        // The encoder accepts a short last frame; anything longer goes in whole frames first.
        while (!d->pending.empty())
            encodePending(qsizetype(d->pending.size() / size_t(d->channels)));
        encodeFrame(true);
    } catch (...) {
        d->failure = std::current_exception();
        // Whatever reached the muxer is still worth a valid file.
        try {
            close(true);
        } catch (...) {
        }
        throw;
    }
    close(true);
}

// Runs only on a writer that open() has reached, so FFmpeg is loaded.
void AacM4aWriter::close(bool writeTrailer) {
    const FfmpegLibrary& av = *d->av;
    int trailerError = 0;
    if (d->fmt && d->headerWritten && writeTrailer)
        trailerError = av.av_write_trailer(d->fmt);
    if (d->avio) {
        av.avio_flush(d->avio);
        // A failed write of the buffered tail shows only here.
        if (trailerError >= 0 && d->avio->error < 0)
            trailerError = d->avio->error;
        av.av_freep(&d->avio->buffer);
        av.avio_context_free(&d->avio);
    }
    if (d->fmt) {
        d->fmt->pb = nullptr;
        av.avformat_free_context(d->fmt);
        d->fmt = nullptr;
    }
    av.avcodec_free_context(&d->enc);
    av.av_frame_free(&d->frame);
    av.av_packet_free(&d->packet);
    if (d->fd >= 0) {
        const int closeError = closePrivateFile(d->fd);
        if (closeError != 0 && trailerError >= 0)
            trailerError = AVERROR(closeError);
        d->fd = -1;
    }
    if (trailerError < 0 && writeTrailer)
        fail(QStringLiteral("写入文件尾"), trailerError);
}
