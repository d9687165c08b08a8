#pragma once

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

enum class PermissionStatus { denied, granted, restricted, limited, permanentlyDenied, provisional };

QString permissionStatusName(PermissionStatus status);

// The microphone permission of the platform, and the way to its settings.
class MicrophonePermissionPlugin {
public:
    virtual ~MicrophonePermissionPlugin() = default;
    virtual QCoro::Task<PermissionStatus> status() = 0;
    virtual QCoro::Task<PermissionStatus> request() = 0;
    // Opens the place where the user can change the microphone setting; false when there is none.
    virtual QCoro::Task<bool> openAppSettings() = 0;
};

std::unique_ptr<MicrophonePermissionPlugin> createPlatformMicrophonePermission();
