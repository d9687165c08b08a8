/*
 * Helpers for the recorder's temporary audio files: name one by the current epoch milliseconds in
 * the system temp folder, read a file whole, test for a regular file, and delete without reporting
 * errors.
 */
#include "services/audio_file_io.h"

#include "common/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

QString createTempAudioPath() {
    const QString tmp = QDir::tempPath();
    if (tmp.isEmpty() || !QFileInfo(tmp).isDir())
        throw AudioCaptureException(QStringLiteral("找不到临时文件夹，无法录音。"));
    const QString name = QStringLiteral("mirelo_dictation_%1.m4a").arg(QDateTime::currentMSecsSinceEpoch());
    return QDir::toNativeSeparators(QDir(tmp).filePath(name));
}

QByteArray readAudioBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AudioCaptureException(QStringLiteral("读取录音文件失败：%1").arg(file.errorString()));
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got even when reading fails, so the device error is checked
    // afterwards to catch a partial read.
    if (file.error() != QFileDevice::NoError)
        throw AudioCaptureException(QStringLiteral("读取录音文件失败：%1").arg(file.errorString()));
    return bytes;
}

bool audioFileExists(const QString& path) {
    const QFileInfo info(path);
    // A directory at the path counts as absent.
    return info.exists() && info.isFile();
}

void deleteAudioQuietly(const QString& path) {
    if (path.isEmpty())
        return;
    QFile::remove(path); // a missing or locked file is not a failure here
}
