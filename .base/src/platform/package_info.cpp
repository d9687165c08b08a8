#include "platform/package_info.h"

QCoro::Task<PackageInfo> PackageInfoService::fromPlatform() {
    // Compiled in from the CMake project version and the BUILD_NUMBER setting.
    co_return PackageInfo{QStringLiteral(MIRELO_VERSION), QStringLiteral(MIRELO_BUILD_NUMBER)};
}
