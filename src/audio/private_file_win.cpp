#include "audio/private_file.h"

#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <sys/stat.h>

#include <windows.h>

#include <sddl.h>

namespace {

QString systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString out = n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return out;
}

// "D:P(A;;FA;;;<user SID>)": a protected access list (nothing inherited from the folder) with one entry that
// gives the current user full access. Administrators and SYSTEM get no entry: the recording is the user's alone.
QString ownerOnlyDescriptor(DWORD& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = GetLastError();
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    QString sddl;
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
        sddl = QStringLiteral("D:P(A;;FA;;;%1)").arg(QString::fromWCharArray(sid));
        LocalFree(sid);
    } else {
        error = GetLastError();
    }
    CloseHandle(token);
    return sddl;
}

} // namespace

namespace {

// A new file with the owner-only access list, open for reading and writing and shared with nobody while the
// handle is open. INVALID_HANDLE_VALUE with `code` set when it cannot be made (ERROR_FILE_EXISTS: the name is
// taken, by a file or a link).
HANDLE createOwnerOnly(const wchar_t* native, DWORD& code) {
    code = ERROR_SUCCESS;
    const QString sddl = ownerOnlyDescriptor(code);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl.isEmpty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                              reinterpret_cast<const wchar_t*>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr)) {
        if (code == ERROR_SUCCESS)
            code = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // CREATE_NEW: the file is always one we made, with our access list, never one prepared by someone else.
    HANDLE file = CreateFileW(native, GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    code = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    LocalFree(descriptor);
    return file;
}

} // namespace

int openPrivateFile(const QString& path, QString& error) {
    const auto* native = reinterpret_cast<const wchar_t*>(path.utf16());
    DWORD code = ERROR_SUCCESS;
    HANDLE file = createOwnerOnly(native, code);
    // An existing file is deleted first, which fails unless we may; share mode 0: nobody opens it while it grows.
    if (file == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS && DeleteFileW(native))
        file = createOwnerOnly(native, code);
    if (file == INVALID_HANDLE_VALUE) {
        error = systemErrorText(code);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        error = systemErrorText(GetLastError());
        CloseHandle(file);
        return -1;
    }
    return fd;
}

bool createNewPrivateFile(const QString& path, bool& taken, QString& error) {
    DWORD code = ERROR_SUCCESS;
    HANDLE file = createOwnerOnly(reinterpret_cast<const wchar_t*>(path.utf16()), code);
    taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    if (file == INVALID_HANDLE_VALUE) {
        if (!taken)
            error = systemErrorText(code);
        return false;
    }
    CloseHandle(file);
    return true;
}

int64_t privateFileWrite(int fd, const uint8_t* data, int size) {
    const int n = _write(fd, data, unsigned(size));
    return n < 0 ? -errno : n;
}

int64_t privateFileSeek(int fd, int64_t offset, int whence) {
    const int64_t r = _lseeki64(fd, offset, whence);
    return r < 0 ? -errno : r;
}

int64_t privateFileSize(int fd) {
    struct _stat64 st {};
    return _fstat64(fd, &st) == 0 ? int64_t(st.st_size) : -errno;
}

int closePrivateFile(int fd) {
    return _close(fd) == 0 ? 0 : errno; // closes the Windows handle as well
}
