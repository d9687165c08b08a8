#pragma once

// FFmpeg as the recording's writer reaches it: through this table, filled when the first recording opens its file.
// libavcodec and libavformat pull in about a hundred further libraries (every codec the distribution builds in);
// linked into the executable they cost each start some 100 ms of dynamic linking before main() and the idle
// process some 20 MB, for a writer that is needed only once the user dictates. On Windows the libraries are
// linked as before and the table points at them.

#include <QFuture>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#define MIRELO_FFMPEG_FUNCTIONS(X)                                                                                     \
    X(av_channel_layout_copy)                                                                                          \
    X(av_channel_layout_default)                                                                                       \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_get_buffer)                                                                                             \
    X(av_frame_make_writable)                                                                                          \
    X(av_free)                                                                                                         \
    X(av_freep)                                                                                                        \
    X(av_log_get_level)                                                                                                \
    X(av_log_set_level)                                                                                                \
    X(av_malloc)                                                                                                       \
    X(av_strdup)                                                                                                       \
    X(av_strerror)                                                                                                     \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_free)                                                                                                  \
    X(av_packet_rescale_ts)                                                                                            \
    X(av_packet_unref)                                                                                                 \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_find_encoder_by_name)                                                                                    \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_parameters_from_context)                                                                                 \
    X(avcodec_receive_packet)                                                                                          \
    X(avcodec_send_frame)                                                                                              \
    X(av_guess_format)                                                                                                 \
    X(av_write_frame)                                                                                                  \
    X(av_write_trailer)                                                                                                \
    X(avformat_alloc_output_context2)                                                                                  \
    X(avformat_free_context)                                                                                           \
    X(avformat_new_stream)                                                                                             \
    X(avformat_write_header)                                                                                           \
    X(avio_alloc_context)                                                                                              \
    X(avio_context_free)                                                                                               \
    X(avio_flush)

struct FfmpegLibrary {
#define MIRELO_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
    MIRELO_FFMPEG_FUNCTIONS(MIRELO_FFMPEG_MEMBER)
#undef MIRELO_FFMPEG_MEMBER
};

// The loaded libraries; the first call loads them (from any thread, once). Throws AudioCaptureException naming the
// library or function that is missing, as the recording's error.
const FfmpegLibrary& ffmpeg();

// Loads them on a thread of its own (the first recording, while its microphone opens: the UI thread never waits
// for the dynamic linker); the future finishes when they are loaded or could not be (ffmpeg() then says why).
// Finished at once when they are loaded already.
QFuture<void> loadFfmpegInBackground();
