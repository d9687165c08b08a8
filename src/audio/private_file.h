#pragma once

// A file only its owner may read, written through a plain C runtime descriptor (the recorder's muxer writes and
// seeks through it). The recordings hold the user's voice, so they never exist with wider access, not even for
// the moment between creating and narrowing.

#include <QString>
#include <cstdint>

// Opens `path` for writing with owner-only access from the first byte on; the descriptor on success, -1 with
// `error` set otherwise. On Windows the file is always created anew (an existing one is deleted first), no other
// handle may open it while it is written, and its access list names only the current user; elsewhere an existing
// file must be a regular file of ours (it is then narrowed to mode 0600 and emptied), and a symbolic link is
// refused.
int openPrivateFile(const QString& path, QString& error);

#ifdef _WIN32
// Creates `path` anew, empty, with the same owner-only access list, and closes it. False with `taken` set when
// something (a file, a link) already holds the name, which is left untouched; false with `error` otherwise.
// (Elsewhere the temporary folder code makes the file itself with O_EXCL and mode 0600.)
bool createNewPrivateFile(const QString& path, bool& taken, QString& error);
#endif

// Plain write, seek and size on such a descriptor, with 64-bit offsets everywhere.
int64_t privateFileWrite(int fd, const uint8_t* data, int size); // bytes written, or a negative errno
int64_t privateFileSeek(int fd, int64_t offset, int whence);     // new offset, or a negative errno
int64_t privateFileSize(int fd);                                 // size, or a negative errno
int closePrivateFile(int fd); // 0, or the errno of a failed close (data that did not reach the disk)
