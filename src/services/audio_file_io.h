#pragma once

#include <QByteArray>
#include <QString>

// File operations of the recorder service, for its temporary recordings.

// <temporary folder>/mirelo_dictation_<epoch ms>.m4a. Throws AudioCaptureException when there is no usable
// temporary folder.
QString createTempAudioPath();

// The whole file. Throws AudioCaptureException when it cannot be read.
QByteArray readAudioBytes(const QString& path);

bool audioFileExists(const QString& path);

// Deletes the file if it is there; every failure is ignored.
void deleteAudioQuietly(const QString& path);
