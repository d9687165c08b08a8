// The rules polisher on the hardest inputs we can build (polish_cases.h) and on an ordinary dictation: CPU time
// per text and per 1,000 characters, so that growth with the input shows. Usage: bench_polisher [rounds=5]

#include "polish_cases.h"
#include "engines/polisher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

void measure(const std::string& name, const std::string& text, int rounds) {
    double best = 1e300;
    size_t outLen = 0;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpuMs();
        const PolishOutcome out = polishDictation(text);
        best = std::min(best, cpuMs() - t0);
        outLen = codePoints(out.polished);
    }
    const size_t chars = codePoints(text);
    std::printf("%-48s %6zu chars -> %6zu   %9.3f ms CPU   %7.4f ms per 1000 chars\n", name.c_str(), chars, outLen,
                best, best * 1000.0 / double(chars));
}
} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("rules polisher, best of %d rounds\n", rounds);
    measure("ordinary dictation", "嗯，那个我们明天三点开会，不对，四点开会，然后然后讨论一下这个这个方案吧", rounds);
    for (const auto& [name, text] : hardPolishCases()) {
        measure(name, text, rounds);
        // Half the size: a linear polisher takes about half the time.
        measure(name + " (half)", text.substr(0, text.size() / 2), rounds);
    }
    return 0;
}
