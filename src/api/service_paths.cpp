#include "api/service_paths.h"

#include <QDir>
#include <QStandardPaths>

QString serviceDataDirectory() {
    const QString given = qEnvironmentVariable("MIRELO_SERVICE_DATA_DIR");
    if (!given.isEmpty())
        return QDir::cleanPath(given);
    // A run with a data folder of its own (tests, scripted runs) keeps its service's data there as well.
    const QString appData = qEnvironmentVariable("MIRELO_DATA_DIR");
    if (!appData.isEmpty())
        return QDir::cleanPath(appData + QStringLiteral("/mirelo-service"));
#ifdef Q_OS_WIN
    // GenericDataLocation is %LOCALAPPDATA% on Windows.
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/mirelo/service"));
#else
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return QDir::cleanPath(state + QStringLiteral("/mirelo-service"));
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.local/state/mirelo-service"));
#endif
}

QString serviceModelDirectory() {
    return serviceDataDirectory() + QStringLiteral("/models");
}
