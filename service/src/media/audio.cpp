/*
 * Checks uploaded audio with FFmpeg and prepares it for a transcription upstream without
 * re-encoding. openInput opens a file under whitelists of demuxers, protocol and decoders, and
 * picks its best audio stream. probeAudio uses it to name the container and codec, map the codec
 * to an upload container and decide whether the bytes can go as they are. splitAudio either
 * returns that file or reopens it and copies its audio packets through PieceWriter into
 * size-bounded pieces, each a TempFile kept in the caller's vector.
 */
#include "media/audio.h"

#include "core/api_error.h"
#include "core/platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <memory>
#include <mutex>
#include <stdexcept>

void InputCloser::operator()(AVFormatContext* c) const {
    // avformat_close_input takes the pointer's address and nulls it, so the by-value copy lets a
    // const deleter call it.
    avformat_close_input(&c);
}

namespace {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A muxer name for avformat_alloc_output_context2, plus the file extension and MIME type of the
// upload.
struct Target {
    const char* muxer;
    const char* extension;
    const char* mimeType;
};

// The container a codec is rewrapped into: one the OpenAI-style transcription endpoints accept.
const Target* targetFor(AVCodecID codec) {
    // Statics, so the returned pointers stay valid after the call.
    static const Target m4a{"ipod", "m4a", "audio/mp4"};
    static const Target mp3{"mp3", "mp3", "audio/mpeg"};
    static const Target webm{"webm", "webm", "audio/webm"};
    static const Target ogg{"ogg", "ogg", "audio/ogg"};
    static const Target flac{"flac", "flac", "audio/flac"};
    static const Target wav{"wav", "wav", "audio/wav"};
    switch (codec) {
    // AAC is written by the "ipod" muxer under an .m4a name.
    case AV_CODEC_ID_AAC: return &m4a;
    case AV_CODEC_ID_MP3: return &mp3;
    case AV_CODEC_ID_OPUS: return &webm;
    case AV_CODEC_ID_VORBIS: return &ogg;
    case AV_CODEC_ID_FLAC: return &flac;
    // Little-endian PCM, 8-bit, A-law and mu-law all go into WAV; big-endian PCM, AAC LATM and AMR
    // have no target here, so probeAudio and splitAudio answer them with 415.
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW: return &wav;
    default: return nullptr;
    }
}

void quietFfmpeg() {
    static std::once_flag once;
    // call_once sets FFmpeg's global log level a single time, even when several threads open
    // inputs at once.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// Uploads are opened only by the demuxers of the audio formats the service takes (names as FFmpeg's demuxers
// call themselves; "mov" is MP4/M4A/MOV, "matroska" is also WebM), and only through the file protocol for the
// upload itself. Everything else FFmpeg can read (playlists, concat lists, image sequences, …) would open further
// files or addresses named inside the upload.
#ifdef _WIN32
constexpr const char* kAcceptedDemuxers = "mov,wav,aac";
#else
constexpr const char* kAcceptedDemuxers = "mov,matroska,webm,ogg,wav,mp3,flac,aac,amr,amrnb,amrwb";
#endif

// The decoders FFmpeg may open while it looks into a headerless stream: those of the speech codecs the accepted
// containers carry (AAC, MP3, Opus, Vorbis, FLAC, PCM, AMR), by their names in FFmpeg and its external libraries.
constexpr const char* kAcceptedDecoders =
    "aac,aac_fixed,aac_latm,mp3,mp3float,opus,libopus,vorbis,libvorbis,flac,pcm_s16le,pcm_s16be,pcm_s24le,"
    "pcm_s32le,pcm_f32le,pcm_u8,pcm_alaw,pcm_mulaw,amrnb,amrwb,libopencore_amrnb,libopencore_amrwb";

} // namespace

// Wider than targetFor: it also admits codecs that can be decoded but not rewrapped, such as AMR
// and big-endian 16-bit PCM.
bool isSpeechCodec(int codecId) {
    switch (AVCodecID(codecId)) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_AMR_NB:
    case AV_CODEC_ID_AMR_WB: return true;
    default: return false;
    }
}

Input openInput(const std::filesystem::path& file, int& streamIndex) {
    quietFfmpeg();
    AVDictionary* rawOptions = nullptr;
    // Whitelists go in as open options: only the listed demuxers may probe the file, and only the
    // file protocol may be opened.
    av_dict_set(&rawOptions, "format_whitelist", kAcceptedDemuxers, 0);
    av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    // MP4 data references may name other files; never follow them.
    av_dict_set(&rawOptions, "enable_drefs", "0", 0);
    av_dict_set(&rawOptions, "codec_whitelist", kAcceptedDecoders, 0);
    AVFormatContext* raw = nullptr;
    // On failure avformat_open_input frees the context and leaves raw null, so only the dictionary
    // still needs freeing.
    const int opened = avformat_open_input(&raw, pathUtf8(file).c_str(), nullptr, &rawOptions);
    // Wrapped after the call, because the call may replace the dictionary with one holding the
    // options it did not use.
    std::unique_ptr<AVDictionary, DictFree> options(rawOptions);
    if (opened < 0)
        throw ApiError(415, kUnsupportedAudioDetail);
    // From here the Input owns the context, so each throw below closes it.
    Input input(raw);
    // Containers with a header (MP4, WebM, Ogg, WAV) already name the codec and its parameters; reading and
    // decoding packets to find them is only needed for headerless streams.
    bool known = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* p = input->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE && p->sample_rate > 0 &&
            p->ch_layout.nb_channels > 0)
            known = true;
    }
    // Only when no audio stream already had a codec, a sample rate and channels does FFmpeg read
    // ahead to find them.
    if (!known && avformat_find_stream_info(input.get(), nullptr) < 0)
        throw ApiError(415, "无法读取音频内容");
    // Negative when the file has no audio stream at all.
    streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        throw ApiError(415, "文件里没有音频");
    return input;
}

namespace {

// Writes one piece: a single-stream output in the target's muxer with the input stream's
// parameters copied. The constructor writes the header, write adds packets, finish writes the
// trailer, and the destructor closes the file whether or not finish ran.
class PieceWriter {
public:
    PieceWriter(const Target& target, const AVStream* in, const std::filesystem::path& path) : m_inTb(in->time_base) {
        if (avformat_alloc_output_context2(&m_out, nullptr, target.muxer, pathUtf8(path).c_str()) < 0 || !m_out)
            throw std::runtime_error("cannot create muxer");
        AVStream* out = avformat_new_stream(m_out, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
            throw std::runtime_error("cannot copy stream parameters");
        // The input container's tag may not be valid in the output one; zero lets the muxer
        // choose.
        out->codecpar->codec_tag = 0;
        // Only a request: avformat_write_header may pick another time base, which is why write
        // rescales to the stream's time base as it stands after the header.
        out->time_base = in->time_base;
        if (avio_open(&m_out->pb, pathUtf8(path).c_str(), AVIO_FLAG_WRITE) < 0)
            throw std::runtime_error("cannot open piece for writing");
        if (avformat_write_header(m_out, nullptr) < 0)
            throw std::runtime_error("cannot write piece header");
    }
    ~PieceWriter() {
        if (m_out) {
            if (m_out->pb)
                avio_closep(&m_out->pb);
            avformat_free_context(m_out);
        }
    }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Packets keep their spacing but each piece starts at zero.
    void write(AVPacket* packet) {
        if (m_first == AV_NOPTS_VALUE)
            m_first = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (m_first != AV_NOPTS_VALUE) {
            if (packet->pts != AV_NOPTS_VALUE)
                packet->pts -= m_first;
            if (packet->dts != AV_NOPTS_VALUE)
                packet->dts -= m_first;
        }
        av_packet_rescale_ts(packet, m_inTb, m_out->streams[0]->time_base);
        packet->stream_index = 0;
        // The byte position in the upload means nothing in the new file.
        packet->pos = -1;
        if (av_interleaved_write_frame(m_out, packet) < 0)
            throw std::runtime_error("cannot write packet");
    }
    void finish() {
        if (av_write_trailer(m_out) < 0)
            throw std::runtime_error("cannot finish piece");
    }

private:
    AVFormatContext* m_out = nullptr;
    AVRational m_inTb;
    int64_t m_first = AV_NOPTS_VALUE;
};

} // namespace

AudioInfo probeAudio(const std::filesystem::path& file) {
    int streamIndex = -1;
    Input input = openInput(file, streamIndex);
    const AVStream* stream = input->streams[streamIndex];
    AudioInfo info;
    info.container = input->iformat->name;
    info.codec = avcodec_get_name(stream->codecpar->codec_id);
    // Taken from the filesystem, not from FFmpeg; file_size throws
    // std::filesystem::filesystem_error if the file cannot be read.
    info.sizeBytes = static_cast<int64_t>(std::filesystem::file_size(file));
    // The container duration is in AV_TIME_BASE units (microseconds): 2,500,000 gives 2500 ms.
    // Otherwise the stream's own duration is rescaled; with neither, durationMs stays -1.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        info.durationMs = input->duration / (AV_TIME_BASE / 1000);
    else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        info.durationMs = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});

    const Target* target = targetFor(stream->codecpar->codec_id);
    if (!target)
        throw ApiError(415, "不支持的音频编码：" + info.codec);
    info.extension = target->extension;
    info.mimeType = target->mimeType;
    // Containers the upstream takes as they are, named by what the bytes hold.
    const std::string c = info.container;
    const bool onlyAudio = input->nb_streams == 1;
    // The MP4 family demuxer is named "mov,mp4,m4a,3gp,3g2,mj2"; only AAC in it goes as is, other
    // codecs in MP4 are rewrapped.
    if (c.find("mp4") != std::string::npos && target->extension == std::string("m4a")) {
        info.sendAsIs = true;
    } else if (c == "matroska,webm" && stream->codecpar->codec_id == AV_CODEC_ID_OPUS) {
        info.sendAsIs = true;
    } else if (c == "ogg" || c == "wav" || c == "mp3" || c == "flac") {
        info.sendAsIs = true;
        // For Ogg and WAV the upload is named by the container, not the codec: FLAC or Opus in Ogg
        // still goes as .ogg with audio/ogg.
        if (c == "ogg") {
            info.extension = "ogg";
            info.mimeType = "audio/ogg";
        } else if (c == "wav") {
            info.extension = "wav";
            info.mimeType = "audio/wav";
        }
    }
    if (!onlyAudio)
        info.sendAsIs = false; // video or extra tracks: send only the audio
    return info;
}

std::vector<AudioPiece> splitAudio(const std::filesystem::path& file, const AudioInfo& info, int64_t maxBytes,
                                   const std::filesystem::path& dir, std::vector<TempFile>& owned) {
    // The file itself is returned and nothing is added to owned.
    if (info.sendAsIs && info.sizeBytes <= maxBytes)
        return {AudioPiece{file, info.extension, info.mimeType}};

    int streamIndex = -1;
    Input input = openInput(file, streamIndex);
    const AVStream* in = input->streams[streamIndex];
    const Target* target = targetFor(in->codecpar->codec_id);
    if (!target)
        throw ApiError(415, "不支持的音频编码：" + info.codec);

    // Room for the container's own bytes (headers, index) within each piece.
    const int64_t budget = std::max<int64_t>(4096, maxBytes - maxBytes / 10 - 4096);
    std::vector<AudioPiece> pieces;
    std::unique_ptr<PieceWriter> writer;
    int64_t pieceBytes = 0;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    try {
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            // Packets of other streams (video, extra tracks) are dropped, so pieces hold only the
            // chosen audio.
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet.get());
                continue;
            }
            // A packet that would pass the budget starts a new piece; a single packet larger than
            // the budget still goes whole into a fresh piece.
            if (writer && pieceBytes + packet->size > budget) {
                writer->finish();
                writer.reset();
            }
            if (!writer) {
                // The TempFile is added to owned before the writer opens, so a piece that fails
                // midway is still held there.
                owned.emplace_back(dir, std::string(".") + target->extension);
                pieces.push_back({owned.back().path(), target->extension, target->mimeType});
                std::filesystem::remove(owned.back().path()); // the muxer creates it again
                writer = std::make_unique<PieceWriter>(*target, in, owned.back().path());
                std::error_code ignored;
                // Pieces are owner-only; a failure to set this is ignored.
                std::filesystem::permissions(owned.back().path(),
                                             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                             ignored);
                pieceBytes = 0;
            }
            pieceBytes += packet->size;
            writer->write(packet.get());
            av_packet_unref(packet.get());
        }
        if (writer)
            writer->finish();
    } catch (const std::runtime_error& e) {
        // An ApiError caught here passes on unchanged; every other runtime_error from the muxing
        // steps becomes 415.
        if (dynamic_cast<const ApiError*>(&e))
            throw;
        throw ApiError(415, "无法切分音频");
    }
    // No packet of the audio stream was read, so nothing was written.
    if (pieces.empty())
        throw ApiError(415, "音频里没有内容");
    return pieces;
}
