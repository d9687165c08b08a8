/*
 * Gives each PermissionStatus the spelling of its enumerator as text. A value outside the six
 * named ones falls through the switch and yields an empty string.
 */
#include "audio/microphone_permission.h"

QString permissionStatusName(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::denied:
        return QStringLiteral("denied");
    case PermissionStatus::granted:
        return QStringLiteral("granted");
    case PermissionStatus::restricted:
        return QStringLiteral("restricted");
    case PermissionStatus::limited:
        return QStringLiteral("limited");
    case PermissionStatus::permanentlyDenied:
        return QStringLiteral("permanentlyDenied");
    case PermissionStatus::provisional:
        return QStringLiteral("provisional");
    }
    return {};
}
