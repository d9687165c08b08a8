#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

// One file chosen by the user, read whole into memory.
struct PickedFile {
    QString name; // the file name as picked, without folders
    QByteArray bytes;
};

// The file picker for one audio file. The dialog is window-modal and the event loop keeps running while it is
// open; the chosen file is read on a pool thread, so a large file does not hold up the window either.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Nothing when the user cancels (or `parent`'s window goes away). Throws when the file cannot be read.
    virtual QCoro::Task<std::optional<PickedFile>> pickAudioFile(QWidget* parent);

    // The one filter the dialog offers.
    static QString audioFilter();
};

// Reads `path` whole on a pool thread, in one allocation of the file's size. Throws ServiceError when the file
// cannot be opened.
QCoro::Task<QByteArray> readFileOffEventLoop(QString path);
