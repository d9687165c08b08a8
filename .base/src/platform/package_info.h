#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// The running application's version text and build number text.
struct PackageInfo {
    QString version;
    QString buildNumber;
};

// Package-information service. The default reads the values compiled into this build (the CMake project version
// and the BUILD_NUMBER setting); tests substitute their own.
class PackageInfoService {
public:
    virtual ~PackageInfoService() = default;
    virtual QCoro::Task<PackageInfo> fromPlatform();
};
