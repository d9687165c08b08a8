#pragma once

// The settings card 语音识别: which engine the service answers with (/health: 本地模型 and its name, 云端 and the
// upstream's model, or 未配置 and why), and, when the service runs on this machine, the catalog's offline model:
// 下载离线模型, progress with bytes, speed and time left, 暂停/继续, 取消, 删除, and the user's own mirror address.
// Every control carries an accessible name; nothing here waits on the UI thread.

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class DesktopPrefs;
class ModelDownloader;
class ProviderContainer;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class SpeechSection : public QWidget {
    Q_OBJECT
public:
    SpeechSection(ProviderContainer& container, DesktopPrefs& prefs, QWidget* parent = nullptr);

    // Reads /health again and shows the engine; resolves when the line is updated.
    QCoro::Task<> refreshEngine();
    QString engineText() const;
    QString downloadText() const;
    // Whether the address in force is on this machine (only then the model is offered).
    bool offersModel() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showDownload();
    void storeMirror();
    void prepareDownloader();
    QCoro::Task<> startDownload();
    QCoro::Task<> removeModel();

    ProviderContainer& m_container;
    DesktopPrefs& m_prefs;
    std::shared_ptr<ModelDownloader> m_downloader;
    QString m_catalogError;
    bool m_refreshing = false;
    QLabel* m_engine;
    QWidget* m_model;
    QLabel* m_modelTitle;
    QProgressBar* m_bar;
    QLabel* m_status;
    QPushButton* m_download;
    QPushButton* m_pause;
    QPushButton* m_resume;
    QPushButton* m_cancel;
    QPushButton* m_remove;
    QLineEdit* m_mirror;
    QLabel* m_mirrorStatus;
    QLabel* m_remote;
};
