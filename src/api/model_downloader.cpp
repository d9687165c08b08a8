#include "api/model_downloader.h"

#include "api/api_client.h"
#include "api/api_http.h"
#include "api/service_paths.h"
#include "common/http_url.h"
#include "common/off_thread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <coroutine>

namespace {

constexpr int kProgressEveryMs = 200;
constexpr int kSpeedWindowMs = 4000;
// A connection cut while the body arrives is continued with Range this many times in a row (the count starts
// again whenever bytes arrived).
constexpr int kResumeTries = 3;
// A connection that brings nothing for this long is treated as cut.
constexpr int kStallMs = 30000;
constexpr int kReloadMs = 180000;
constexpr int kReleaseMs = 60000;

const QString kNoNetwork = QStringLiteral("无法连接下载服务器，请检查网络或在下方更换镜像地址");

// A failure that ends the whole download, worded for the user.
struct DownloadFailure {
    QString text;
};

QString megabytes(qint64 bytes) {
    return QString::number(std::max<qint64>(1, (bytes + 1024 * 1024 - 1) / (1024 * 1024)));
}

// The start of a web page (an error or login page some mirrors send with status 200). Only markup openings count:
// a model's token list itself starts with "<unk>" or "<blank>".
bool looksLikeHtml(const QByteArray& head) {
    const QByteArray t = head.trimmed().left(64).toLower();
    for (const char* opening : {"<!doctype", "<html", "<head", "<body", "<?xml", "<!--"})
        if (t.startsWith(opening))
            return true;
    return false;
}

QJsonObject stateOf(const ModelEntry& model) {
    QJsonArray files;
    for (const ModelFile& f : model.files)
        files.append(QJsonObject{{QStringLiteral("name"), f.name},
                                 {QStringLiteral("size"), f.size < 0 ? QJsonValue() : QJsonValue(double(f.size))},
                                 {QStringLiteral("sha256"), QString::fromLatin1(f.sha256)}});
    return QJsonObject{{QStringLiteral("id"), model.id}, {QStringLiteral("files"), files}};
}

qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// Waits for the reply's end and resumes from the event loop, once: never inside the reply's own signal emission
// (an abort from a readyRead handler finishes the reply in the middle of that handler).
struct Finished {
    QNetworkReply* reply;
    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [waiting] { waiting.resume(); },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const {}
};

} // namespace

struct ModelDownloader::Attempt {
    int notFound = 0;
    int unreachable = 0;
    QStringList htmlHosts;
    QStringList otherStatus;
    bool mismatch = false;

    QString wording(const ModelFile& file, int mirrors) const {
        if (mismatch)
            return QStringLiteral("文件校验失败（%1）：大小或校验值不符，已删除").arg(file.name);
        if (!htmlHosts.isEmpty())
            return QStringLiteral("镜像返回了网页而不是模型文件：") + htmlHosts.join(QStringLiteral("、"));
        if (notFound == mirrors)
            return QStringLiteral("所有镜像都找不到文件 %1（404）").arg(file.name);
        if (!otherStatus.isEmpty())
            return QStringLiteral("镜像无法提供文件 %1：%2").arg(file.name, otherStatus.join(QStringLiteral("、")));
        return kNoNetwork;
    }
};

ModelDownloader::ModelDownloader(ModelEntry model, QStringList mirrors, QString serviceUrl, QObject* parent)
    : QObject(parent), m_model(std::move(model)), m_mirrors(std::move(mirrors)), m_serviceUrl(std::move(serviceUrl)),
      m_net(new QNetworkAccessManager(this)) {
    m_serviceUrl = trimmedBaseUrl(m_serviceUrl);
    m_clock.start();
    refreshFromDisk();
}

void ModelDownloader::setServiceUrl(const QString& url) {
    m_serviceUrl = trimmedBaseUrl(url);
}

void ModelDownloader::refresh() {
    // A failure stays on show (with what it kept staged) until the next start.
    if (m_running || m_state == State::failed)
        return;
    refreshFromDisk();
    setState(m_state);
}

ModelDownloader::~ModelDownloader() {
    m_stop = Stop::pause;
    if (m_reply)
        m_reply->abort();
}

QString ModelDownloader::stagingDirectory() const {
    return serviceDataDirectory() + QStringLiteral("/model-downloads/") + m_model.id;
}

QString ModelDownloader::installDirectory() const {
    return serviceModelDirectory() + u'/' + m_model.id;
}

qint64 ModelDownloader::secondsLeft() const {
    if (m_speed <= 0 || m_total < 0)
        return -1;
    return qint64(std::ceil(double(std::max<qint64>(0, m_total - m_done)) / m_speed));
}

void ModelDownloader::setState(State s) {
    m_state = s;
    if (s != State::downloading)
        m_speed = 0;
    Q_EMIT stateChanged();
    Q_EMIT progress();
}

void ModelDownloader::fail(const QString& text) {
    m_error = text;
    setState(State::failed);
}

// What the disk says: installed, staged (paused) or nothing, and how many bytes are there.
void ModelDownloader::refreshFromDisk() {
    m_total = 0;
    for (const ModelFile& f : m_model.files)
        m_total = (f.size < 0 || m_total < 0) ? -1 : m_total + f.size;
    m_done = 0;
    const QDir installed(installDirectory());
    bool complete = installed.exists();
    for (const ModelFile& f : m_model.files)
        complete = complete && installed.exists(f.name);
    if (complete) {
        for (const ModelFile& f : m_model.files)
            m_done += fileSize(installed.filePath(f.name));
        m_state = State::installed;
        return;
    }
    const QDir staging(stagingDirectory());
    if (staging.exists(QStringLiteral("state.json"))) {
        for (const ModelFile& f : m_model.files)
            m_done += fileSize(staging.filePath(f.name)) + fileSize(staging.filePath(f.name + QStringLiteral(".part")));
        m_state = State::paused;
        return;
    }
    m_state = State::absent;
}

// Creates the staging folder, or keeps the one there when it was started for the same catalog entry (else its
// files belong to other sizes or hashes and go).
bool ModelDownloader::prepareStaging() {
    QDir staging(stagingDirectory());
    const QByteArray wanted = QJsonDocument(stateOf(m_model)).toJson(QJsonDocument::Compact);
    QFile state(staging.filePath(QStringLiteral("state.json")));
    if (staging.exists()) {
        QByteArray existing;
        if (state.open(QIODevice::ReadOnly))
            existing = state.readAll();
        state.close();
        if (existing != wanted)
            staging.removeRecursively();
    }
    if (!QDir().mkpath(staging.path()))
        return false;
    if (state.exists())
        return true;
    if (!state.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return state.write(wanted) == wanted.size() && state.flush();
}

void ModelDownloader::noteBytes(qint64 added) {
    m_done += added;
    const qint64 now = m_clock.elapsed();
    m_samples.append({now, m_done});
    while (m_samples.size() > 2 && now - m_samples[1].first > kSpeedWindowMs)
        m_samples.removeFirst();
    const auto& [t0, b0] = m_samples.first();
    if (now - t0 >= 500)
        m_speed = double(m_done - b0) * 1000.0 / double(now - t0);
    if (m_lastProgressMs < 0 || now - m_lastProgressMs >= kProgressEveryMs) {
        m_lastProgressMs = now;
        Q_EMIT progress();
    }
}

QCoro::Task<> ModelDownloader::start() {
    if (m_running)
        co_return;
    m_running = true;
    m_stop = Stop::none;
    m_error.clear();
    m_note.clear();
    try {
        co_await run();
    } catch (const DownloadFailure& f) {
        if (m_reply)
            m_reply->abort();
        fail(f.text);
    }
    m_running = false;
}

void ModelDownloader::pause() {
    if (!m_running)
        return;
    m_stop = Stop::pause;
    if (m_reply)
        m_reply->abort();
}

void ModelDownloader::cancel() {
    if (m_running && m_state != State::installing) {
        m_stop = Stop::cancel;
        if (m_reply)
            m_reply->abort();
        return;
    }
    if (m_running)
        return;
    QDir(stagingDirectory()).removeRecursively();
    m_error.clear();
    refreshFromDisk();
    setState(m_state);
}

QCoro::Task<> ModelDownloader::run() {
    setState(State::downloading);
    m_samples.clear();
    if (!prepareStaging())
        throw DownloadFailure{QStringLiteral("无法创建下载文件夹 ") + QDir::toNativeSeparators(stagingDirectory())};
    refreshFromDisk();
    m_state = State::downloading;

    // Room for what is still to come, checked before the first byte.
    const QDir staging(stagingDirectory());
    qint64 remaining = 0;
    for (const ModelFile& f : m_model.files)
        if (f.size >= 0 && !staging.exists(f.name))
            remaining += std::max<qint64>(0, f.size - fileSize(staging.filePath(f.name + QStringLiteral(".part"))));
    const QStorageInfo disk(staging.path());
    const qint64 available = disk.bytesAvailable();
    if (disk.isValid() && available >= 0 && available < remaining + kSpaceMargin)
        throw DownloadFailure{
            QStringLiteral("磁盘空间不足：还需要 %1 MB").arg(megabytes(remaining + kSpaceMargin - available))};
    if (m_mirrors.isEmpty())
        throw DownloadFailure{QStringLiteral("没有可用的镜像地址，请在下方填写镜像地址")};

    for (const ModelFile& file : m_model.files) {
        if (staging.exists(file.name))
            continue;
        Attempt attempt;
        Outcome outcome = Outcome::nextMirror;
        for (const QString& mirror : m_mirrors) {
            outcome = co_await fetch(file, mirror, attempt);
            if (outcome != Outcome::nextMirror)
                break;
        }
        if (outcome == Outcome::stopped) {
            if (m_stop == Stop::cancel) {
                QDir(stagingDirectory()).removeRecursively();
                refreshFromDisk();
                setState(m_state);
            } else {
                refreshFromDisk();
                setState(State::paused);
            }
            co_return;
        }
        if (outcome == Outcome::nextMirror)
            throw DownloadFailure{attempt.wording(file, int(m_mirrors.size()))};
    }
    co_await install();
}

// One file's transfer from one mirror: the part file, its running hash and what the current answer turned out to
// be. It lives on the heap, shared by the fetching coroutine, the reply's handlers and the writer's tasks.
//
// The UI thread only hands the arrived bytes over: writing and hashing run on a writer thread of their own, in
// order (a pool of one thread), so neither a slow disk nor the hash ever holds up the event loop. While more than
// kQueuedLimit bytes wait for the writer, the reply is not read (its buffer then stops the socket).
struct ModelDownloader::Transfer {
    enum class Verdict { unknown, ok, notFound, html, status, mismatch, restart, diskFull };
    static constexpr qint64 kQueuedLimit = 16 << 20; // counted once for the writer, once for the hash

    Transfer() {
        writer.setMaxThreadCount(1);
        hasher.setMaxThreadCount(1);
    }
    ~Transfer() {
        writer.waitForDone();
        hasher.waitForDone();
    }

    ModelFile file;
    // Writing and hashing each keep their own order, side by side: the slower of the two sets the pace.
    QThreadPool writer;
    QThreadPool hasher;
    // Touched only by the writer's tasks, and by the fetching coroutine once the writer is idle (after drain()).
    QFile out;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    std::atomic<qint64> queued{0};
    std::atomic<bool> writeFailed{false};

    qint64 have = 0; // bytes handed to the writer: the part file's length once it is idle
    Verdict verdict = Verdict::unknown;
    int status = 0;
    qint64 expected = -1; // the whole file's size as the server announces it
    qint64 arrived = 0;   // bytes of the current answer
    QByteArray head;      // the first bytes of a fresh file, to tell a web page from the file
    // The announced length is not the catalog's: decided after the first bytes, which may show a web page.
    bool wrongLength = false;

    static void append(const std::shared_ptr<Transfer>& t, const QByteArray& data) {
        t->queued += 2 * data.size();
        t->writer.start([t, data] {
            if (!t->writeFailed && t->out.write(data) != data.size())
                t->writeFailed = true;
            t->queued -= data.size();
        });
        t->hasher.start([t, data] {
            t->hash.addData(data);
            t->queued -= data.size();
        });
    }
    static void restartFromZero(const std::shared_ptr<Transfer>& t, ModelDownloader* d) {
        d->noteBytes(-t->have);
        t->have = 0;
        t->writer.start([t] {
            t->out.resize(0);
            t->out.seek(0);
        });
        t->hasher.start([t] { t->hash.reset(); });
    }
    // Resolves once every byte handed over is written (or failed).
    static QCoro::Task<> drain(std::shared_ptr<Transfer> t) {
        auto nothing = [] {};
        co_await runOffEventLoop(nothing, &t->writer);
        co_await runOffEventLoop(std::move(nothing), &t->hasher);
    }
    static void write(const std::shared_ptr<Transfer>& t, ModelDownloader* d, const QByteArray& data) {
        if (data.isEmpty())
            return;
        t->have += data.size();
        t->arrived += data.size();
        d->noteBytes(data.size());
        append(t, data);
    }
    // The answer's status line and headers.
    static void judge(const std::shared_ptr<Transfer>& t, ModelDownloader* d, QNetworkReply* reply) {
        t->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (t->status == 404 || t->status == 410) {
            t->verdict = Verdict::notFound;
        } else if (t->status == 416) {
            // Nothing left after our offset: the part is as long as the file, or longer than it.
            t->verdict = Verdict::restart;
        } else if (t->status != 200 && t->status != 206) {
            t->verdict = Verdict::status;
        } else if (type.startsWith("text/html")) {
            t->verdict = Verdict::html;
        } else if (t->status == 206) {
            static const QRegularExpression range(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
            const auto m = range.match(QString::fromLatin1(reply->rawHeader("Content-Range")).trimmed());
            if (!m.hasMatch() || m.captured(1).toLongLong() != t->have) {
                t->verdict = Verdict::restart;
            } else {
                t->verdict = Verdict::ok;
                if (m.captured(3) != QLatin1String("*"))
                    t->expected = m.captured(3).toLongLong();
            }
        } else {
            // 200: the whole file from its start, whatever we asked for.
            t->verdict = Verdict::ok;
            t->expected = length.isValid() ? length.toLongLong() : -1;
            if (t->have > 0)
                restartFromZero(t, d);
        }
        const ModelFile& file = t->file;
        if (t->verdict == Verdict::ok && file.size >= 0 && t->expected >= 0 && t->expected != file.size)
            t->wrongLength = true;
        if (t->verdict == Verdict::ok && file.size < 0 && t->expected >= 0 && d->m_total < 0) {
            d->m_total = t->expected;
            for (const ModelFile& f : d->m_model.files)
                d->m_total += f.name == file.name ? 0 : std::max<qint64>(0, f.size);
        }
    }
    // Bytes of the answer arrived; false when the answer is not to be read further.
    static bool take(const std::shared_ptr<Transfer>& t, ModelDownloader* d, QNetworkReply* reply) {
        if (t->verdict == Verdict::unknown)
            judge(t, d, reply);
        if (t->verdict != Verdict::ok) {
            // An error status already ends the reply on its own (aborting it then makes Qt report the end twice).
            reply->readAll();
            return t->status >= 400;
        }
        if (t->writeFailed) {
            t->verdict = Verdict::diskFull;
            return false;
        }
        if (t->queued > kQueuedLimit) {
            // The writer is behind: look again shortly (the reply keeps what arrives meanwhile).
            QTimer::singleShot(5, reply, [t, d, reply] {
                if (reply->bytesAvailable() > 0 && !take(t, d, reply))
                    reply->abort();
            });
            return true;
        }
        QByteArray data = reply->readAll();
        if (t->have == 0 && t->head.size() < 64) {
            t->head += data;
            if (t->head.size() < 64)
                return true; // a few more bytes before deciding
            if (looksLikeHtml(t->head)) {
                t->verdict = Verdict::html;
                return false;
            }
            data = t->head;
        }
        if (t->wrongLength) {
            t->verdict = Verdict::mismatch;
            return false;
        }
        write(t, d, data);
        return true;
    }
    // After the answer ended: what the reply still holds, a short body that never reached the sniffing length, a
    // length decided late, a write that failed.
    static void settle(const std::shared_ptr<Transfer>& t, ModelDownloader* d, QNetworkReply* reply) {
        if (t->verdict == Verdict::unknown && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            judge(t, d, reply);
        if (t->verdict == Verdict::ok && reply->bytesAvailable() > 0) {
            QByteArray rest = reply->readAll();
            if (t->have == 0)
                t->head += rest;
            else if (!t->wrongLength)
                write(t, d, rest);
        }
        if (t->verdict == Verdict::ok && t->have == 0 && !t->head.isEmpty()) {
            if (looksLikeHtml(t->head))
                t->verdict = Verdict::html;
            else if (!t->wrongLength)
                write(t, d, t->head);
        }
        if (t->verdict == Verdict::ok && t->wrongLength)
            t->verdict = Verdict::mismatch;
    }
};

QCoro::Task<ModelDownloader::Outcome> ModelDownloader::fetch(const ModelFile& file, const QString& mirror,
                                                             Attempt& attempt) {
    const QString partPath = stagingDirectory() + u'/' + file.name + QStringLiteral(".part");
    const QString host = QUrl(mirror).host();
    auto t = std::make_shared<Transfer>();
    t->file = file;
    t->out.setFileName(partPath);
    t->have = fileSize(partPath);
    if (file.size >= 0 && t->have > file.size) {
        noteBytes(-t->have);
        QFile::remove(partPath);
        t->have = 0;
    }
    // The hash continues over the bytes already there: they are read again on a pool thread.
    if (t->have > 0 && !file.sha256.isEmpty()) {
        // Named, not a temporary in the co_await expression: GCC 12 destroys such a temporary twice.
        auto rehash = [partPath, t] {
            QFile part(partPath);
            if (!part.open(QIODevice::ReadOnly))
                return false;
            qint64 left = t->have;
            while (left > 0) {
                const QByteArray chunk = part.read(std::min<qint64>(left, 1 << 20));
                if (chunk.isEmpty())
                    return false;
                t->hash.addData(chunk);
                left -= chunk.size();
            }
            return true;
        };
        const bool read = co_await runOffEventLoop(std::move(rehash));
        if (m_stop != Stop::none)
            co_return Outcome::stopped;
        if (!read) {
            noteBytes(-t->have);
            QFile::remove(partPath);
            t->have = 0;
            t->hash.reset();
        }
    }
    // Unbuffered: a full disk shows at the write that did not fit.
    if (!t->out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw DownloadFailure{QStringLiteral("无法写入下载文件 ") + QDir::toNativeSeparators(partPath)};

    using Verdict = Transfer::Verdict;
    int cuts = 0;
    for (;;) {
        t->verdict = Verdict::unknown;
        t->status = 0;
        t->expected = -1;
        t->arrived = 0;
        t->head.clear();
        t->wrongLength = false;
        QNetworkReply* reply = get(mirror + u'/' + file.name, t->have);
        m_reply = reply;
        connect(reply, &QNetworkReply::readyRead, this, [this, t, reply] {
            if (!Transfer::take(t, this, reply))
                reply->abort();
        });
        co_await Finished{reply};
        disconnect(reply, nullptr, this, nullptr);
        m_reply = nullptr;
        reply->deleteLater();
        const bool broken = reply->error() != QNetworkReply::NoError;
        Transfer::settle(t, this, reply);
        co_await Transfer::drain(t);
        if (t->writeFailed)
            t->verdict = Verdict::diskFull;
        const Verdict verdict = t->verdict;

        if (m_stop != Stop::none)
            co_return Outcome::stopped;
        if (verdict == Verdict::diskFull) {
            const qint64 need = file.size >= 0 ? file.size - t->have : 0;
            throw DownloadFailure{QStringLiteral("磁盘空间不足：还需要 %1 MB").arg(megabytes(need + kSpaceMargin))};
        }
        if (verdict == Verdict::notFound) {
            ++attempt.notFound;
            co_return Outcome::nextMirror;
        }
        if (verdict == Verdict::html) {
            attempt.htmlHosts << host;
            co_return Outcome::nextMirror;
        }
        if (verdict == Verdict::status) {
            attempt.otherStatus << QStringLiteral("%1（HTTP %2）").arg(host).arg(t->status);
            co_return Outcome::nextMirror;
        }
        if (verdict == Verdict::mismatch) {
            t->out.close();
            noteBytes(-t->have);
            QFile::remove(partPath);
            attempt.mismatch = true;
            co_return Outcome::nextMirror;
        }
        if (verdict == Verdict::restart) {
            // The server's range does not continue ours: that file starts again from 0 (a few times at most).
            if (t->have == 0 || ++cuts > kResumeTries) {
                ++attempt.unreachable;
                co_return Outcome::nextMirror;
            }
            Transfer::restartFromZero(t, this);
            continue;
        }
        if (broken || verdict == Verdict::unknown || (t->expected >= 0 && t->have < t->expected)) {
            // Refused or unreachable before any answer: the next mirror. Cut while the body arrived: continue here
            // with Range, a few times in a row.
            if (verdict == Verdict::unknown && t->arrived == 0 && cuts == 0) {
                ++attempt.unreachable;
                co_return Outcome::nextMirror;
            }
            cuts = t->arrived > 0 ? 1 : cuts + 1;
            if (cuts > kResumeTries) {
                ++attempt.unreachable;
                co_return Outcome::nextMirror;
            }
            continue;
        }
        break;
    }

    t->out.close();
    const bool sizeOk = file.size >= 0 ? t->have == file.size : t->have > 0;
    const bool hashOk = file.sha256.isEmpty() || t->hash.result().toHex() == file.sha256;
    if (!sizeOk || !hashOk) {
        noteBytes(-t->have);
        QFile::remove(partPath);
        attempt.mismatch = true;
        co_return Outcome::nextMirror;
    }
    const QString finalPath = stagingDirectory() + u'/' + file.name;
    QFile::remove(finalPath);
    if (!QFile::rename(partPath, finalPath))
        throw DownloadFailure{QStringLiteral("无法写入下载文件 ") + QDir::toNativeSeparators(finalPath)};
    co_return Outcome::done;
}

QNetworkReply* ModelDownloader::get(const QString& url, qint64 from) {
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(kStallMs);
    // The bytes as stored: a compressed answer would not continue with Range.
    request.setRawHeader("Accept-Encoding", "identity");
    if (from > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
    QNetworkReply* reply = m_net->get(request);
    reply->setReadBufferSize(1 << 20);
    return reply;
}

QCoro::Task<QPair<int, QByteArray>> ModelDownloader::post(const QString& path, int timeoutMs) {
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(m_serviceUrl + path);
    request.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    request.body = QByteArrayLiteral("{}");
    request.timeoutMs = timeoutMs;
    try {
        HttpClient http;
        const HttpResponse response = co_await http.send(std::move(request));
        co_return QPair<int, QByteArray>(response.statusCode, response.body);
    } catch (const std::exception&) {
        co_return QPair<int, QByteArray>(0, QByteArray());
    }
}

namespace {

// The service's `detail`, without the prefix it puts before a refused model's reason.
QString detailOf(const QByteArray& body) {
    QString detail = QJsonDocument::fromJson(body).object().value(QStringLiteral("detail")).toString();
    for (const QString& prefix : {QStringLiteral("模型无法加载："), QStringLiteral("模型无法加载:")})
        if (detail.startsWith(prefix))
            detail = detail.mid(prefix.size());
    return detail.isEmpty() ? QString::fromUtf8(body.left(200)) : detail;
}

// What a reload answer means for the user once the model is in place.
QString reloadNote(int status, const QByteArray& body) {
    if (status == 0)
        return QStringLiteral("模型已安装；语音服务未响应，它下次启动时会使用这个模型");
    if (status == 409)
        return QStringLiteral("模型已安装；服务的识别引擎由运行方指定（MIRELO_ASR），未切换到离线模型");
    if (status != 200)
        return QStringLiteral("模型已安装，但服务未能重新加载（HTTP %1）：%2").arg(status).arg(detailOf(body));
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    if (o.value(QStringLiteral("asr_provider")).toString() == QLatin1String("local"))
        return QStringLiteral("服务已改用离线模型 ") + o.value(QStringLiteral("asr_model")).toString();
    return QStringLiteral("服务未使用离线模型（当前：%1）").arg(o.value(QStringLiteral("asr_provider")).toString());
}

} // namespace

QCoro::Task<> ModelDownloader::install() {
    setState(State::installing);
    QDir staging(stagingDirectory());
    staging.remove(QStringLiteral("state.json"));
    const QString target = installDirectory();
    QDir().mkpath(serviceModelDirectory());
    QDir(target).removeRecursively();
    if (!QDir().rename(staging.path(), target)) {
        // Keep the verified files for another try; the state file makes the folder a staged download again.
        prepareStaging();
        throw DownloadFailure{QStringLiteral("无法把模型移入服务的模型文件夹 ") + QDir::toNativeSeparators(target)};
    }
    const auto [status, body] = co_await post(QStringLiteral("/v1/local-model/reload"), kReloadMs);
    if (status == 422) {
        QDir(target).removeRecursively();
        refreshFromDisk();
        throw DownloadFailure{QStringLiteral("服务无法加载模型：") + detailOf(body)};
    }
    m_note = reloadNote(status, body);
    refreshFromDisk();
    setState(m_state);
}

QCoro::Task<> ModelDownloader::remove() {
    if (m_running)
        co_return;
    m_running = true;
    m_error.clear();
    m_note.clear();
    const auto [released, releaseBody] = co_await post(QStringLiteral("/v1/local-model/release"), kReleaseMs);
    if (released == 503) {
        m_running = false;
        fail(detailOf(releaseBody));
        co_return;
    }
    const QString target = installDirectory();
    if (!QDir(target).removeRecursively()) {
        m_running = false;
        fail(QStringLiteral("无法删除模型文件夹（可能仍被占用）：") + QDir::toNativeSeparators(target));
        co_return;
    }
    QDir(stagingDirectory()).removeRecursively();
    const auto [status, body] = co_await post(QStringLiteral("/v1/local-model/reload"), kReloadMs);
    m_note = status == 200 ? QStringLiteral("已删除离线模型")
                           : QStringLiteral("已删除离线模型；") + reloadNote(status, body);
    m_running = false;
    refreshFromDisk();
    setState(m_state);
}
