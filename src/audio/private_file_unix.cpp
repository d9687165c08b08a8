#include "audio/private_file.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openPrivateFile(const QString& path, QString& error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // A file that already existed keeps its old mode and owner: it must be ours (checked before it is emptied),
    // and it is narrowed to the owner before the first byte of audio goes in.
    struct stat st {};
    errno = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0 ||
        ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        error = err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("不是本用户的文件");
        return -1;
    }
    return fd;
}

int64_t privateFileWrite(int fd, const uint8_t* data, int size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

int64_t privateFileSeek(int fd, int64_t offset, int whence) {
    const off_t r = ::lseek(fd, off_t(offset), whence);
    return r < 0 ? -errno : int64_t(r);
}

int64_t privateFileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -errno;
}

int closePrivateFile(int fd) {
    return ::close(fd) == 0 ? 0 : errno;
}
