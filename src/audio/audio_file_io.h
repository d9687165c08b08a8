#pragma once

#include <QByteArray>
#include <QString>

// File operations of the recorder service, for its temporary recordings.

// Creates <temporary folder>/mirelo_dictation_<epoch ms>.m4a, empty and readable by this user only, and returns
// its path. The name is created exclusively: when it is taken (by anyone, as a file or a link), the next
// millisecond is tried. Throws AudioCaptureException when no such file can be made.
QString createTempAudioPath();
// The same in `folder`, starting at `epochMs`.
QString createTempAudioFile(const QString& folder, qint64 epochMs);

// The whole file. Throws AudioCaptureException when it cannot be read.
QByteArray readAudioBytes(const QString& path);

bool audioFileExists(const QString& path);

// Deletes the file if it is there; every failure is ignored.
void deleteAudioQuietly(const QString& path);
