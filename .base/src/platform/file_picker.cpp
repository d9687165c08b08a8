/*
 * Picks one audio file through Qt's own window-modal dialog and reads it whole without blocking
 * the event loop. pickAudioFile opens the dialog, awaits its finished signal and takes the first
 * selected path. It then passes that path to readFileOffEventLoop, which runs the read through
 * runOffEventLoop and resumes with the bytes.
 */
#include "platform/file_picker.h"

#include "common/await_close.h"
#include "common/errors.h"
#include "common/off_thread.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

QString FilePicker::audioFilter() {
    return QStringLiteral("Audios (*.aac *.midi *.mp3 *.ogg *.wav *.m4a)");
}

QCoro::Task<QByteArray> readFileOffEventLoop(QString path) {
    auto read = [path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw ServiceError(QStringLiteral("无法读取文件 %1：%2").arg(path, file.errorString()));
        // One allocation at the file's size; readAll() would grow its buffer step by step.
        const qint64 size = file.size();
        QByteArray bytes(size, Qt::Uninitialized);
        qint64 done = 0;
        // The loop stops at the end of the file or on a read error. If a file of size 100 yields
        // only 60 bytes, the buffer is truncated to 60.
        while (done < size) {
            const qint64 n = file.read(bytes.data() + done, size - done);
            if (n <= 0)
                break;
            done += n;
        }
        if (done != size)
            bytes.truncate(done);
        return bytes;
    };
    QByteArray bytes = co_await runOffEventLoop(std::move(read));
    co_return bytes;
}

QCoro::Task<std::optional<PickedFile>> FilePicker::pickAudioFile(QWidget* parent) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("audioFileDialog"));
    dialog->setWindowTitle(QStringLiteral("导入音频"));
    dialog->setAccessibleName(QStringLiteral("导入音频"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(audioFilter());
    // Qt's own dialog: the same on every desktop, and it follows the application's theme.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();

    const std::optional<int> result = co_await waitForClose(dialog.data(), &QDialog::finished);
    // The QPointer is null when the dialog was deleted while it was open, for example together
    // with its parent window, and nothing is picked then.
    if (!dialog)
        co_return std::nullopt;
    const QStringList files = result == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
    // The selection has already been copied, so the dialog is released whether or not a file was
    // chosen.
    dialog->deleteLater();
    if (files.isEmpty())
        co_return std::nullopt;
    const QString path = files.first();
    PickedFile picked;
    picked.name = QFileInfo(path).fileName();
    picked.bytes = co_await readFileOffEventLoop(path);
    co_return picked;
}
