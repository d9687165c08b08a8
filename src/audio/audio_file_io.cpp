#include "audio/audio_file_io.h"

#include "common/errors.h"
#include "audio/private_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Enough for any burst of recordings of this user; a folder with this many taken names is being played with.
constexpr int kNameAttempts = 1000;

[[noreturn]] void failToCreate(const QString& reason) {
    throw AudioCaptureException(QStringLiteral("无法创建录音临时文件（%1），请重试。").arg(reason));
}

#ifdef Q_OS_UNIX
QString systemError(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// True when the file was made; false when the name is taken.
bool createPrivateFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL also refuses a link planted at the name; 0600 from the first moment, so nobody else can open it
    // before it is narrowed.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        failToCreate(systemError(errno));
    }
    // The umask can only narrow the mode; setting it again makes the result independent of it.
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (::close(fd) != 0 && !err)
        err = errno;
    if (err) {
        ::unlink(native.constData());
        throw AudioCaptureException(
            QStringLiteral("录音文件无法设为仅本人可读（%1），请重试。").arg(systemError(err)));
    }
    return true;
}
#else
bool createPrivateFile(const QString& path) {
    // The folder's inherited access list would let administrators and services read the recording too.
    bool taken = false;
    QString error;
    if (createNewPrivateFile(path, taken, error))
        return true;
    if (taken)
        return false;
    failToCreate(error);
}
#endif

} // namespace

QString createTempAudioFile(const QString& folder, qint64 epochMs) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw AudioCaptureException(QStringLiteral("找不到临时文件夹，无法录音。"));
    const QDir dir(folder);
    for (int i = 0; i < kNameAttempts; ++i) {
        const QString path =
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("mirelo_dictation_%1.m4a").arg(epochMs + i)));
        if (createPrivateFile(path))
            return path;
    }
    failToCreate(QStringLiteral("文件名均已被占用"));
}

QString createTempAudioPath() {
    return createTempAudioFile(QDir::tempPath(), QDateTime::currentMSecsSinceEpoch());
}

QByteArray readAudioBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AudioCaptureException(QStringLiteral("读取录音文件失败：%1").arg(file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw AudioCaptureException(QStringLiteral("读取录音文件失败：%1").arg(file.errorString()));
    return bytes;
}

bool audioFileExists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

void deleteAudioQuietly(const QString& path) {
    if (path.isEmpty())
        return;
    QFile::remove(path); // a missing or locked file is not a failure here
}
