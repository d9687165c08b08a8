#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// What the local speech engine hears: 16 kHz mono samples as floats in [-1, 1].
inline constexpr int kPcmRate = 16000;
// Source sample rates a recording can plausibly have; anything outside is refused before decoding.
inline constexpr int kMinSourceRate = 4000;
inline constexpr int kMaxSourceRate = 384000;
// The longest audio the service decodes for one request unless the caller names its own limit: a long meeting.
inline constexpr int64_t kMaxDecodedSeconds = 4 * 3600;

// Decodes an upload (any audio FFmpeg opens for the service) to kPcmRate mono float, a block at a time, so that a
// long recording is never held whole in memory.
class PcmDecoder {
public:
    // Throws ApiError 415 when the file holds no audio that can be decoded or its sample rate or channel count is
    // implausible; read() throws ApiError 413 once the decoded audio passes `maxSeconds`. Memory stays bounded by
    // what read() is asked for, whatever the header claims: frames are converted a slice at a time.
    explicit PcmDecoder(const std::filesystem::path& file, int64_t maxSeconds = kMaxDecodedSeconds);
    ~PcmDecoder();
    PcmDecoder(const PcmDecoder&) = delete;
    PcmDecoder& operator=(const PcmDecoder&) = delete;

    // Appends samples to `out` until it holds at least `wanted` or the audio ends; returns false once the audio has
    // ended (everything is in `out`). Throws ApiError 415 on a stream that breaks off unreadably.
    bool read(std::vector<float>& out, size_t wanted);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Where to end a piece of at most `maxSamples` taken from the front of `n` buffered samples: in the middle of the
// quietest 100 ms among the last `searchSamples` before the limit (a pause between words), so that a word is not
// cut in two when a pause is near. Returns n when everything fits.
size_t quietestCut(const float* samples, size_t n, size_t maxSamples, size_t searchSamples);

// Every sample of a piece within ±threshold: nothing to recognise.
bool isSilent(const float* samples, size_t n, float threshold = 1e-3f);
