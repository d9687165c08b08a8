// The media probe on uploaded bytes: every input is recognised as audio of an accepted container or refused with
// 415; nothing else escapes, and no other file is opened (the demuxer and protocol allow lists).
#include "core/api_error.h"
#include "media/audio.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/fuzz-media-XXXXXX";
        return std::filesystem::path(mkdtemp(tmpl));
    }();
    const std::filesystem::path file = dir / "upload.audio";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    try {
        const AudioInfo info = probeAudio(file);
        if (info.extension.empty() || info.mimeType.empty())
            std::abort();
    } catch (const ApiError& e) {
        if (e.status() != 415)
            std::abort();
    }
    return 0;
}
