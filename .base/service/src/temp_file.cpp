/*
 * Creates and removes owner-only scratch files. TempFile reserves a fresh name in a directory by
 * creating an empty file there, and its destructor deletes that file unless release() has handed
 * the path on or a move has taken it. writePrivateFile writes bytes to a new owner-only file, and
 * ensurePrivateDir creates a directory and restricts it to its owner.
 */
#include "temp_file.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int createExclusive(const std::filesystem::path& path) {
    // O_EXCL makes the call fail if the name already exists, so an existing file is never reused
    // or truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    return fd;
}
} // namespace

// The file is created and closed at once, so the name is taken on disk before anyone writes to it;
// a failure throws and no object exists.
TempFile::TempFile(const std::filesystem::path& dir, std::string_view suffix)
    : m_path(dir / (newUuid() + std::string(suffix))) {
    ::close(createExclusive(m_path));
}

// Adopts a path without creating anything, but the destructor will still delete it.
TempFile::TempFile(std::filesystem::path existing) : m_path(std::move(existing)) {}

TempFile::TempFile(TempFile&& other) noexcept : m_path(std::move(other.m_path)) {
    // Clearing the source path stops both objects from deleting the same file.
    other.m_path.clear();
}

TempFile::~TempFile() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
}

// After this the destructor deletes nothing and the caller owns the file.
std::filesystem::path TempFile::release() {
    auto p = std::move(m_path);
    m_path.clear();
    return p;
}

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = createExclusive(path);
    size_t done = 0;
    // Loops over short writes until every byte is out, retrying on EINTR.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            // A failed write removes the partial file before throwing.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        throw std::runtime_error("cannot write " + path.string());
}

void ensurePrivateDir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
}
