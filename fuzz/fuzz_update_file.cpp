// The version file of the download site: the whole reader (status, UTF-8, web page check, JSON, fallbacks,
// integer parsing) and the build-number parser on its own.
#include "api/app_update_service.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const PackageInfo running{QStringLiteral("1.0.0"), QStringLiteral("42")};

    const UpdateCheckResult r = evaluateVersionFile(200, bytes, running, QStringLiteral("https://dl.example"));
    if (r.currentBuild != running.buildNumber || r.currentVersion != running.version)
        std::abort();
    if ((r.status == UpdateAvailability::unknown) != !r.remote ||
        (r.status == UpdateAvailability::unknown) != bool(r.message))
        std::abort();
    if (r.status == UpdateAvailability::updateAvailable && r.remote->build <= 42)
        std::abort();

    if (const auto n = parseBuildNumber(QString::fromUtf8(bytes))) {
        // Any value read back from its decimal form is the same value.
        if (parseBuildNumber(QString::number(*n)) != n)
            std::abort();
    }
    return 0;
}
