#pragma once

// Screenshots of real windows for people to look at: only when MIRELO_SHOTS_DIR names a folder (a run under the
// X server), never in the normal suite.

#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

inline bool shotsWanted() {
    return !qEnvironmentVariableIsEmpty("MIRELO_SHOTS_DIR");
}

inline void saveShot(QWidget* window, const QString& name) {
    if (!shotsWanted())
        return;
    QTest::qWait(350); // animations settle
    const QDir dir(qEnvironmentVariable("MIRELO_SHOTS_DIR"));
    dir.mkpath(QStringLiteral("."));
    window->grab().save(dir.filePath(name + QStringLiteral(".png")));
}
