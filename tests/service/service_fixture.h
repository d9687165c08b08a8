#pragma once

// Real peers for the service tests: the mirelo-service executable started as a child process on a free port of
// 127.0.0.1 with its own data folder and settings file, a scripted OpenAI-compatible upstream (cpp-httplib on
// 127.0.0.1) that records what it receives, audio made by the ffmpeg command, and a raw HTTP client for requests
// no well-behaved client would send.

#include "pcm_wav.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef MIRELO_SERVICE_BIN
#error "MIRELO_SERVICE_BIN must name the service executable"
#endif

// The service as a child process. Settings go into a .env file (given with --env); the process environment
// carries none of the MIRELO_* variables of the test runner.
class ServiceProcess {
public:
    explicit ServiceProcess(QString dataDir, QMap<QString, QString> settings = {},
                            QString listen = QStringLiteral("127.0.0.1:0"))
        : m_dataDir(std::move(dataDir)), m_settings(std::move(settings)), m_listen(std::move(listen)) {}
    ~ServiceProcess() { kill(); }

    // Starts and waits for the line that names the port. Returns false (with the log in `log()`) on failure.
    bool start() {
        QDir().mkpath(m_dataDir);
        const QString envPath = m_dataDir + QStringLiteral("/../service-") + QString::number(++m_starts) + ".env";
        QFile env(envPath);
        if (!env.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        for (auto it = m_settings.cbegin(); it != m_settings.cend(); ++it)
            env.write((it.key() + "=" + it.value() + "\n").toUtf8());
        env.close();
        QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
        for (const QString& key : pe.keys())
            if (key.startsWith(QLatin1String("MIRELO_")))
                pe.remove(key);
        // A speech model the user keeps in ~/.local/share/mirelo-service/models would be used by default.
        pe.insert(QStringLiteral("XDG_DATA_HOME"), m_dataDir + QStringLiteral("/../xdg-data-home"));
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(pe);
        // MIRELO_TEST_SERVICE_BIN runs the same tests against another build (e.g. an older one, to see a test fail
        // before a fix).
        const QString bin = qEnvironmentVariableIsSet("MIRELO_TEST_SERVICE_BIN")
                                ? qEnvironmentVariable("MIRELO_TEST_SERVICE_BIN")
                                : QStringLiteral(MIRELO_SERVICE_BIN);
        m_process->start(bin,
                         {QStringLiteral("--listen"), m_listen, QStringLiteral("--env"), envPath,
                          QStringLiteral("--data-dir"), m_dataDir});
        if (!m_process->waitForStarted(10000))
            return false;
        QByteArray out;
        const QRegularExpression line(QStringLiteral("listening on http://\\S+:(\\d+)"));
        for (int i = 0; i < 200; ++i) {
            m_process->waitForReadyRead(100);
            out += m_process->readAllStandardOutput();
            const auto m = line.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                m_port = m.captured(1).toInt();
                m_out = out;
                return true;
            }
            if (m_process->state() != QProcess::Running)
                break;
        }
        m_log += m_process->readAllStandardError();
        return false;
    }

    // Sends SIGKILL: no chance to clean up, as in a crash or power cut.
    void crash() {
        if (m_process && m_process->state() == QProcess::Running) {
            ::kill(pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(10000);
        }
        collectLog();
    }
    // SIGTERM and wait.
    void stop() {
        if (m_process && m_process->state() == QProcess::Running) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000))
                crash();
        }
        collectLog();
    }
    void kill() { crash(); }

    int port() const { return m_port; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QMap<QString, QString>& settings() { return m_settings; }
    const QString& dataDir() const { return m_dataDir; }

    // Everything the service wrote to standard output since the last start.
    QByteArray output() {
        if (m_process)
            m_out += m_process->readAllStandardOutput();
        return m_out;
    }

    // Everything the service wrote to standard error so far.
    QByteArray log() {
        collectLog();
        return m_log;
    }

private:
    void collectLog() {
        if (m_process)
            m_log += m_process->readAllStandardError();
    }

    QString m_dataDir;
    QMap<QString, QString> m_settings;
    QString m_listen;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
    QByteArray m_out;
    int m_port = 0;
    int m_starts = 0;
};

// A figure in kB from /proc/PID/status ("VmRSS", "VmHWM"); -1 when the process is gone.
inline qint64 procStatusKb(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// An OpenAI-compatible upstream with scripted behaviour. Handlers run on the server's threads; what arrived is
// recorded under a lock.
class ScriptedUpstream {
public:
    struct Received {
        std::string path;
        std::string authorization;
        std::string body; // JSON requests
        std::map<std::string, std::string> fields;
        std::string fileName;
        std::string fileType;
        std::string fileBytes;
    };
    using Handler = std::function<void(const Received&, httplib::Response&)>;

    ScriptedUpstream() {
        m_server.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
            Received r = record(req);
            for (const auto& [name, part] : req.files) {
                if (name == "file") {
                    r.fileName = part.filename;
                    r.fileType = part.content_type;
                    r.fileBytes = part.content;
                } else {
                    r.fields[name] = part.content;
                }
            }
            remember(r);
            Handler h = handlerFor(m_onTranscribe);
            if (h)
                h(r, res);
            else
                res.set_content(R"({"text":"你好"})", "application/json");
        });
        m_server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            Received r = record(req);
            remember(r);
            Handler h = handlerFor(m_onChat);
            if (h)
                h(r, res);
            else
                res.set_content(chatReply("好的"), "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() before the loop runs would be lost, and the destructor would wait forever.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedUpstream() {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(m_port); }
    int port() const { return m_port; }

    void onTranscribe(Handler h) {
        std::lock_guard lock(m_mutex);
        m_onTranscribe = std::move(h);
    }
    void onChat(Handler h) {
        std::lock_guard lock(m_mutex);
        m_onChat = std::move(h);
    }
    std::vector<Received> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_received.clear();
    }
    // Waits in small steps so that stopping the server is never held up for long.
    void sleepMs(int ms) const {
        for (int waited = 0; waited < ms && !m_stopping; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool stopping() const { return m_stopping; }

    static std::string chatReply(const std::string& content, const std::string& finish = "stop") {
        return nlohmann::json{{"id", "chatcmpl-1"},
                              {"object", "chat.completion"},
                              {"choices", nlohmann::json::array({{{"index", 0},
                                                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                                                  {"finish_reason", finish}}})}}
            .dump();
    }

private:
    Received record(const httplib::Request& req) {
        Received r;
        r.path = req.path;
        r.authorization = req.get_header_value("Authorization");
        if (!req.is_multipart_form_data())
            r.body = req.body;
        return r;
    }
    void remember(const Received& r) {
        std::lock_guard lock(m_mutex);
        m_received.push_back(r);
    }
    Handler handlerFor(const Handler& h) {
        std::lock_guard lock(m_mutex);
        return h;
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    Handler m_onTranscribe;
    Handler m_onChat;
    std::vector<Received> m_received;
    std::atomic<bool> m_stopping{false};
};

// Audio made by the ffmpeg command from a lavfi source. `kind`: "m4a" (AAC-LC in MP4, as the recorder writes),
// "webm" (Opus), "wav" (16-bit PCM).
inline QByteArray makeAudio(const QString& dir, const QString& kind, int seconds, const QString& source = {}) {
    const QString path = dir + QStringLiteral("/fixture-%1-%2.%3").arg(kind).arg(seconds).arg(kind);
    if (QFile::exists(path)) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     source.isEmpty() ? QStringLiteral("sine=frequency=440:sample_rate=16000:duration=%1").arg(seconds)
                                      : source,
                     QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"), QStringLiteral("16000")};
    if (kind == QLatin1String("m4a"))
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("64k");
    else if (kind == QLatin1String("webm"))
        args << QStringLiteral("-c:a") << QStringLiteral("libopus");
    else
        args << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le");
    args << QStringLiteral("-y") << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    ffmpeg.waitForFinished(60000);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// A WAV file whose 16-bit samples count up: sample i holds i / 160. Any piece cut from it tells where it starts
// and ends, so a test can check that pieces arrive whole and in order.
inline QByteArray countingWav(int seconds) {
    const int samples = 16000 * seconds;
    QByteArray data(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const auto v = static_cast<int16_t>(i / 160);
        data[2 * i] = char(v & 0xff);
        data[2 * i + 1] = char((v >> 8) & 0xff);
    }
    return QByteArray::fromStdString(pcm16MonoWav(data.toStdString()));
}

// The first and last counting value of a WAV piece (see countingWav), or {-1, -1}.
inline std::pair<int, int> countingRange(const std::string& wav) {
    const size_t data = wav.find("data");
    if (data == std::string::npos || wav.size() < data + 10)
        return {-1, -1};
    const size_t start = data + 8;
    const size_t end = wav.size() - ((wav.size() - start) % 2);
    auto sample = [&wav](size_t at) {
        return int(int16_t(uint16_t(uint8_t(wav[at])) | uint16_t(uint8_t(wav[at + 1])) << 8));
    };
    return {sample(start), sample(end - 2)};
}

// One HTTP exchange over a plain socket, for requests that well-behaved clients never send. `pace` writes the
// request in pieces with pauses; the answer is read until the server closes or `readMs` passes.
struct RawExchange {
    QByteArray response;
    bool closedByServer = false;
    int status() const {
        const QRegularExpression re(QStringLiteral("^HTTP/1\\.[01] (\\d{3})"));
        const auto m = re.match(QString::fromLatin1(response.left(20)));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    QByteArray body() const {
        const int at = response.indexOf("\r\n\r\n");
        return at < 0 ? QByteArray() : response.mid(at + 4);
    }
};

inline RawExchange rawExchange(int port, const QByteArray& request, int readMs = 10000,
                               std::vector<std::pair<int, int>> pace = {}, const char* address = "127.0.0.1") {
    RawExchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    timeval tv{readMs / 1000, (readMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (pace.empty())
        pace.push_back({int(request.size()), 0});
    int sent = 0;
    bool answered = false;
    for (const auto& [bytes, pauseMs] : pace) {
        const int n = std::min(bytes, int(request.size()) - sent);
        for (int done = 0; done < n;) {
            const ssize_t w = ::send(fd, request.constData() + sent + done, size_t(n - done), MSG_NOSIGNAL);
            if (w <= 0) {
                answered = true;
                break;
            }
            done += int(w);
        }
        sent += n;
        // The pause ends early when the server answers or closes: a stalled client stops there.
        pollfd p{fd, POLLIN, 0};
        if (answered || (pauseMs && ::poll(&p, 1, pauseMs) > 0))
            break;
    }
    char buf[65536];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            out.response.append(buf, int(r));
            continue;
        }
        out.closedByServer = r == 0 || errno == ECONNRESET;
        break;
    }
    ::close(fd);
    return out;
}

// A JSON exchange with the service: its status (0 when no answer came) and the parsed body.
struct JsonReply {
    int status = 0;
    nlohmann::json body;
};

inline JsonReply callJson(int port, const std::string& method, const std::string& path,
                          const nlohmann::json& body = nullptr, int readTimeoutS = 20) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(readTimeoutS, 0);
    client.set_write_timeout(60, 0);
    auto res = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json; charset=utf-8");
    JsonReply r;
    if (!res)
        return r;
    r.status = res->status;
    r.body = nlohmann::json::parse(res->body, nullptr, false);
    return r;
}

inline QByteArray postRequest(const QByteArray& path, const QByteArray& body,
                              const QByteArray& extraHeaders = QByteArray()) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

inline QByteArray getRequest(const QByteArray& path, const QByteArray& extraHeaders = QByteArray()) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}
