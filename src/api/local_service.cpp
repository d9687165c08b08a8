/*
 * Supervises the bundled speech service as a child process. ensure() probes /health at the address
 * in force and, by the answer, marks an external service, launches the child, or words why the
 * port is unusable. launch() starts the child with a pipe on its input; stdout is watched for a
 * listening line that marks it ready, and stderr goes to a log file and to a short tail used to
 * word failures. onFinished() chooses between a start failure, a crash loop, or a restart after a
 * doubling pause on m_restartTimer. stop() closes the child's input, waits, then kills it, and
 * every state change goes through setState().
 */
#include "api/local_service.h"

#include "api/api_http.h"
#include "api/service_paths.h"
#include "common/errors.h"
#include "common/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <qcoro/qcorotimer.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// 1 MiB; a log larger than this is moved to service.log.1 at the next launch.
constexpr qint64 kLogLimitBytes = 1 << 20;
// Only the newest 4096 bytes of stderr are kept, enough for lastLine() to word a failure.
constexpr int kStderrTailBytes = 4096;

QString exeName() {
#ifdef Q_OS_WIN
    return QStringLiteral("mirelo-service.exe");
#else
    return QStringLiteral("mirelo-service");
#endif
}

// The last non-empty line of what the child wrote, without the log's time stamp.
QString lastLine(const QByteArray& tail) {
    // Trimmed first so that a trailing newline does not leave an empty last element: "a\nb\n"
    // splits into "a", "b".
    const QList<QByteArray> lines = tail.trimmed().split('\n');
    QString line = lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
    // "2026-01-01T00:00:00.000Z message": the stamp tells the user nothing.
    const qsizetype space = line.indexOf(u' ');
    // The first word counts as a stamp when it contains 'T' and its first four characters read as
    // a positive number: "2026-01-01T00:00:00.000Z port in use" leaves "port in use", while "ERROR
    // port in use" is kept whole because "ERRO" reads as 0.
    if (space > 0 && line.left(space).contains(u'T') && line.left(4).toInt() > 0)
        line = line.mid(space + 1);
    // Capped at 300 characters because the line is put into a message shown to the user.
    return line.left(300);
}

} // namespace

// Delegates with default Options and a null client, so the other constructor creates its own
// HttpClient.
LocalService::LocalService(std::function<QString()> baseUrl, QObject* parent)
    : LocalService(std::move(baseUrl), Options{}, nullptr, parent) {}

LocalService::LocalService(std::function<QString()> baseUrl, Options options, std::shared_ptr<HttpClient> http,
                           QObject* parent)
    : QObject(parent), m_baseUrl(std::move(baseUrl)), m_options(std::move(options)),
      m_http(http ? std::move(http) : std::make_shared<HttpClient>()) {
    // Filled once here; logFile() and launch() both rely on a non-empty folder.
    if (m_options.dataDir.isEmpty())
        m_options.dataDir = serviceDataDirectory();
    // Crash times in m_crashes are milliseconds on this clock, counted from construction.
    m_clock.start();
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &LocalService::launch);
    m_readyTimer.setSingleShot(true);
    // Runs when the child has not printed its listening line within readyTimeoutMs; the default
    // 20000 is shown as 20 seconds, and the failed state set after stop() replaces the probing
    // state that stop() may set.
    connect(&m_readyTimer, &QTimer::timeout, this, [this] {
        if (!m_process || m_ready)
            return;
        const QString log = logFile();
        stop();
        setState(State::failed, QStringLiteral("自带的语音服务 %1 秒内没有就绪，已停止它。日志：%2")
                                    .arg(m_options.readyTimeoutMs / 1000)
                                    .arg(QDir::toNativeSeparators(log)));
    });
}

LocalService::~LocalService() {
    stop();
}

bool LocalService::isLocalAddress(const QUrl& url) {
    const QString host = url.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString LocalService::findProgram() {
    const QString given = qEnvironmentVariable("MIRELO_SERVICE_BIN");
    // A variable that is set but names no executable gives empty; the candidate folders are then
    // not searched.
    if (!given.isEmpty())
        return QFileInfo(given).isExecutable() ? given : QString();
    const QString dir = QCoreApplication::applicationDirPath();
    // The first existing executable wins; the canonical path resolves the ".." parts and links.
    for (const QString& candidate : {dir + u'/' + exeName(), dir + QStringLiteral("/../lib/mirelo/") + exeName(),
                                     dir + QStringLiteral("/../service/") + exeName()}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return {};
}

qint64 LocalService::childPid() const {
    return m_process ? m_process->processId() : 0;
}

QString LocalService::logFile() const {
    return m_options.dataDir + QStringLiteral("/service.log");
}

QString LocalService::portText() const {
    return QString::number(m_address.port(m_address.scheme() == QLatin1String("https") ? 443 : 80));
}

void LocalService::setState(State state, const QString& problem) {
    // Identical calls emit nothing, so listeners of changed() only run on a real change.
    if (m_state == state && m_problem == problem)
        return;
    m_state = state;
    m_problem = problem;
    Q_EMIT changed();
}

QString LocalService::statusText() const {
    switch (m_state) {
    case State::remote:
        return {};
    case State::probing:
        return QStringLiteral("正在检查本机语音服务…");
    case State::external:
        return QStringLiteral("本机已有语音服务在运行（不是芦汐启动的，退出时保留）");
    case State::starting:
        return QStringLiteral("正在启动自带的语音服务…");
    case State::running:
        return QStringLiteral("自带的语音服务已启动（端口 %1，退出芦汐时一并停止）").arg(portText());
    case State::portTaken:
    case State::failed:
    case State::crashLoop:
        return m_problem;
    }
    return {};
}

QCoro::Task<LocalService::Probe> LocalService::probe(const QUrl& base) {
    HttpRequest request;
    request.url = QUrl(base.toString(QUrl::StripTrailingSlash) + QStringLiteral("/health"));
    request.timeoutMs = m_options.probeTimeoutMs;
    try {
        auto sending = m_http->send(std::move(request));
        const HttpResponse response = co_await std::move(sending);
        const QJsonObject health = QJsonDocument::fromJson(response.body).object();
        // Our service's /health names its engines; anything else on that port is another program.
        if (response.statusCode == 200 && health.contains(QStringLiteral("status")) &&
            health.contains(QStringLiteral("asr_provider")))
            co_return Probe::ours;
        co_return Probe::other;
    } catch (const SocketError&) {
        co_return Probe::nothing;
    } catch (const TimeoutError&) {
        co_return Probe::silent;
    } catch (const std::exception&) {
        co_return Probe::other;
    }
}

QCoro::Task<> LocalService::ensure() {
    // A second call while one is probing returns at once; settled() waits on m_ensuring instead.
    if (m_ensuring)
        co_return;
    m_ensuring = true;
    m_active = true;
    const QPointer<LocalService> self(this);
    const QUrl url(m_baseUrl());
    if (!isLocalAddress(url)) {
        stop();
        setState(State::remote);
        m_ensuring = false;
        co_return;
    }
    // The same host and port with a live child: nothing to do, and the crash history is kept.
    if (m_process && url.host() == m_address.host() && url.port() == m_address.port()) {
        m_ensuring = false;
        co_return;
    }
    stop();
    m_address = url;
    // A fresh address starts with no crash history or pause, which is how crashLoop is left.
    m_crashes.clear();
    m_restartDelayMs = 0;
    setState(State::probing);
    auto asking = probe(url);
    const Probe found = co_await std::move(asking);
    // The object may have been destroyed during the probe; no member is touched then.
    if (!self)
        co_return;
    // Cleared before acting, so settled() then waits only on the state that launch() or setState()
    // leaves.
    m_ensuring = false;
    switch (found) {
    case Probe::ours:
        setState(State::external);
        break;
    case Probe::nothing:
        launch();
        break;
    case Probe::other:
    case Probe::silent:
        setState(State::portTaken,
                 // A silent listener may be another program or a service of ours that hangs: not said to be either.
                 (found == Probe::silent
                      ? QStringLiteral("本机端口 %1 上有程序接受连接却不回应请求（可能是其他程序，或一个卡住的语音服务），"
                                       "无法启动自带的语音服务。请结束该程序，")
                      : QStringLiteral("本机端口 %1 已被其他程序占用，无法启动自带的语音服务。请关闭占用它的程序，"))
                         .arg(portText()) +
                     QStringLiteral("或在「设置 → 服务地址」中换一个端口，例如 http://127.0.0.1:8788。"));
        break;
    }
}

void LocalService::startEarly() {
    const QUrl url(m_baseUrl());
    if (m_process || !isLocalAddress(url))
        return;
    QString host = url.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        host = QStringLiteral("127.0.0.1");
    QTcpSocket socket;
    // A blocking connect on the calling thread, bounded to 100 ms below.
    socket.connectToHost(host, quint16(url.port(80)));
    // Loopback answers a connect at once: refused, or accepted by whatever listens there.
    if (socket.waitForConnected(100) || socket.error() != QAbstractSocket::ConnectionRefusedError)
        return;
    // launch() reads m_address, and m_active makes later address changes act.
    m_active = true;
    m_address = url;
    launch();
}

QCoro::Task<> LocalService::settled(int timeoutMs) {
    const QPointer<LocalService> self(this);
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms and stops early if the object is destroyed.
    while (self && (m_state == State::probing || m_state == State::starting || m_ensuring) &&
           waited.elapsed() < timeoutMs)
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

void LocalService::launch() {
    const QString program = m_options.program.isEmpty() ? findProgram() : m_options.program;
    // An explicit program in the options is not searched for, only checked.
    if (program.isEmpty() || !QFileInfo(program).isExecutable()) {
        setState(State::failed, QStringLiteral("找不到自带的语音服务程序（%1），请重新安装芦汐输入法。").arg(exeName()));
        return;
    }
    QDir().mkpath(m_options.dataDir);
    // Owner-only access to the data folder.
    QFile::setPermissions(m_options.dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // One earlier log is kept beside the current one.
    if (QFileInfo(logFile()).size() > kLogLimitBytes) {
        QFile::remove(logFile() + QStringLiteral(".1"));
        QFile::rename(logFile(), logFile() + QStringLiteral(".1"));
    }

    // An IPv6 host is bracketed before the port is added: "::1" becomes "[::1]:8787".
    QString host = m_address.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        host = QStringLiteral("127.0.0.1");
    else if (host.contains(u':'))
        host = u'[' + host + u']';
    const QStringList args{QStringLiteral("--listen"), host + u':' + portText(), QStringLiteral("--data-dir"),
                           QDir::toNativeSeparators(m_options.dataDir), QStringLiteral("--stop-with-stdin")};

    auto* process = new QProcess(this);
    m_process = process;
    // Per-child flags start over, so output from an earlier child cannot mark this one ready.
    m_ready = false;
    m_stopping = false;
    m_stdout.clear();
    m_stderrTail.clear();
    // Its settings file (.env) is the one in its data folder, never one in whatever folder we were started from.
    process->setWorkingDirectory(m_options.dataDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("MIRELO_API_BASE_URL"));
    process->setProcessEnvironment(env);
#ifdef Q_OS_WIN
    // A console program started from a windowed one would open a console window of its own.
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif
    connect(process, &QProcess::readyReadStandardOutput, this, &LocalService::onStdout);
    connect(process, &QProcess::readyReadStandardError, this, &LocalService::onStderr);
    connect(process, &QProcess::finished, this, &LocalService::onFinished);
    // Only a failed start is handled here (crashes arrive through finished); a signal from a
    // process that is no longer m_process is ignored.
    connect(process, &QProcess::errorOccurred, this, [this, process, program](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || m_process != process)
            return;
        m_process = nullptr;
        m_readyTimer.stop();
        process->deleteLater();
        debugLog(QStringLiteral("LocalService start failed: ") + process->errorString());
        setState(State::failed, QStringLiteral("自带的语音服务无法启动：%1（%2）")
                                    .arg(process->errorString(), QDir::toNativeSeparators(program)));
    });
    setState(State::starting);
    // Started before the process itself, so the timeout covers the whole start-up.
    m_readyTimer.start(m_options.readyTimeoutMs);
    // The write channel stays open for the child's whole life: its end of input is our exit.
    process->start(program, args, QIODevice::ReadWrite);
}

void LocalService::onStdout() {
    if (!m_process)
        return;
    m_stdout += m_process->readAllStandardOutput();
    if (m_ready)
        return m_stdout.clear(); // later lines (the admin address with its token) are not kept
    // The marker may arrive split over several reads, hence the accumulation in m_stdout.
    if (m_stdout.contains("mirelo-service listening on ")) {
        // It printed this after binding the address: from now on it answers there.
        m_ready = true;
        m_stdout.clear();
        m_readyTimer.stop();
        setState(State::running);
    } else if (m_stdout.size() > 65536) {
        m_stdout.clear();
    }
}

void LocalService::onStderr() {
    if (m_process)
        appendLog(m_process->readAllStandardError());
}

void LocalService::appendLog(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    m_stderrTail += bytes;
    // right() keeps the newest bytes, where the last line lies.
    if (m_stderrTail.size() > kStderrTailBytes)
        m_stderrTail = m_stderrTail.right(kStderrTailBytes);
    QFile log(logFile());
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(bytes);
}

void LocalService::onFinished(int exitCode, QProcess::ExitStatus status) {
    auto* process = qobject_cast<QProcess*>(sender());
    // A process that stop() already detached lands here with m_process null and is ignored; stop()
    // deletes it itself.
    if (!process || process != m_process)
        return;
    appendLog(process->readAllStandardError());
    m_process = nullptr;
    m_readyTimer.stop();
    process->deleteLater();
    // Set by stop(): an exit that was asked for is not a crash.
    if (m_stopping)
        return;
    const QString last = lastLine(m_stderrTail);
    debugLog(QStringLiteral("LocalService exited: code=%1 crash=%2 ready=%3 %4")
                 .arg(exitCode)
                 .arg(status == QProcess::CrashExit)
                 .arg(m_ready)
                 .arg(last));
    // A child that never became ready is not restarted; the exit is worded as a taken port or a
    // failure.
    if (!m_ready) {
        // It never bound the address: a port that something else took meanwhile, or settings it refuses.
        if (last.contains(QStringLiteral("in use"), Qt::CaseInsensitive) ||
            last.contains(QStringLiteral("cannot listen"), Qt::CaseInsensitive))
            setState(State::portTaken, QStringLiteral("本机端口 %1 已被其他程序占用，无法启动自带的语音服务。请关闭占用它的"
                                                      "程序，或在「设置 → 服务地址」中换一个端口。")
                                           .arg(portText()));
        else
            setState(State::failed, QStringLiteral("自带的语音服务无法启动：%1（日志：%2）")
                                        .arg(last.isEmpty() ? QStringLiteral("退出码 %1").arg(exitCode) : last,
                                             QDir::toNativeSeparators(logFile())));
        return;
    }
    const qint64 now = m_clock.elapsed();
    m_crashes.push_back(now);
    // Crashes older than the window are dropped; with the defaults a fifth crash within 120000 ms
    // ends the restarts.
    while (!m_crashes.empty() && now - m_crashes.front() > m_options.crashWindowMs)
        m_crashes.pop_front();
    if (int(m_crashes.size()) >= m_options.crashLimit) {
        // The window in whole minutes, at least 1: 120000 ms shows as 2.
        setState(State::crashLoop, QStringLiteral("自带的语音服务反复意外退出（%1 分钟内 %2 次），已停止自动重启。"
                                                  "可在「设置」中点「测试连接」重试；日志：%3")
                                       .arg(std::max(1, m_options.crashWindowMs / 60000))
                                       .arg(m_crashes.size())
                                       .arg(QDir::toNativeSeparators(logFile())));
        return;
    }
    // The pause runs 500, 1000, 2000 … ms, capped at maxRestartDelayMs, and is reset only by
    // ensure().
    m_restartDelayMs = m_restartDelayMs == 0 ? m_options.firstRestartDelayMs
                                             : std::min(m_restartDelayMs * 2, m_options.maxRestartDelayMs);
    // starting during the pause keeps settled() waiting until the relaunch.
    setState(State::starting);
    m_restartTimer.start(m_restartDelayMs);
}

void LocalService::stop() {
    m_restartTimer.stop();
    m_readyTimer.stop();
    QProcess* process = m_process;
    if (!process)
        return;
    // m_process is cleared and m_stopping set before waiting, so the finished signal raised during
    // the wait is neither taken for a crash nor handled twice.
    m_stopping = true;
    m_process = nullptr;
    // End of input asks it to stop as on SIGTERM (sessions released, database closed); a child that does not
    // answer in time is killed. This runs when the application quits or the address moves away.
    process->closeWriteChannel();
    // Blocks for up to stopTimeoutMs, then kills and waits one more second.
    if (!process->waitForFinished(m_options.stopTimeoutMs)) {
        process->kill();
        process->waitForFinished(1000);
    }
    appendLog(process->readAllStandardError());
    delete process;
    m_stopping = false;
    // Only a starting or running state is reset; failed, portTaken and other states keep their
    // wording.
    if (m_state == State::starting || m_state == State::running)
        setState(State::probing);
}
