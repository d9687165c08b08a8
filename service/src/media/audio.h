#pragma once

#include "core/temp_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;

// What FFmpeg finds in an audio file, and how it is named when sent upstream.
struct AudioInfo {
    std::string container;   // demuxer name, e.g. "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "wav"
    std::string codec;       // e.g. "aac", "opus", "pcm_s16le"
    int64_t durationMs = -1; // -1 when unknown
    int64_t sizeBytes = 0;
    std::string extension;   // for the upload name: "m4a", "webm", "ogg", "wav", "mp3", "flac"
    std::string mimeType;    // of the upload
    bool sendAsIs = false;   // the container is one the upstream accepts; false: it is rewrapped first
};

// The answer to an upload that is not audio in one of the accepted containers.
// The formats the service takes are the ones its FFmpeg reads: the Windows build's FFmpeg (the SDK's) has the
// MP4/M4A, WAV and AAC demuxers and the AAC decoder only (16-bit PCM in WAV needs no decoder).
#ifdef _WIN32
inline constexpr const char* kUnsupportedAudioDetail = "无法识别的音频格式：只接受 M4A/MP4/MOV、WAV、AAC 音频文件";
#else
inline constexpr const char* kUnsupportedAudioDetail =
    "无法识别的音频格式：只接受 M4A/MP4/MOV、WebM/Matroska、Ogg、WAV、MP3、FLAC、AAC、AMR 音频文件";
#endif

// An upload opened by FFmpeg, closed when the pointer goes.
struct InputCloser {
    void operator()(AVFormatContext* c) const;
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// Whether an FFmpeg AVCodecID is one of the speech codecs the service decodes (AAC, MP3, Opus, Vorbis, FLAC, PCM,
// AMR). The containers it opens may carry any codec; no other decoder ever sees an upload.
bool isSpeechCodec(int codecId);

// Opens an uploaded file and finds its audio stream (`streamIndex`). Throws ApiError 415 when FFmpeg cannot read
// it or it holds no audio.
Input openInput(const std::filesystem::path& file, int& streamIndex);

// Recognises the audio from the bytes of the file (the client's MIME type is not trusted). Throws ApiError 415
// when the file holds no audio FFmpeg can read, or audio in a codec that cannot be sent on without re-encoding.
AudioInfo probeAudio(const std::filesystem::path& file);

// Cuts the audio into pieces of at most `maxBytes` each, in order, without re-encoding (packets are copied into a
// container of the same codec). Each piece is a TempFile in `dir`. A file that needs no cutting and is in an
// accepted container comes back as one piece that is the file itself (not owned).
struct AudioPiece {
    std::filesystem::path path;
    std::string extension;
    std::string mimeType;
};
std::vector<AudioPiece> splitAudio(const std::filesystem::path& file, const AudioInfo& info, int64_t maxBytes,
                                   const std::filesystem::path& dir, std::vector<TempFile>& owned);
