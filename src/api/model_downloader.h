#pragma once

// Fetches one offline speech model of the catalog for the application's own service, and removes it again.
//
// Staging: <service data folder>/model-downloads/<id>/ holds "<name>.part" while a file arrives, "<name>" once
// it is complete and verified, and "state.json" (the catalog entry it was started for). Nothing else knows that
// folder, so a pause (or the application's end) leaves it as it is and the next downloader of the same model -
// after a restart too - continues each file with an HTTP Range request. A server that ignores Range answers 200
// and that file starts again from 0.
//
// Only when every file is there and verified is the folder renamed into <service data folder>/models/<id>/ (same
// file system: one step, so the service never sees half a model), and the service asked to load it
// (POST /v1/local-model/reload). A model the service refuses (422) is removed again.
//
// Everything runs on the caller's event loop without blocking it: the network in Qt's HTTP thread, writes as the
// data arrives (never the whole file in memory), the hash as the bytes are written, and the rehash of a resumed
// part on a pool thread.

#include "api/model_catalog.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;

class ModelDownloader : public QObject {
    Q_OBJECT
public:
    enum class State {
        absent,      // neither staged nor installed
        downloading, // files arriving
        paused,      // staged, waiting for 继续 (also after a restart)
        installing,  // moving into models/ and asking the service to load it
        installed,   // in models/
        failed,      // the last attempt ended with error(); whatever was staged is kept for 继续
    };
    Q_ENUM(State)

    // `serviceUrl` is the service the model is for (its reload and release routes).
    ModelDownloader(ModelEntry model, QStringList mirrors, QString serviceUrl, QObject* parent = nullptr);
    ~ModelDownloader() override;

    const ModelEntry& model() const { return m_model; }
    State state() const { return m_state; }
    // Why the last attempt failed, in Chinese; empty otherwise.
    QString error() const { return m_error; }
    // What the service said after installing or removing (e.g. the model it now uses), in Chinese.
    QString note() const { return m_note; }
    void setMirrors(QStringList mirrors) { m_mirrors = std::move(mirrors); }
    // The service the next install or removal talks to.
    void setServiceUrl(const QString& url);
    // Reads the disk again (another downloader, or the user, may have changed it); nothing while running.
    void refresh();
    bool running() const { return m_running; }
    const QStringList& mirrors() const { return m_mirrors; }

    // Bytes on disk (staged or installed) and the total (-1 while a size is unknown and not yet announced).
    qint64 bytesDone() const { return m_done; }
    qint64 bytesTotal() const { return m_total; }
    // Over the last few seconds of a download; 0 otherwise.
    double bytesPerSecond() const { return m_speed; }
    // -1 when unknown.
    qint64 secondsLeft() const;

    QString stagingDirectory() const;
    QString installDirectory() const;

    // Starts, or continues a paused or failed download; resolves when it has installed, paused, been cancelled or
    // failed (then state() and error() say which). Calling it while a download runs returns at once.
    QCoro::Task<> start();
    // Stops the transfer and keeps what arrived (state paused).
    void pause();
    // Stops the transfer and removes what was staged (state absent, or installed if an older copy is installed).
    void cancel();
    // Asks the service to let go of the model, removes the installed folder, and has the service look again.
    QCoro::Task<> remove();

    // Extra margin the free-space check asks for beyond the bytes still to come.
    static constexpr qint64 kSpaceMargin = 32LL * 1024 * 1024;

Q_SIGNALS:
    void stateChanged();
    // At most every 200 ms while bytes arrive, and at every change of state.
    void progress();

private:
    enum class Outcome { done, nextMirror, stopped };
    struct Attempt;
    struct Transfer;

    void setState(State s);
    void fail(const QString& text);
    void refreshFromDisk();
    QCoro::Task<> run();
    QCoro::Task<Outcome> fetch(const ModelFile& file, const QString& mirror, Attempt& attempt);
    QNetworkReply* get(const QString& url, qint64 from);
    QCoro::Task<> install();
    QCoro::Task<QPair<int, QByteArray>> post(const QString& path, int timeoutMs);
    void noteBytes(qint64 added);
    bool prepareStaging();

    ModelEntry m_model;
    QStringList m_mirrors;
    QString m_serviceUrl;
    QNetworkAccessManager* m_net;
    QPointer<QNetworkReply> m_reply;
    State m_state = State::absent;
    QString m_error;
    QString m_note;
    bool m_running = false;
    enum class Stop { none, pause, cancel } m_stop = Stop::none;
    qint64 m_done = 0;
    qint64 m_total = -1;
    double m_speed = 0;
    QElapsedTimer m_clock;
    QList<QPair<qint64, qint64>> m_samples; // (ms since start, bytes done)
    qint64 m_lastProgressMs = -1;
};
