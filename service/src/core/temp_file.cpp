#include "core/temp_file.h"

#include "core/util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

namespace {
// On Windows the data folder is inside the user's own profile (%LOCALAPPDATA%), whose access list already keeps
// other users out; the file is opened in binary mode and not inherited by child processes.
int createExclusive(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    return fd;
}
} // namespace

TempFile::TempFile(const std::filesystem::path& dir, std::string_view suffix)
    : m_path(dir / (newUuid() + std::string(suffix))) {
    ::close(createExclusive(m_path));
}

TempFile::TempFile(std::filesystem::path existing) : m_path(std::move(existing)) {}

TempFile::TempFile(TempFile&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

TempFile::~TempFile() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
}

std::filesystem::path TempFile::release() {
    auto p = std::move(m_path);
    m_path.clear();
    return p;
}

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = createExclusive(path);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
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
    // A folder that is already there belongs to whoever made it (the data folder may be the home folder): only a
    // folder made here is made private.
    if (std::filesystem::is_directory(dir))
        return;
    std::filesystem::create_directories(dir);
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
}

namespace {
// Names the service gives its temporary files: a lower-case UUID and a short extension.
bool isOwnTempName(const std::string& name) {
    if (name.size() < 38 || name[36] != '.')
        return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    const std::string ext = name.substr(37);
    return ext == "audio" || ext == "m4a" || ext == "mp3" || ext == "webm" || ext == "ogg" || ext == "flac" ||
           ext == "wav";
}
} // namespace

std::filesystem::path prepareTempDir(const std::filesystem::path& dataDir) {
    const std::filesystem::path dir = dataDir / kTempDirName;
    ensurePrivateDir(dir);
    const std::filesystem::path marker = dir / kTempDirMarker;
    if (!std::filesystem::exists(marker)) {
        std::error_code ignored;
        std::filesystem::remove(marker, ignored);
        const std::string note = "mirelo-service keeps audio here while a request runs; files are removed when it "
                                 "ends or at the next start.\n";
        try {
            writePrivateFile(marker, note);
        } catch (const std::exception&) {
            // A marker that cannot be written (disk full) changes nothing about what is removed below.
        }
    }
    // Pieces of audio a previous run left behind belong to no request any more; anything else is not ours.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && isOwnTempName(entry.path().filename().string()))
            std::filesystem::remove(entry.path(), ignored);
    }
    return dir;
}

bool isDiskFull(const std::exception& e) {
    const std::string what = e.what();
    if (what.find("database or disk is full") != std::string::npos ||
        what.find(std::strerror(ENOSPC)) != std::string::npos)
        return true;
#ifdef EDQUOT
    return what.find(std::strerror(EDQUOT)) != std::string::npos;
#else
    return false;
#endif
}

int64_t freeBytes(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(dir, ec);
    return ec ? -1 : static_cast<int64_t>(space.available);
}
