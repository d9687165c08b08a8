/*
 * Serves a file from the configured download folder on platforms other than Windows, where the
 * route always answers 404. The requested path is split on slashes and every segment is checked
 * first. Each directory is then opened relative to its parent, and the file is checked with fstat
 * to be a regular file. Only then are headers set and the body streamed through a content
 * provider. That provider keeps the descriptor open after the handler returns.
 */
#include "routes/handlers.h"

#ifdef _WIN32

namespace handlers {

// The Windows service publishes no downloads (MIRELO_DOWNLOAD_DIR is refused there), so this route is never served.
void download(RouteContext&, const HttpRequest&, HttpResponse& res) {
    sendError(res, 404, "没有这个文件");
}

} // namespace handlers

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace {
// Only the text after the last dot counts, matched case-sensitively: "tool.tar.zip" gives "zip"
// and so application/zip, while "APP.APK" or a name with no dot falls back to octet-stream.
std::string downloadMimeType(const std::string& name) {
    static const std::map<std::string, std::string> types{
        {"json", "application/json"},
        {"apk", "application/vnd.android.package-archive"},
        {"exe", "application/vnd.microsoft.portable-executable"},
        {"msi", "application/x-msi"},
        {"zip", "application/zip"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"png", "image/png"}};
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const auto it = types.find(name.substr(dot + 1));
        if (it != types.end())
            return it->second;
    }
    return "application/octet-stream";
}

// Owns one descriptor and closes it when destroyed; a negative value means nothing to close.
struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

namespace handlers {

// Regular files inside the download folder and nothing else: each path segment is opened relative to its parent
// without following symbolic links, names starting with a dot (dotfiles, "..") and names holding a NUL byte are
// not there, and a request for several ranges at once is refused (one range or the whole file).
void download(RouteContext& ctx, const HttpRequest& req, HttpResponse& res) {
    const std::string rel = req.matches[1];
    auto notFound = [&res] { sendError(res, 404, "没有这个文件"); };
    std::vector<std::string> segments;
    // "a/b.apk" yields {"a", "b.apk"}; a leading, trailing or doubled slash yields an empty
    // segment, which the check below turns into 404.
    for (size_t start = 0;;) {
        const size_t slash = rel.find('/', start);
        segments.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    for (const auto& seg : segments)
        if (seg.empty() || seg[0] == '.' || seg.find('\0') != std::string::npos)
            return notFound();
    FdCloser dir(::open(ctx.config->downloadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return notFound();
    // Each parent is closed only after its child opens, so dir always holds exactly one open
    // directory for its destructor to close.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const int next = ::openat(dir.fd, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return notFound();
        ::close(dir.fd);
        dir.fd = next;
    }
    // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears; fstat then rejects it
    // as not regular.
    const int fd = ::openat(dir.fd, segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return notFound();
    // Shared so the provider lambda's copies keep the descriptor open until the last chunk is
    // read.
    const std::shared_ptr<FdCloser> file(new FdCloser(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return notFound();
    const auto size = static_cast<size_t>(st.st_size);
    const auto ranges = req.hasHeader("Range") ? parseRanges(req.header("Range")) : std::nullopt;
    if (ranges && ranges->size() > 1) {
        res.setHeader("Content-Range", "bytes */" + std::to_string(size));
        sendError(res, 416, "一次只能请求一个范围（Range）");
        return;
    }
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("Accept-Ranges", "bytes");
    res.setContentProvider(size, downloadMimeType(segments.back()),
                             [file](size_t offset, size_t length, std::string& out) {
                                 // At most 64 KiB per call; a read error or an early end of file
                                 // (n <= 0) stops the stream.
                                 out.resize(std::min<size_t>(length, 65536));
                                 const ssize_t n =
                                     ::pread(file->fd, out.data(), out.size(), static_cast<off_t>(offset));
                                 if (n <= 0)
                                     return false;
                                 out.resize(static_cast<size_t>(n));
                                 return true;
                             });
}

} // namespace handlers

#endif
