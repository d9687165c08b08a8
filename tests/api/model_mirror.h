#pragma once

// A download mirror of the test's own on 127.0.0.1: serves the files of a folder at <base>/<name> with HTTP Range,
// streaming from disk, and misbehaves on demand the ways real mirrors do (404, a web page instead of the file, a
// connection cut midway, Range ignored, a slow line, other bytes than the real file's). It records each request's
// path and Range header. It can run on a thread of its own (the benchmark does): create it there.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

class ModelMirror : public QObject {
public:
    enum class Mode {
        normal,
        notFound,    // 404 for every file
        html,        // 200 with Content-Type text/html and a page
        htmlAsFile,  // 200 with a page but Content-Type application/octet-stream
        ignoreRange, // always 200 with the whole file
        corrupt,     // the right size, one byte changed
    };

    struct Seen {
        QByteArray path;
        QByteArray range;
    };

    explicit ModelMirror(QString folder) : m_folder(std::move(folder)) {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                accept(s);
        });
    }

    // Base URL of the files: http://127.0.0.1:<port>/<prefix>
    QString baseUrl(const QString& prefix = QStringLiteral("m")) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(prefix);
    }
    quint16 port() const { return m_server.serverPort(); }

    void setMode(Mode m) { m_mode = m; }
    // The next `times` answers end the connection after `bytes` bytes of body.
    void cutAfter(qint64 bytes, int times) {
        m_cutBytes = bytes;
        m_cuts = times;
    }
    // 0: as fast as the socket takes it; else at most this many bytes per second.
    void setBytesPerSecond(qint64 rate) { m_rate = rate; }

    QList<Seen> seen() const {
        QMutexLocker lock(&m_lock);
        return m_seen;
    }
    int rangeRequests() const {
        int n = 0;
        for (const Seen& s : seen())
            n += s.range.isEmpty() ? 0 : 1;
        return n;
    }

private:
    struct Transfer {
        std::unique_ptr<QFile> file;
        qint64 left = 0;
        qint64 cutLeft = -1; // bytes until the cut; -1 none
        bool corruptFirst = false;
    };

    void accept(QTcpSocket* s) {
        s->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            *buffer += s->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QObject::disconnect(s, &QTcpSocket::readyRead, nullptr, nullptr);
            answer(s, buffer->left(end));
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }

    void answer(QTcpSocket* s, const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QByteArray target = lines.value(0).split(' ').value(1);
        QByteArray range;
        for (const QByteArray& l : lines)
            if (l.trimmed().toLower().startsWith("range:"))
                range = l.mid(l.indexOf(':') + 1).trimmed();
        {
            QMutexLocker lock(&m_lock);
            m_seen.append({target, range});
        }
        const QByteArray name = target.mid(target.lastIndexOf('/') + 1);
        auto file = std::make_unique<QFile>(QDir(m_folder).filePath(QString::fromUtf8(name)));
        if (m_mode == Mode::notFound || name.isEmpty() || name.contains("..") || !file->open(QIODevice::ReadOnly)) {
            finish(s, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                      "Connection: close\r\n\r\nnot found");
            return;
        }
        if (m_mode == Mode::html || m_mode == Mode::htmlAsFile) {
            const QByteArray page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Please sign in"
                                    "</body></html>";
            finish(s, "HTTP/1.1 200 OK\r\nContent-Type: " +
                          QByteArray(m_mode == Mode::html ? "text/html; charset=utf-8" : "application/octet-stream") +
                          "\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" +
                          page);
            return;
        }
        const qint64 size = file->size();
        qint64 from = 0;
        bool partial = false;
        if (!range.isEmpty() && m_mode != Mode::ignoreRange && range.startsWith("bytes=") && range.endsWith('-')) {
            from = range.mid(6, range.size() - 7).toLongLong();
            if (from >= size) {
                finish(s, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + QByteArray::number(size) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            partial = true;
        }
        QByteArray out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        out += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
               QByteArray::number(size - from) + "\r\n";
        if (partial)
            out += "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/' +
                   QByteArray::number(size) + "\r\n";
        out += "Connection: close\r\n\r\n";
        s->write(out);
        file->seek(from);
        auto t = std::make_shared<Transfer>();
        t->file = std::move(file);
        t->left = size - from;
        t->corruptFirst = m_mode == Mode::corrupt && from == 0;
        if (m_cuts > 0) {
            --m_cuts;
            t->cutLeft = m_cutBytes;
        }
        QPointer<QTcpSocket> guard(s);
        if (m_rate > 0) {
            auto* timer = new QTimer(s);
            QObject::connect(timer, &QTimer::timeout, s, [this, guard, t] {
                if (guard)
                    pump(guard, t, std::max<qint64>(1, m_rate / 20));
            });
            timer->start(50);
        } else {
            QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, guard, t] {
                if (guard && guard->bytesToWrite() < (1 << 20))
                    pump(guard, t, 256 * 1024);
            });
            pump(s, t, 256 * 1024);
        }
    }

    void pump(QTcpSocket* s, const std::shared_ptr<Transfer>& t, qint64 budget) {
        if (t->left <= 0)
            return;
        qint64 n = std::min(budget, t->left);
        if (t->cutLeft >= 0)
            n = std::min(n, t->cutLeft);
        QByteArray chunk = t->file->read(n);
        if (t->corruptFirst && !chunk.isEmpty()) {
            chunk[chunk.size() / 2] = char(chunk[chunk.size() / 2] ^ 0x5a);
            t->corruptFirst = false;
        }
        s->write(chunk);
        t->left -= chunk.size();
        if (t->cutLeft >= 0) {
            t->cutLeft -= chunk.size();
            if (t->cutLeft <= 0) {
                t->left = 0;
                s->flush();
                s->abort();
                return;
            }
        }
        if (t->left <= 0)
            s->disconnectFromHost();
    }

    void finish(QTcpSocket* s, const QByteArray& bytes) {
        s->write(bytes);
        s->disconnectFromHost();
    }

    QString m_folder;
    QTcpServer m_server;
    Mode m_mode = Mode::normal;
    qint64 m_cutBytes = 0;
    int m_cuts = 0;
    qint64 m_rate = 0;
    mutable QMutex m_lock;
    QList<Seen> m_seen;
};
