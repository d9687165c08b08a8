/*
 * Returns MIRELO_DATA_DIR as given; an empty or unset variable falls back to Documents.
 */
#include "store/storage_location.h"

#include <QStandardPaths>

QString storageDirectory() {
    const QString overridden = qEnvironmentVariable("MIRELO_DATA_DIR");
    if (!overridden.isEmpty())
        return overridden;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
