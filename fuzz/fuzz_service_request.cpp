// The service's request bodies: the strict JSON reader with its nesting bound and the audio body reader that cuts
// the audio value out of the buffer. Whatever the bytes, they end in an object or an ApiError with a 4xx status;
// the two readers agree on the object when both accept.
#include "core/api_error.h"
#include "http/request_json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool plainOk = false;
    json plain;
    try {
        std::string body = bytes;
        plain = parseRequestObject(body);
        plainOk = true;
    } catch (const ApiError& e) {
        if (e.status() < 400 || e.status() > 499)
            std::abort();
    }
    try {
        AudioRequest audio = parseAudioRequest(std::string(bytes));
        if (!audio.object.is_object())
            std::abort();
        if (audio.audioAt != std::string::npos) {
            if (audio.audioAt + audio.audioLength > audio.raw.size())
                std::abort();
            // The cut value is the one the full parse finds.
            if (plainOk && plain.contains("audio_base64") && plain["audio_base64"].is_string() &&
                plain["audio_base64"].get<std::string>() != audio.raw.substr(audio.audioAt, audio.audioLength))
                std::abort();
        }
    } catch (const ApiError& e) {
        if (e.status() < 400 || e.status() > 499)
            std::abort();
    }
    return 0;
}
