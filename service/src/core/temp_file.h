#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

// A file only this user can read (0600), removed when the object goes away. Audio never lingers on disk.
class TempFile {
public:
    // Creates a new empty file with a random name in `dir` ending in `suffix`.
    TempFile(const std::filesystem::path& dir, std::string_view suffix);
    // Takes over an existing file (removed on destruction unless released).
    explicit TempFile(std::filesystem::path existing);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return m_path; }
    // Keeps the file: the caller owns it from now on.
    std::filesystem::path release();

private:
    std::filesystem::path m_path;
};

// Writes bytes to a new file created with mode 0600 (fails when it exists). Throws std::runtime_error.
void writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

// Creates a folder (and parents) with mode 0700 if missing; an existing folder is left as it is.
void ensurePrivateDir(const std::filesystem::path& dir);

// The service's own folder for temporary audio inside the data folder, marked by a note file. Files the service
// named there (a UUID and an audio extension) that a previous run left behind are removed; nothing else is.
inline constexpr const char* kTempDirName = "mirelo-service-tmp";
inline constexpr const char* kTempDirMarker = ".mirelo-service-tmp";
std::filesystem::path prepareTempDir(const std::filesystem::path& dataDir);

// Whether a failure is the disk (or the database on it) being full.
bool isDiskFull(const std::exception& e);

// Bytes free for this user on the file system of `dir`; -1 when unknown.
int64_t freeBytes(const std::filesystem::path& dir);
