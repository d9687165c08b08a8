#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>

class HttpClient;

// The application's own speech service. When the service address in force is on this machine (loopback or
// localhost) and nothing answers its /health, the bundled mirelo-service is started as a child process on that
// address, with its data in the user's own folder (serviceDataDirectory()). A service that already answers there
// (started by the user, another session, systemd) is used and never stopped. The child is restarted after a crash
// with a growing pause, given up on after repeated crashes, and stopped when this object goes away (it also stops
// by itself when this process dies: its standard input is our pipe and it ends at end of input).
class LocalService : public QObject {
    Q_OBJECT
public:
    enum class State {
        remote,     // the address is not on this machine: nothing to run
        probing,    // asking /health whether something answers
        external,   // a service we did not start answers there
        starting,   // our child is starting
        running,    // our child answers
        portTaken,  // something that is not our service holds the port
        failed,     // our child could not start (missing program, bad settings, exits at once)
        crashLoop,  // our child kept crashing: no more restarts until asked
    };
    Q_ENUM(State)

    struct Options {
        QString program;          // empty: findProgram()
        QString dataDir;          // empty: serviceDataDirectory()
        int probeTimeoutMs = 1500;
        int readyTimeoutMs = 20000;
        int firstRestartDelayMs = 500; // doubled after each crash, up to maxRestartDelayMs
        int maxRestartDelayMs = 30000;
        int crashLimit = 5;            // crashes within crashWindowMs that end the restarts
        int crashWindowMs = 120000;
        int stopTimeoutMs = 3000;      // after closing its input, before it is killed
    };

    // `baseUrl` is asked each time: the address in force can change in the settings.
    explicit LocalService(std::function<QString()> baseUrl, QObject* parent = nullptr);
    LocalService(std::function<QString()> baseUrl, Options options, std::shared_ptr<HttpClient> http,
                 QObject* parent = nullptr);
    ~LocalService() override;

    // Makes sure a service answers at the address in force: probes it and starts ours when nothing answers. Also the
    // way out of `failed` and `crashLoop` (the user asked again). Never throws.
    QCoro::Task<> ensure();
    // Right after the first frame, before ensure(): when nothing even accepts a connection on the local address in
    // force (a refused connect on loopback takes microseconds), the child is started at once, so that its start-up
    // overlaps the rest of ours. Anything else (something listens there, another machine) waits for ensure().
    void startEarly();
    // Returns once the service is no longer probing or starting (answering, or why not), or after `timeoutMs`.
    QCoro::Task<> settled(int timeoutMs);
    // Stops our child (never a service we did not start). Idempotent.
    void stop();

    State state() const { return m_state; }
    // The wording of why no service answers at a local address (empty when there is nothing to say).
    QString problem() const { return m_problem; }
    // A short line for the settings: which service answers and who started it.
    QString statusText() const;
    bool ours() const { return m_process != nullptr; }
    // Whether ensure() was ever called: only then does a new address in the settings start or stop anything.
    bool active() const { return m_active; }
    qint64 childPid() const;
    QString logFile() const;

    // Whether `url` names this machine (localhost, 127.0.0.0/8, ::1).
    static bool isLocalAddress(const QUrl& url);
    // The bundled service next to the application: MIRELO_SERVICE_BIN when set, else beside the executable,
    // in ../lib/mirelo (the Debian package) or ../service (the build folder). Empty when there is none.
    static QString findProgram();

Q_SIGNALS:
    void changed();

private:
    enum class Probe { nothing, ours, other, silent };
    QCoro::Task<Probe> probe(const QUrl& base);
    void setState(State state, const QString& problem = QString());
    void launch();
    void onStdout();
    void onStderr();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    QCoro::Task<> confirmReady();
    void appendLog(const QByteArray& bytes);
    QString portText() const;

    std::function<QString()> m_baseUrl;
    Options m_options;
    std::shared_ptr<HttpClient> m_http;
    State m_state = State::remote;
    QString m_problem;
    QUrl m_address; // the address our child serves (or was asked to serve)
    QProcess* m_process = nullptr;
    QByteArray m_stdout;
    QByteArray m_stderrTail; // the last complete lines the child wrote to its log
    bool m_ready = false;
    bool m_stopping = false;
    bool m_ensuring = false;
    bool m_active = false;
    int m_restartDelayMs = 0;
    std::deque<qint64> m_crashes; // monotonic times (ms) of recent crashes
    QElapsedTimer m_clock;
    QTimer m_restartTimer;
    QTimer m_readyTimer;
};
