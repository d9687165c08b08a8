// Requests an attacker would send, against the real service: each is refused (or answered within bounds) with the
// service's wording, nothing reaches the speech engine, memory stays bounded, and no file appears outside the
// service's own folders.

#include "service_fixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

using nlohmann::json;

namespace {

// Every file below `root`, except what the service keeps in its own folders and its database.
QSet<QString> filesOutsideService(const QString& root, const QString& dataDir) {
    // Paths are compared by prefix. The database entry therefore also excludes any file whose name
    // begins with the database's name, such as a journal beside it.
    QSet<QString> out;
    // Hidden takes in dotfiles and System takes in special files. No FollowSymlinks flag is given,
    // so a linked folder such as `dir-out` is listed but not descended into.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // The path under `root`, comparable with `dataDir` because both start from the same
        // temporary folder.
        const QString path = it.next();
        if (path.startsWith(dataDir + "/mirelo-service-tmp/") || path.startsWith(dataDir + "/audio/") ||
            path.startsWith(dataDir + "/mirelo-service.db"))
            continue;
        out.insert(path);
    }
    return out;
}

// The body of a transcribe request around any bytes. It always claims `audio/mp4` and 1000 ms
// whatever the bytes are, so the service has to judge the content itself. Base64 output needs no
// JSON escaping.
QByteArray transcribeBody(const QByteArray& fileBytes) {
    return "{\"language\":\"zh-CN\",\"mime_type\":\"audio/mp4\",\"duration_ms\":1000,\"audio_base64\":\"" +
           fileBytes.toBase64() + "\"}";
}

} // namespace

// One service runs for the whole class, started in `initTestCase`. Speech points at a scripted
// server whose received list must stay empty, a download folder is seeded with files that may and
// may not be served, and one extra host name and one origin are allowed.
class TestHostile : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Written outside the download folder, with a counting WAV. A "RIFF" in any answer would mean
    // its bytes leaked (checked in `hostileRequests`).
    QString m_secret;   // a recording elsewhere on the machine that no upload may reach
    QString m_download; // the download folder
    QString m_dataDir;
    std::unique_ptr<ScriptedUpstream> m_up;
    std::unique_ptr<ServiceProcess> m_service;
    // Started on first use by `framingThroughHaproxy`, then kept for the remaining rows.
    std::unique_ptr<QProcess> m_haproxy; // in front of the service, for the framings through a proxy
    quint16 m_haproxyPort = 0;

private Q_SLOTS:
    // Seeds the private folder and the download folder, then starts the service. Every row depends
    // on these files being in place.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_secret = m_dir.path() + "/private/secret.wav";
        QDir().mkpath(m_dir.path() + "/private");
        QFile secret(m_secret);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write(countingWav(1));
        secret.close();
        // Called for its side effect: it leaves `fixture-m4a-1.m4a` in the private folder for the
        // DASH row to point at.
        QVERIFY(!makeAudio(m_dir.path() + "/private", QStringLiteral("m4a"), 1).isEmpty());

        m_download = m_dir.path() + "/download";
        QDir().mkpath(m_download + "/sub");
        auto write = [](const QString& path, const QByteArray& bytes) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        // Served as JSON in `downloadsServed`.
        write(m_download + "/version.json", R"({"version":"1.2.3"})");
        // A dotfile holding a key. It must be 404, and its value must never appear in any answer.
        write(m_download + "/.env", "MIRELO_ASR_API_KEY=sk-dotfile");
        write(m_download + "/sub/notes.txt", "inside");
        // 4 MiB of 'b', where the first byte of each 4096-byte block is the digit of its block
        // number mod 10. Block 1 starts with '1', so bytes 4096 to 4100 read "1bbbb" (the "one
        // range" row).
        QByteArray big(4 << 20, 'b');
        for (int i = 0; i < big.size(); i += 4096)
            big[i] = char('0' + (i / 4096) % 10);
        write(m_download + "/big.bin", big);
        // A file link and a folder link pointing out of the download folder, to the secret file
        // and the private folder.
        QVERIFY(QFile::link(m_secret, m_download + "/link-out"));
        QVERIFY(QFile::link(m_dir.path() + "/private", m_download + "/dir-out"));

        m_up = std::make_unique<ScriptedUpstream>();
        m_dataDir = m_dir.path() + "/data";
        // The ASR key here differs from the dotfile's, so a leak of either is told apart.
        m_service = std::make_unique<ServiceProcess>(
            m_dataDir, QMap<QString, QString>{{"MIRELO_ASR", "openai"},
                                              {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                                              {"MIRELO_ASR_API_KEY", "sk-hostile"},
                                              {"MIRELO_DOWNLOAD_DIR", m_download},
                                              {"MIRELO_ALLOWED_HOSTS", "mirelo.example"},
                                              {"MIRELO_ALLOWED_ORIGINS", "https://ok.example"}});
        // Prints the service's log if it does not come up.
        QVERIFY2(m_service->start(), m_service->log().constData());
    }
    void cleanupTestCase() {
        // The proxy is ended before the service it forwards to, and the service before the
        // upstream it calls.
        m_haproxy.reset(); // QProcess ends it
        m_service.reset();
        m_up.reset();
    }

    // Each row: the request, the status, a piece of the detail (empty: no JSON detail expected), and how much the
    // service's peak memory may grow while answering it. (The HTTP layer writes the body of a 416 itself.)
    void hostileRequests_data() {
        // `peakGrowthMiB` is compared with the growth of the service's peak resident memory in kB
        // (MiB×1024).
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detailContains");
        QTest::addColumn<int>("peakGrowthMiB");

        const QByteArray secret = m_secret.toUtf8();
        // An HLS playlist whose one segment is the secret file's path. The expected 415 shows the
        // upload is refused as an unrecognised format rather than opened as a playlist.
        const QByteArray hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                               "#EXTINF:1.0,\n" + secret + "\n#EXT-X-ENDLIST\n";
        const QByteArray hlsUrl = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nfile://" + secret +
                                  "\n#EXT-X-ENDLIST\n";
        // A concat list naming the secret file.
        const QByteArray concat = "ffconcat version 1.0\nfile '" + secret + "'\n";
        // A session description pointing at a local RTP port.
        const QByteArray sdp = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
                               "m=audio 5004 RTP/AVP 0\n";
        const QString privateM4a = m_dir.path() + "/private/fixture-m4a-1.m4a"; // made in initTestCase
        // A DASH manifest whose BaseURL is a local m4a that really exists, so only the refusal to
        // treat a manifest as audio can stop it.
        const QByteArray dash =
            "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
            "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
            "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
            "<Representation id=\"a\" bandwidth=\"64000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"16000\"><BaseURL>"
            "file://" + privateM4a.toUtf8() + "</BaseURL><SegmentBase/></Representation></AdaptationSet></Period></MPD>\n";
        // Every manifest row expects 415 with "unrecognised audio format", and peak memory growth
        // under 16 MiB.
        QTest::newRow("DASH manifest naming a local file")
            << postRequest("/v1/dictation/transcribe", transcribeBody(dash)) << 415 << "无法识别的音频格式" << 16;
        QTest::newRow("HLS playlist naming a local file")
            << postRequest("/v1/dictation/transcribe", transcribeBody(hls)) << 415 << "无法识别的音频格式" << 16;
        QTest::newRow("HLS playlist with a file URL")
            << postRequest("/v1/dictation/transcribe", transcribeBody(hlsUrl)) << 415 << "无法识别的音频格式" << 16;
        QTest::newRow("concat list naming a local file")
            << postRequest("/v1/dictation/transcribe", transcribeBody(concat)) << 415 << "无法识别的音频格式" << 16;
        QTest::newRow("SDP session description")
            << postRequest("/v1/dictation/transcribe", transcribeBody(sdp)) << 415 << "无法识别的音频格式" << 16;
        // The recording route takes other field names (`source` among them) and must refuse the
        // same playlist in the same way.
        QTest::newRow("recording session from an HLS playlist")
            << postRequest("/v1/recording/process",
                           "{\"audio_base64\":\"" + hls.toBase64() +
                               "\",\"mime_type\":\"audio/mp4\",\"source\":\"imported_file\"}")
            << 415 << "无法识别的音频格式" << 16;

        // A page in a browser: a "simple" request needs no permission, but it cannot send application/json.
        const QByteArray polish = R"({"text":"嗯，你好","mode":"dictation"})";
        // A raw POST to `/v1/polish` with the given headers. `Connection: close` makes the server
        // end the connection after its one answer.
        auto withHeaders = [&polish](const QByteArray& headers) {
            return "POST /v1/polish HTTP/1.1\r\n" + headers + "Content-Length: " + QByteArray::number(polish.size()) +
                   "\r\nConnection: close\r\n\r\n" + polish;
        };
        // Each of the three browser-sendable body types (text/plain, form, none) is refused with
        // 415, and the detail names application/json.
        QTest::newRow("text/plain from a web page")
            << withHeaders("Host: 127.0.0.1\r\nContent-Type: text/plain\r\n") << 415 << "application/json" << 16;
        QTest::newRow("form post")
            << withHeaders("Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n") << 415
            << "application/json" << 16;
        QTest::newRow("no content type") << withHeaders("Host: 127.0.0.1\r\n") << 415 << "application/json" << 16;
        // A Host outside the loopback names and the allowed list is 403, and the detail names the
        // setting that would allow it.
        QTest::newRow("rebound host name")
            << withHeaders("Host: attacker.example:8787\r\nContent-Type: application/json\r\n") << 403
            << "MIRELO_ALLOWED_HOSTS" << 16;
        QTest::newRow("rebound host name on a GET")
            << getRequest("/v1/history").replace("Host: 127.0.0.1", "Host: attacker.example") << 403
            << "MIRELO_ALLOWED_HOSTS" << 16;
        // HTTP/1.0 lets a request omit Host entirely; that is refused like an unknown host.
        QTest::newRow("no host") << QByteArray("GET /v1/history HTTP/1.0\r\n\r\n") << 403 << "MIRELO_ALLOWED_HOSTS"
                                 << 16;
        // An Origin header from a page not in the allowed origins is 403, even with the right Host
        // and Content-Type.
        QTest::newRow("page of another origin")
            << withHeaders("Host: 127.0.0.1\r\nContent-Type: application/json\r\nOrigin: https://evil.example\r\n")
            << 403 << "Origin" << 16;
        // A sandboxed page sends the literal Origin `null`, and that is refused too.
        QTest::newRow("sandboxed page") << withHeaders("Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                       "Origin: null\r\n")
                                        << 403 << "Origin" << 16;

        // Bodies built to cost the parser far more than their size.
        QTest::newRow("16 MiB of brackets to a text route")
            << postRequest("/v1/polish", QByteArray(16 << 20, '[')) << 413 << "上限 1 MiB" << 16;
        // Valid JSON of 2 MiB: the text route refuses it on size alone, before parsing.
        QTest::newRow("2 MiB text to a text route")
            << postRequest("/v1/polish", "{\"text\":\"" + QByteArray(2 << 20, 'a') + "\"}") << 413 << "上限" << 16;
        // An audio route allows larger bodies, so 4 MiB passes the size check and is stopped by a
        // nesting-depth limit instead. Its growth bound is 24 MiB because the body is read.
        QTest::newRow("4 MiB of brackets to an audio route")
            << postRequest("/v1/dictation/transcribe", "{\"x\":" + QByteArray(4 << 20, '[') + "}") << 400 << "嵌套太深"
            << 24;
        // 1 MiB repetitions of `{"a":` after a valid audio field: an object nested about a million
        // deep is still refused for depth.
        QTest::newRow("brackets beside the audio")
            << postRequest("/v1/dictation/transcribe",
                           "{\"audio_base64\":\"AAAA\",\"x\":" + QByteArray(1 << 20, '{').replace("{", "{\"a\":") + "}")
            << 400 << "嵌套太深" << 24;
        // A negative length is a 400 naming Content-Length, not a zero-length body.
        QTest::newRow("negative Content-Length")
            << QByteArray("POST /v1/polish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: -5\r\n\r\n{}")
            << 400 << "Content-Length" << 16;
        // The route exists, so the answer is 405 rather than 404.
        QTest::newRow("GET on a POST route") << getRequest("/v1/polish") << 405 << "只接受 POST" << 16;

        // A link whose target lies outside the download folder is not followed.
        QTest::newRow("download: link out of the folder") << getRequest("/download/link-out") << 404 << "没有这个文件"
                                                          << 16;
        // A path through a linked folder is refused the same way.
        QTest::newRow("download: through a linked folder")
            << getRequest("/download/dir-out/secret.wav") << 404 << "没有这个文件" << 16;
        // Dotfiles are not served, whatever they hold.
        QTest::newRow("download: dotfile") << getRequest("/download/.env") << 404 << "没有这个文件" << 16;
        // An encoded NUL cannot cut the name back to `version.json`.
        QTest::newRow("download: name cut at NUL")
            << getRequest("/download/version.json%00.png") << 404 << "没有这个文件" << 16;
        // Encoded `..` segments cannot climb out. Only the common start of the not-found wording
        // is matched, so either wording of the detail passes.
        QTest::newRow("download: parent segments")
            << getRequest("/download/sub/%2e%2e/%2e%2e/private/secret.wav") << 404 << "没有这个" << 16;
        // A folder name is not listed or served.
        QTest::newRow("download: a folder") << getRequest("/download/sub") << 404 << "没有这个文件" << 16;
        // One range of 1 MiB plus 99 overlapping ranges of 4 MiB each over a 4 MiB file. Serving
        // them all would send about 400 MiB.
        QByteArray ranges = "Range: bytes=0-1048575";
        for (int i = 1; i < 100; ++i)
            ranges += "," + QByteArray::number(i * 10) + "-" + QByteArray::number(i * 10 + 4194303);
        // 416 with no JSON detail to check, since the HTTP layer writes that body itself.
        QTest::newRow("download: 100 ranges")
            << getRequest("/download/big.bin", ranges + "\r\n") << 416 << QString() << 16;
    }

    // Each row starts with the upstream's list cleared and a snapshot of files and peak memory.
    // After the one exchange, nothing may have reached the upstream, memory and files must be as
    // bounded as the row says, and no secret may be in the answer.
    void hostileRequests() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, detailContains);
        QFETCH(int, peakGrowthMiB);
        m_up->clear();
        const QSet<QString> filesBefore = filesOutsideService(m_dir.path(), m_dataDir);
        // VmHWM is the peak resident set in kB and never goes down. The growth below therefore
        // only shows a request that raised the process's highest peak so far.
        const qint64 peakBefore = procStatusKb(m_service->pid(), "VmHWM");
        const RawExchange ex = rawExchange(m_service->port(), request);
        QCOMPARE(ex.status(), status);
        if (!detailContains.isEmpty()) {
            // Parsed without throwing, so a non-JSON body fails the next check with the start of
            // the response printed.
            const json body = json::parse(ex.body().toStdString(), nullptr, false);
            QVERIFY2(body.is_object() && body.value("detail", json()).is_string(), ex.response.left(400));
            const QString detail = QString::fromStdString(body["detail"].get<std::string>());
            QVERIFY2(detail.contains(detailContains), qPrintable(detail));
        }
        QVERIFY2(m_up->received().empty(), "the request reached the speech engine");
        const qint64 peakAfter = procStatusKb(m_service->pid(), "VmHWM");
        QVERIFY2(peakAfter - peakBefore < peakGrowthMiB * 1024,
                 qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(peakAfter - peakBefore)));
        // No file may appear, or go missing, outside the service's own folders.
        QCOMPARE(filesOutsideService(m_dir.path(), m_dataDir), filesBefore);
        // Neither the dotfile's key nor the secret WAV's header appears anywhere in the answer.
        QVERIFY(!ex.response.contains("sk-dotfile") && !ex.response.contains("RIFF"));
    }

    // A second service started on the same address (say with another settings file) does not share the port with
    // the first: it fails to start and says why, and the first keeps answering.
    // Request framings that desynchronise a server from a proxy in front of it. Each is answered once and the
    // connection closed: no byte left unread is ever taken for a second request (the bodies below are requests
    // that would answer 200), nothing reaches the engine, and memory stays bounded however long the framing runs.
    void framing_data() {
        // Every framing row expects a JSON detail, unlike the 416 of the many-ranges row.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detailContains");

        // A complete GET that would answer 200. It is placed in the bodies below, so if it were
        // read as a second request, a second status line would show.
        const QByteArray hidden = "GET /v1/history HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
        // A gzip-encoded body is refused with 415 naming Content-Encoding, not inflated and read.
        QTest::newRow("gzip POST whose body is a GET")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Content-Encoding: gzip\r\nContent-Length: " +
                   QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden
            << 415 << "Content-Encoding";
        // A body on a GET is refused with 413 ("accepts no request body"), so its bytes are never
        // read as the next request.
        QTest::newRow("GET /health with a body that is a GET")
            << "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(hidden.size()) +
                   "\r\n\r\n" + hidden
            << 413 << "不接受请求体";
        // Content-Length says 500 but only the hidden GET follows, so the body stalls. The 403
        // must come without waiting for the remaining bytes.
        QTest::newRow("refused host, body stalled, a GET in it")
            << "POST /v1/polish HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
               "Content-Length: 500\r\n\r\n" + hidden
            << 403 << "MIRELO_ALLOWED_HOSTS";
        QTest::newRow("bad JSON type, a GET in the body")
            << "POST /v1/polish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                   QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden
            << 415 << "application/json";
        // A bare LF ends the head early. 1,600,000 lines of `a:b\r\n` (5 bytes each) make
        // 8,000,000 bytes that could be read as more headers.
        QTest::newRow("bare LF after the headers, then 8 MB of headers")
            << "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\n" + QByteArray("a:b\r\n").repeated(1600000) << 400
            << "请求格式不对";
        // LF-only line endings are refused outright, with the same wording as other malformed
        // requests.
        QTest::newRow("bare LF line endings throughout")
            << QByteArray("GET /health HTTP/1.1\nHost: 127.0.0.1\n\n") + hidden << 400 << "请求格式不对";
        // 32 chunks of 0x100000 bytes (1 MiB each) to a path that does not exist. The 404 comes
        // with peak growth under 16 MiB, so the body is not held whole.
        QTest::newRow("PUT /nothing with 32 MB chunked")
            << "PUT /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   ("100000\r\n" + QByteArray(0x100000, 'x') + "\r\n").repeated(32) + "0\r\n\r\n"
            << 404 << "没有这个接口";
        // Eight chunks of 0x40000 bytes (256 KiB each) make 2 MiB, over the 1 MiB text limit
        // though no single chunk is.
        QTest::newRow("chunked total over the text limit")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
                   ("40000\r\n" + QByteArray(0x40000, ' ') + "\r\n").repeated(8) + "0\r\n\r\n"
            << 413 << "上限 1 MiB";
        // One chunk declared as 0x200000 bytes (2 MiB) is refused on the declared size, with only
        // 1000 bytes sent.
        QTest::newRow("one chunk declared over the limit")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" +
                   QByteArray(1000, ' ')
            << 413 << "上限 1 MiB";
        // A chunk-size line of 25 MiB of zeros with no line end.
        QTest::newRow("25 MB chunk-size line")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
                   QByteArray(25 << 20, '0')
            << 400 << "分块";
        // A chunk extension of 4 MiB with no line end.
        QTest::newRow("chunk extension without end")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n5;" +
                   QByteArray(4 << 20, 'e')
            << 400 << "分块";
        // Two different Content-Length values are refused rather than one being picked.
        QTest::newRow("duplicate Content-Length")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Content-Length: 2\r\nContent-Length: 48\r\n\r\n{}" + hidden
            << 400 << "Content-Length";
        // Transfer-Encoding and Content-Length together are refused as malformed.
        QTest::newRow("Transfer-Encoding with Content-Length")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
               "0\r\n\r\n" + hidden
            << 400 << "请求格式不对";
        // A length this large is refused before any body byte arrives, and the detail names the
        // audio routes' 64 MiB limit.
        QTest::newRow("Content-Length 999999999999999 on an audio route")
            << "POST /v1/dictation/transcribe HTTP/1.1\r\n" + head + "Content-Length: 999999999999999\r\n\r\n"
            << 413 << "上限 64 MiB";
        // A value beyond 64 bits is a 400 for a bad Content-Length, not a wrapped-around small
        // number.
        QTest::newRow("Content-Length over 2^64")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Content-Length: 99999999999999999999999\r\n\r\n" + hidden
            << 400 << "Content-Length";
        // A range wholly past the end of a small file is 416 with the service's own JSON detail.
        QTest::newRow("range past the end of the file")
            << getRequest("/download/version.json", "Range: bytes=5000-6000\r\n") << 416 << "范围";
    }
    // Each framing must be answered once, with the server closing the connection.
    void framing() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, detailContains);
        m_up->clear();
        const qint64 peakBefore = procStatusKb(m_service->pid(), "VmHWM");
        // A 5000 ms limit on the exchange, so the stalled-body rows end even if the server waited.
        const RawExchange ex = rawExchange(m_service->port(), request, 5000);
        QCOMPARE(ex.status(), status);
        // The server, not the time-out, ended the connection.
        QVERIFY2(ex.closedByServer, ex.response.left(300).constData());
        // A single status line, so no bytes of the hidden GET were answered as a request of their
        // own.
        QCOMPARE(ex.response.count("HTTP/1.1 "), 1);
        const json body = json::parse(ex.body().toStdString(), nullptr, false);
        QVERIFY2(body.is_object() && body.value("detail", json()).is_string(), ex.response.left(400));
        const QString detail = QString::fromStdString(body["detail"].get<std::string>());
        QVERIFY2(detail.contains(detailContains), qPrintable(detail));
        QVERIFY2(m_up->received().empty(), "the request reached the speech engine");
        const qint64 growth = procStatusKb(m_service->pid(), "VmHWM") - peakBefore;
        QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
    }

    // The same framings through HAProxy in HTTP mode, as in the deployment recipe (service/deploy). HAProxy has
    // its own reading of each (it takes bare LF line endings, for one, and then forwards two well-formed
    // requests); what must never happen is the service seeing a request HAProxy did not see as one: every request
    // hidden in a body that reaches the service is in HAProxy's own log. The service's memory stays put.
    void framingThroughHaproxy_data() { framing_data(); }
    // Sends each framing row through HAProxy and compares what the service logged with what the
    // proxy logged, instead of checking statuses, which depend on the proxy's reading.
    void framingThroughHaproxy() {
        QFETCH(QByteArray, request);
        // Skipped, not failed, where the proxy is not installed.
        if (QStandardPaths::findExecutable(QStringLiteral("haproxy")).isEmpty())
            QSKIP("haproxy is not installed (scripts/install-deps.sh installs it)");
        // HAProxy is started on the first row that runs and reused for the rest.
        if (!m_haproxy) {
            const QString cfg = m_dir.path() + "/haproxy.cfg";
            {
                // A port of 127.0.0.1 that was free a moment ago.
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                // `sin_port` stays 0 from value-initialisation, so `bind` picks a free port that
                // `getsockname` then reports.
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof addr;
                QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
                ::close(fd);
                m_haproxyPort = ntohs(addr.sin_port);
            }
            QFile f(cfg);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // HTTP mode with `httplog` writes one log line per request to stdout, which is what
            // `proxySaw` counts. `http-server-close` closes the service side after each answer.
            f.write(QStringLiteral("global\n  maxconn 1024\n  log stdout format raw local0\n"
                                   "defaults\n  mode http\n  log global\n  option httplog\n"
                                   "  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
                                   "  option forwardfor\n  option http-server-close\n"
                                   "frontend voice\n  bind 127.0.0.1:%1\n  default_backend services\n"
                                   "backend services\n  server s0 127.0.0.1:%2\n")
                        .arg(m_haproxyPort)
                        .arg(m_service->port())
                        .toUtf8());
            f.close();
            m_haproxy = std::make_unique<QProcess>();
            m_haproxy->setProcessChannelMode(QProcess::MergedChannels);
            // `-db` keeps HAProxy in the foreground, so this QProcess owns it and reads its merged
            // log.
            m_haproxy->start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"), cfg});
            QVERIFY(m_haproxy->waitForStarted());
            // Polls `/health` through the proxy for up to 10 s, 2 s per try, until the path works
            // end to end.
            QTRY_VERIFY_WITH_TIMEOUT(rawExchange(m_haproxyPort, getRequest("/health"), 2000).status() == 200, 10000);
        }
        // Drops earlier output, so `proxySaw` holds only this row's log lines.
        m_haproxy->readAll();
        // The offset into the service's log where this row begins.
        const qsizetype logBefore = m_service->log().size();
        const qint64 peakBefore = procStatusKb(m_service->pid(), "VmHWM");
        // The answer is ignored: its statuses differ by how the proxy read the framing.
        rawExchange(m_haproxyPort, request, 5000);
        QTest::qWait(300); // requests HAProxy forwards are answered and logged by both meanwhile
        const QByteArray serviceSaw = m_service->log().mid(logBefore);
        const QByteArray proxySaw = m_haproxy->readAll();
        // Every `/v1/history` the service logged must be matched by a GET for it in HAProxy's log.
        // The service may see fewer hidden requests than the proxy forwarded, but never more.
        QVERIFY2(serviceSaw.count("/v1/history") <= proxySaw.count("GET /v1/history"),
                 (serviceSaw + "\n--- HAProxy:\n" + proxySaw).constData());
        QVERIFY2(m_up->received().empty(), "the request reached the speech engine");
        const qint64 growth = procStatusKb(m_service->pid(), "VmHWM") - peakBefore;
        QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
    }

    // Well-formed framings still work: chunked bodies with extensions, Expect: 100-continue, requests pipelined
    // on one connection (each answered in order), HTTP/1.0.
    void wellFormedFramings_data() {
        // `statuses` lists every status line expected, in order, interim 100 included.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QList<int>>("statuses");
        const QByteArray polish = R"({"text":"嗯，你好","mode":"dictation"})";
        const QByteArray head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
        // The chunk size is the body's length in hexadecimal, followed by an extension `;note=1`
        // that must be skipped.
        QTest::newRow("chunked with an extension")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                   QByteArray::number(polish.size(), 16) + ";note=1\r\n" + polish + "\r\n0\r\n\r\n"
            << QList<int>{200};
        // The body follows the head at once. The server still sends its 100 interim line before
        // the 200.
        QTest::newRow("expect 100-continue")
            << "POST /v1/polish HTTP/1.1\r\n" + head + "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                   QByteArray::number(polish.size()) + "\r\n\r\n" + polish
            << QList<int>{100, 200};
        // Three requests in one write, only the last asking to close. The answers must come in
        // request order: 200, 200, 404.
        QTest::newRow("three pipelined")
            << "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /v1/polish HTTP/1.1\r\n" + head +
                   "Content-Length: " + QByteArray::number(polish.size()) + "\r\n\r\n" + polish +
                   "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            << QList<int>{200, 200, 404};
        // HTTP/1.0 without keep-alive: one answer, then close.
        QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{200};
    }
    void wellFormedFramings() {
        QFETCH(QByteArray, request);
        QFETCH(QList<int>, statuses);
        const RawExchange ex = rawExchange(m_service->port(), request, 5000);
        QVERIFY(ex.closedByServer);
        QList<int> got;
        // Matches HTTP/1.0 and 1.1 status lines anywhere in the response, so interim and pipelined
        // answers are all counted.
        const QRegularExpression line(QStringLiteral("HTTP/1\\.[01] (\\d{3})"));
        for (auto it = line.globalMatch(QString::fromLatin1(ex.response)); it.hasNext();)
            got << it.next().captured(1).toInt();
        QCOMPARE(got, statuses);
    }

    // The third argument is the listen address: the first service's own port, with a separate data
    // folder.
    void secondStartOnSamePortFails() {
        ServiceProcess second(m_dir.path() + "/second-data", {},
                              QStringLiteral("127.0.0.1:%1").arg(m_service->port()));
        // `start` reports failure rather than sharing the port.
        QVERIFY(!second.start());
        // The second process ends by itself.
        QTRY_VERIFY(!second.running());
        QVERIFY2(second.log().contains("address in use"), second.log().constData());
        // The first service still answers after the failed start.
        QCOMPARE(rawExchange(m_service->port(), getRequest("/health")).status(), 200);
    }

    // What the download folder is for still works: whole files, one range, names in subfolders.
    void downloadsServed_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("version file") << getRequest("/download/version.json") << 200
                                      << QByteArray(R"({"version":"1.2.3"})") << QByteArray("application/json");
        QTest::newRow("in a subfolder") << getRequest("/download/sub/notes.txt") << 200 << QByteArray("inside")
                                        << QByteArray("text/plain");
        // 206 for one range. Bytes 4096 to 4100 are "1bbbb", from how `big.bin` was filled.
        QTest::newRow("one range") << getRequest("/download/big.bin", "Range: bytes=4096-4100\r\n") << 206
                                   << QByteArray("1bbbb") << QByteArray("application/octet-stream");
    }
    void downloadsServed() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        const RawExchange ex = rawExchange(m_service->port(), request);
        QCOMPARE(ex.status(), status);
        QCOMPARE(ex.body(), body);
        // The type follows the extension: `.json`, `.txt`, and `.bin` as octet-stream.
        QVERIFY2(ex.response.contains("Content-Type: " + contentType), ex.response.left(300).constData());
    }

    // The application's own requests pass every check: JSON with a charset, the address it was given, no Origin;
    // so do names the operator allowed and pages of allowed origins.
    void allowedCallers_data() {
        QTest::addColumn<QByteArray>("headers");
        // A charset parameter after application/json is accepted.
        QTest::newRow("application") << QByteArray("Host: 127.0.0.1:8787\r\nContent-Type: application/json; charset=utf-8\r\n");
        QTest::newRow("localhost") << QByteArray("Host: localhost:8787\r\nContent-Type: application/json\r\n");
        // Host in bracketed IPv6 form is accepted, and the media type is compared without regard
        // to case.
        QTest::newRow("IPv6 loopback") << QByteArray("Host: [::1]:8787\r\nContent-Type: Application/JSON\r\n");
        // The allowed host name matches in a different letter case.
        QTest::newRow("allowed name") << QByteArray("Host: Mirelo.Example\r\nContent-Type: application/json\r\n");
        // The allowed origin passes the Origin check.
        QTest::newRow("allowed origin")
            << QByteArray("Host: 127.0.0.1\r\nContent-Type: application/json\r\nOrigin: https://ok.example\r\n");
    }
    void allowedCallers() {
        QFETCH(QByteArray, headers);
        const QByteArray body = R"({"text":"嗯，你好","mode":"dictation"})";
        const RawExchange ex = rawExchange(m_service->port(),
                                           "POST /v1/polish HTTP/1.1\r\n" + headers +
                                               "Content-Length: " + QByteArray::number(body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body);
        QCOMPARE(ex.status(), 200);
        // A 200 must carry a non-empty `polished` text.
        QVERIFY(json::parse(ex.body().toStdString()).value("polished", "").size() > 0);
    }
};

// The service keeps its temporary audio in a folder of its own and removes only files it named: a data folder
// that is the home folder, or any folder with a "tmp" of someone else's, keeps what it held and its mode.
class TestOwnFiles : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // The data folder doubles as a home-like folder: a `tmp` of someone else's, and a foreign file
    // inside the service's temp folder. After one start and stop, only the UUID-named `.audio`
    // leftover may be gone, a marker file must exist, the folder's mode stays 0755, and the
    // database is closed to group and others.
    void othersFilesKept() {
        QVERIFY(m_dir.isValid());
        const QString data = m_dir.path() + "/home";
        QDir().mkpath(data + "/tmp/project");
        QDir().mkpath(data + "/mirelo-service-tmp");
        auto touch = [](const QString& path) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep");
        };
        touch(data + "/tmp/notes.txt");
        touch(data + "/tmp/project/main.c");
        touch(data + "/mirelo-service-tmp/not-ours.txt");
        const QString leftover = data + "/mirelo-service-tmp/0b6c2a57-4a4b-4e0b-9e0e-3f4a1c2d3e4f.audio";
        touch(leftover);
        // The mode is set explicitly, so any change the service makes to it shows.
        QVERIFY(::chmod(data.toUtf8().constData(), 0755) == 0);

        ServiceProcess service(data);
        QVERIFY2(service.start(), service.log().constData());
        service.stop();

        QVERIFY(QFile::exists(data + "/tmp/notes.txt"));
        QVERIFY(QFile::exists(data + "/tmp/project/main.c"));
        QVERIFY(QFile::exists(data + "/mirelo-service-tmp/not-ours.txt"));
        // The service marks its temp folder with a file of its own after starting.
        QVERIFY(QFile::exists(data + "/mirelo-service-tmp/.mirelo-service-tmp"));
        QVERIFY2(!QFile::exists(leftover), "a file the service named was left behind");
        struct stat st {};
        QVERIFY(::stat(data.toUtf8().constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 0777), 0755);
        QVERIFY(::stat((data + "/mirelo-service.db").toUtf8().constData(), &st) == 0);
        // No group or other permission bits on the database (mode & 077 is 0).
        QCOMPARE(int(st.st_mode & 077), 0);
    }
};

namespace {

// Opens a connection to the service from a chosen 127.0.0.x address, bound before `connect` with
// port 0 for an ephemeral one. The service then counts these as separate peers. Returns -1 if the
// connection fails.
int connectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One response read from a kept-alive connection: the head, then as many body bytes as its Content-Length says.
QByteArray readResponse(int fd) {
    // One response is read at a time, so the next request's answer is not consumed here.
    QByteArray got;
    char buf[4096];
    qsizetype end = -1;
    qsizetype want = -1;
    // `want` stays -1 until the head is complete. After that, the loop stops once the head plus
    // the Content-Length bytes are in.
    while (want < 0 || got.size() < want) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        // A closed connection or the receive time-out returns what has arrived so far, which then
        // fails the caller's "200" check.
        if (r <= 0)
            return got;
        got.append(buf, qsizetype(r));
        if (end < 0 && (end = got.indexOf("\r\n\r\n")) >= 0) {
            // The header is searched in a lowercased copy, whose positions match `got`. A match
            // after the head's end is body text and is ignored.
            const qsizetype at = got.toLower().indexOf("content-length:");
            // 15 is the length of "content-length:". For a head ending at 80 with a length of 15,
            // want = 80+4+15 = 99 bytes.
            want = at < 0 || at > end ? end + 4 : end + 4 + got.mid(at + 15, got.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        }
    }
    return got;
}

// /health asked `n` times by another client (from 127.0.0.2), one fresh connection each as the application does;
// the answer times in ms, or -1 for a failed one.
// Held-up connections used to make every /health probe wait for a worker (5 s each, or no answer at all). The
// probes must all be answered, and quickly: the bound leaves room for a loaded or sanitized build, the printed p99
// is the figure (tens of milliseconds on an idle machine).
constexpr double kHealthBoundMs = 1000;

std::vector<double> healthTimes(int port, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = connectFrom("127.0.0.2", port);
        bool ok = false;
        if (fd >= 0) {
            // A 5 s receive limit, so a probe that gets no answer ends as a failure rather than
            // hanging.
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const QByteArray req = getRequest("/health");
            ::send(fd, req.constData(), size_t(req.size()), MSG_NOSIGNAL);
            QByteArray got;
            char buf[4096];
            // Reads until the server closes, then checks for a 200 status line.
            for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                got.append(buf, int(r));
            ok = got.startsWith("HTTP/1.1 200");
            ::close(fd);
        }
        out.push_back(ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
                         : -1);
        // A short pause that also runs the event loop between probes.
        QTest::qWait(5);
    }
    return out;
}

// Any failed probe (-1) makes the result 1e9, so the bound fails. Otherwise index min(n−1,
// floor(0.99n)) of the sorted times: 198 for 200 probes, 9 (the maximum) for 10.
double p99(std::vector<double> v) {
    if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }))
        return 1e9;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

} // namespace

// The hostile-client table: the real service under each kind of abuse, with the bound each row must keep. The
// figures are printed for the record.
class TestHostileClients : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Transcriptions hang on this server, so its handler threads stay busy for the whole class.
    std::unique_ptr<ScriptedUpstream> m_up;    // speech: never answers
    std::unique_ptr<ScriptedUpstream> m_llmUp; // language model: answers at once (a server of its own, whose
                                               // threads the hanging uploads do not take)
    std::unique_ptr<ServiceProcess> m_service;
    // Holds `big.bin` for `manyRanges`.
    QString m_download;

private Q_SLOTS:
    // Starts one service for the class, with its own speech and language-model servers and
    // connection caps high enough for the thousand-connection test.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_download = m_dir.path() + "/download";
        QDir().mkpath(m_download);
        // The memory figures are read from `/proc`, so the class needs it.
        QVERIFY(std::filesystem::exists("/proc/self/status"));
        // The lambda creates an empty `big.bin` and returns its path, which is then extended to 50
        // MiB (52,428,800 bytes) without writing data.
        std::filesystem::resize_file(
            [&] {
                QFile f(m_download + "/big.bin");
                f.open(QIODevice::WriteOnly);
                return (m_download + "/big.bin").toStdString();
            }(),
            50 << 20);
        m_up = std::make_unique<ScriptedUpstream>();
        m_llmUp = std::make_unique<ScriptedUpstream>();
        // Polishing and translating get an answer at once from their own server.
        m_llmUp->onChat([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(ScriptedUpstream::chatReply(R"({"polished":"你好。","changes":[]})"), "application/json");
        });
        // Transcriptions never end (until the test stops); chat answers at once.
        m_up->onTranscribe([this](const ScriptedUpstream::Received&, httplib::Response& res) {
            // Sixty seconds, far beyond any client time-out in the class.
            m_up->sleepMs(60000);
            res.set_content(R"({"text":"迟到"})", "application/json");
        });
        // 1000 connections from four source addresses is 250 per peer, under the cap of 400. The
        // total cap of 1100 leaves room for probes and other tests. Request logging is turned off.
        m_service = std::make_unique<ServiceProcess>(
            m_dir.path() + "/data", QMap<QString, QString>{{"MIRELO_ASR", "openai"},
                                                           {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                                                           {"MIRELO_ASR_API_KEY", "sk-clients"},
                                                           {"MIRELO_LLM", "openai"},
                                                           {"MIRELO_LLM_BASE_URL", m_llmUp->baseUrl()},
                                                           {"MIRELO_LLM_API_KEY", "sk-clients"},
                                                           {"MIRELO_DOWNLOAD_DIR", m_download},
                                                           {"MIRELO_MAX_CONNECTIONS_PER_PEER", "400"},
                                                           {"MIRELO_MAX_CONNECTIONS", "1100"},
                                                           {"MIRELO_LOG_REQUESTS", "0"}});
        QVERIFY2(m_service->start(), m_service->log().constData());
    }
    void cleanupTestCase() {
        m_service.reset();
        m_up.reset();
        m_llmUp.reset();
    }

    // 64 connections sending a header line every half second and 200 that send nothing: another client's
    // /health still answers at once.
    void slowAndIdleConnections() {
        const int port = m_service->port();
        std::atomic<bool> stop{false};
        std::vector<int> idle;
        for (int i = 0; i < 200; ++i)
            idle.push_back(connectFrom("127.0.0.1", port));
        std::vector<std::thread> trickle;
        for (int i = 0; i < 64; ++i)
            trickle.emplace_back([port, &stop, i] {
                const int fd = connectFrom("127.0.0.1", port);
                const QByteArray start = i % 2 ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               : postRequest("/v1/polish", QByteArray(2000, ' ')).left(150);
                ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL);
                // Stops when the test sets `stop`, or when the server has closed and `send` fails.
                while (!stop && ::send(fd, i % 2 ? "X-A: b\r\n" : " ", i % 2 ? 8 : 1, MSG_NOSIGNAL) > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ::close(fd);
            });
        // Lets the slow and idle connections settle in before probing.
        QTest::qWait(500);
        const auto times = healthTimes(port, 200);
        stop = true;
        for (auto& t : trickle)
            t.join();
        for (int fd : idle)
            ::close(fd);
        qInfo("slow and idle connections: /health p99 %.1f ms", p99(times));
        // p99 of 200 probes under `kHealthBoundMs`, with any failed probe failing the check.
        QVERIFY2(p99(times) < kHealthBoundMs, qPrintable(QString::number(p99(times))));
    }

    // 64 clients polishing as fast as they can on kept-alive connections: /health still answers at once.
    void busyKeepAliveClients() {
        const int port = m_service->port();
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 64; ++i)
            clients.emplace_back([port, &stop, &answered] {
                // Each thread keeps one connection open and reuses it for every polish.
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                while (!stop)
                    if (auto r = c.Post("/v1/polish", R"({"text":"嗯，我们明天三点开会"})", "application/json"))
                        answered += r->status == 200 || r->status == 429;
            });
        QTest::qWait(300);
        const auto times = healthTimes(port, 200);
        stop = true;
        for (auto& t : clients)
            t.join();
        qInfo("64 busy keep-alive clients (%d answers): /health p99 %.1f ms", answered.load(), p99(times));
        // More than 64 answers means the clients got well past one request each.
        QVERIFY(answered > 64);
        QVERIFY2(p99(times) < kHealthBoundMs, qPrintable(QString::number(p99(times))));
    }

    // A thousand connections opened at once (from four addresses), then ten thousand requests on them, a thousand
    // at a time: every request is answered, and another client's /health still answers at once.
    void thousandConnections() {
        // Raises this process's soft file limit to its hard limit. The 1000 client sockets need
        // room beyond the usual default.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 1200)
            QSKIP("this process may not open 1,200 files");
        const int port = m_service->port();
        std::atomic<bool> done{false};
        std::atomic<int> opened{0};
        std::atomic<int> answered{0};
        // Opens 1000 connections round-robin over four sources, then runs ten rounds. Each round
        // sends one /health on every connection, then reads one answer from each, for 10×1000 =
        // 10,000 requests.
        std::thread load([&] {
            const char* sources[] = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
            std::vector<int> fds;
            for (int i = 0; i < 1000; ++i) {
                const int fd = connectFrom(sources[i % 4], port);
                if (fd < 0)
                    continue;
                // A 30 s receive limit per connection, so a missing answer ends as a miss instead
                // of hanging the thread.
                timeval tv{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                fds.push_back(fd);
            }
            opened = int(fds.size());
            const QByteArray request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            for (int round = 0; round < 10; ++round) {
                for (int fd : fds)
                    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                for (int fd : fds)
                    answered += readResponse(fd).startsWith("HTTP/1.1 200") ? 1 : 0;
            }
            for (int fd : fds)
                ::close(fd);
            done = true;
        });
        std::vector<double> times;
        // Probes run in batches of 10 until the load thread finishes.
        while (!done)
            for (double t : healthTimes(port, 10))
                times.push_back(t);
        load.join();
        // All 1000 connections were accepted.
        QCOMPARE(opened.load(), 1000);
        qInfo("1,000 connections, 10,000 requests (%d answered 200): /health p99 %.1f ms over %zu probes",
              answered.load(), p99(times), times.size());
        // Every one of the 10,000 requests was answered 200.
        QCOMPARE(answered.load(), 10000);
        QVERIFY2(p99(times) < kHealthBoundMs, qPrintable(QString::number(p99(times))));
        // After the thousand connections close, a fresh request is still answered.
        QCOMPARE(rawExchange(port, getRequest("/health")).status(), 200);
    }

    // 300 MB of headers on one connection: refused (431 or closed) and the memory stays put.
    void hugeHeaders() {
        const qint64 before = procStatusKb(m_service->pid(), "VmHWM");
        const int fd = connectFrom("127.0.0.1", m_service->port());
        // The head is left open on a header value, so every block that follows extends that one
        // header.
        QByteArray start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
        ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL);
        const QByteArray block(1 << 20, 'h');
        qint64 sent = 0;
        // Up to 300 blocks of 1 MiB, stopping at the first failed send, which means the server has
        // closed.
        for (int i = 0; i < 300; ++i) {
            const ssize_t w = ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += w;
        }
        char buf[512] = {0};
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t r = ::recv(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        const qint64 growth = procStatusKb(m_service->pid(), "VmHWM") - before;
        qInfo("300 MB of headers: %lld bytes taken, answer \"%.12s\", peak memory +%lld kB", sent, buf, growth);
        // Either no answer or a 431; any other status fails.
        QVERIFY(r <= 0 || QByteArray(buf).startsWith("HTTP/1.1 431"));
        // 300ll<<20 = 314,572,800 bytes. Fewer were sent, so the server stopped reading before the
        // end.
        QVERIFY(sent < (300ll << 20));
        QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
    }

    // 100 ranges of a 50 MB download: one range or 416, and the memory stays put.
    void manyRanges() {
        const qint64 before = procStatusKb(m_service->pid(), "VmHWM");
        // The whole file (0 to 52,428,799), then 99 ranges each from a small offset to the end,
        // about 5 GB if all were sent.
        QByteArray ranges = "Range: bytes=0-52428799";
        for (int i = 1; i < 100; ++i)
            ranges += "," + QByteArray::number(i) + "-52428799";
        const RawExchange ex = rawExchange(m_service->port(), getRequest("/download/big.bin", ranges + "\r\n"), 20000);
        const qint64 growth = procStatusKb(m_service->pid(), "VmHWM") - before;
        qInfo("100 ranges: status %d, %lld bytes sent, peak memory +%lld kB", ex.status(), qint64(ex.response.size()),
              growth);
        // 416, or 206 with under 51 MiB sent: no more than about one copy of the 50 MiB file plus
        // the head.
        QVERIFY(ex.status() == 416 || (ex.status() == 206 && ex.response.size() < (51 << 20)));
        QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
    }

    // 16 polish bodies of 63 MiB at once: refused (413), or accepted within 1 GB of memory.
    void parallelHugeBodies() {
        const qint64 before = procStatusKb(m_service->pid(), "VmHWM");
        // 9 bytes of JSON before and 2 after (63<<20)−12 letters gives 66,060,287 bytes, one under
        // 63 MiB.
        const QByteArray body = "{\"text\":\"" + QByteArray((63 << 20) - 12, 'a') + "\"}";
        std::vector<int> statuses(16);
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; ++i)
            clients.emplace_back([&, i] {
                statuses[size_t(i)] = rawExchange(m_service->port(), postRequest("/v1/polish", body), 30000).status();
            });
        for (auto& t : clients)
            t.join();
        const qint64 peak = procStatusKb(m_service->pid(), "VmHWM");
        qInfo("16 x 63 MiB polish bodies: first status %d, peak memory %lld kB (+%lld kB)", statuses[0], peak,
              peak - before);
        // All sixteen are 413: a text route never takes a body this size.
        for (int st : statuses)
            QCOMPARE(st, 413);
        // An absolute peak under 1024×1024 kB (1 GiB), not a growth figure.
        QVERIFY(peak < 1024 * 1024);
    }

    // 16 transcriptions that never end: polish and translate (another engine's pool) still answer.
    void hangingTranscriptions() {
        // Sixteen transcriptions, each given up by its client after 3 s while the upstream sleeps
        // for 60.
        const QByteArray audio = makeAudio(m_dir.path(), QStringLiteral("m4a"), 1);
        std::vector<std::thread> hanging;
        for (int i = 0; i < 16; ++i)
            hanging.emplace_back([&] {
                rawExchange(m_service->port(), postRequest("/v1/dictation/transcribe", transcribeBody(audio)), 3000);
            });
        // The scripted upstream serves 8 at a time; the rest wait in its queue, all 16 inside the service, as the
        // admin page counts them.
        const QRegularExpression tokenLine(QStringLiteral("/admin\\?token=(\\w+)"));
        // The admin token is printed on the service's output in a `/admin?token=` link.
        const QByteArray token = tokenLine.match(QString::fromUtf8(m_service->output())).captured(1).toLatin1();
        const QByteArray auth = "Authorization: Bearer " + token + "\r\n";
        // Polls the admin page for up to 1000×10 ms = 10 s, until it shows 16 of 16.
        for (int i = 0; i < 1000; ++i) {
            if (rawExchange(m_service->port(), getRequest("/admin", auth)).body().contains("<td>16 / 16</td>"))
                break;
            QTest::qWait(10);
        }
        const RawExchange polish =
            rawExchange(m_service->port(), postRequest("/v1/polish", R"({"text":"嗯，你好","mode":"dictation"})"));
        const RawExchange translate = rawExchange(
            m_service->port(), postRequest("/v1/translate", R"({"text":"你好","source_lang":"zh","target_lang":"en"})"));
        const RawExchange more =
            rawExchange(m_service->port(), postRequest("/v1/dictation/transcribe", transcribeBody(audio)));
        for (auto& t : hanging)
            t.join();
        // At least eight reached the upstream, the number it serves at a time.
        QVERIFY(m_up->received().size() >= 8);
        // Polishing answers while the speech pool is full, because the language model has its own
        // pool and server.
        QVERIFY2(polish.status() == 200, polish.response.constData());
        QCOMPARE(translate.status(), 200);
        // One more transcription is turned away with 429 instead of queued.
        QCOMPARE(more.status(), 429); // the speech engine's own pool is full
    }
};

// A data folder on a small file system of its own that a test fills up: the service words the full disk, says so
// on /health, refuses audio but keeps answering text, starts anyway, and works again once there is room.
class TestDiskFull : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The tmpfs mount point, and whether `initTestCase` managed to mount it.
    QString m_mount;
    bool m_mounted = false;

    // Leaves about `leaveBytes` free on the small file system.
    bool fill(qint64 leaveBytes) {
        // Free space is measured once. The filler then grows by that much less `leaveBytes`, in 64
        // KiB writes.
        const std::filesystem::space_info space = std::filesystem::space(m_mount.toStdString());
        QFile filler(m_mount + "/filler");
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        // Negative if less than `leaveBytes` is already free, in which case nothing is written.
        const qint64 toWrite = qint64(space.available) - leaveBytes;
        const QByteArray block(64 * 1024, 'f');
        for (qint64 done = 0; done < toWrite;)
            done += filler.write(block.constData(), std::min<qint64>(block.size(), toWrite - done));
        return true;
    }

private Q_SLOTS:
    // A 24 MiB tmpfs with mode 0700. Mounting needs root, so without it the class is skipped.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_mount = m_dir.path() + "/small-disk";
        QDir().mkpath(m_mount);
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", m_mount});
        mount.waitForFinished(10000);
        // The mount counts only if the command ran and exited 0; `cleanupTestCase` unmounts only
        // then.
        m_mounted = mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
        if (!m_mounted)
            QSKIP("mounting a small tmpfs needs root");
    }
    void cleanupTestCase() {
        // Unmounts only what this class mounted.
        if (m_mounted)
            QProcess::execute("umount", {m_mount});
    }

    void fullDiskWorded() {
        ScriptedUpstream up;
        const QString data = m_mount + "/data";
        // A speech engine is configured, so the transcribe route needs disk space for its
        // temporary audio.
        ServiceProcess service(data, {{"MIRELO_ASR", "openai"},
                                      {"MIRELO_ASR_BASE_URL", up.baseUrl()},
                                      {"MIRELO_ASR_API_KEY", "sk-disk"}});
        QVERIFY2(service.start(), service.log().constData());
        const QByteArray audio = makeAudio(m_dir.path(), QStringLiteral("m4a"), 2);
        const QByteArray upload = postRequest("/v1/dictation/transcribe", transcribeBody(audio));
        // With room on the disk, the same upload later refused is accepted.
        QCOMPARE(rawExchange(service.port(), upload).status(), 200);

        // Leaves about 1 MiB free.
        QVERIFY(fill(1 << 20));
        // Asks `/health` anew at each call, so every check sees the current disk state.
        auto health = [&service] { return json::parse(rawExchange(service.port(), getRequest("/health")).body().toStdString()); };
        QCOMPARE(health().value("storage", ""), std::string("disk_full"));
        QCOMPARE(health().value("status", ""), std::string("degraded"));
        const RawExchange refused = rawExchange(service.port(), upload);
        // 507 with a detail saying the disk is full.
        QCOMPARE(refused.status(), 507);
        QVERIFY2(QString::fromUtf8(refused.body()).contains("磁盘已满"), refused.body().constData());
        // Text routes keep working while the disk is full.
        QCOMPARE(rawExchange(service.port(), postRequest("/v1/polish", R"({"text":"你好"})")).status(), 200);

        // A restart with the disk still full starts, and says so.
        service.stop();
        QVERIFY2(service.start(), service.log().constData());
        QCOMPARE(health().value("storage", ""), std::string("disk_full"));

        // Freeing the space is noticed without a restart: the storage state and uploads both
        // recover.
        QVERIFY(QFile::remove(m_mount + "/filler"));
        QCOMPARE(health().value("storage", ""), std::string("ok"));
        QCOMPARE(rawExchange(service.port(), upload).status(), 200);
    }
};

// The service at the limit of its address space: no room for more threads or for a large body. What cannot be had
// is answered 503 or the connection closed; the process never ends, and answers as before once room is back.
class TestResourceLimits : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // Sets the service's soft address-space limit to its current VmSize plus 24 MiB, then loads it
    // with idle connections, 24 slow transcriptions and one 60 MiB body. Afterwards the service
    // must still run, refuse only with the statuses listed, and answer normally once the old limit
    // is back.
    void addressSpaceLimit() {
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer reserves terabytes of address space for its shadow memory and maps its allocator's
        // regions lazily: a limit a few MB above the service's VmSize starves ASan itself, not the service's code.
        QSKIP("an address-space limit measures AddressSanitizer's own reservations in this build");
#endif
        QVERIFY(m_dir.isValid());
        ScriptedUpstream up;
        // Each transcription takes 3 s, so the 24 requests overlap and each holds a thread.
        up.onTranscribe([&up](const ScriptedUpstream::Received&, httplib::Response& res) {
            up.sleepMs(3000);
            res.set_content(R"({"text":"迟到"})", "application/json");
        });
        ServiceProcess service(m_dir.path() + "/data", {{"MIRELO_ASR", "openai"},
                                                        {"MIRELO_ASR_BASE_URL", up.baseUrl()},
                                                        {"MIRELO_ASR_API_KEY", "sk-limits"},
                                                        {"MIRELO_MAX_CONNECTIONS_PER_PEER", "400"}});
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        const QByteArray audio = makeAudio(m_dir.path(), QStringLiteral("m4a"), 1);
        QCOMPARE(rawExchange(port, getRequest("/health")).status(), 200);

        // Room for little more than what the service holds now (a new thread alone reserves 8 MB of stack).
        const qint64 vmKb = procStatusKb(service.pid(), "VmSize");
        // Only the soft limit: raising a hard limit again would need a privilege.
        rlimit before{};
        QVERIFY(::prlimit(pid_t(service.pid()), RLIMIT_AS, nullptr, &before) == 0);
        // VmSize is in kB. (vmKb + 24×1024)×1024 is the limit in bytes; for a VmSize of 300,000 kB
        // that is 324,576 kB. The hard limit is left as it was.
        rlimit tight{rlim_t(vmKb + 24 * 1024) * 1024, before.rlim_max};
        QVERIFY(::prlimit(pid_t(service.pid()), RLIMIT_AS, &tight, nullptr) == 0);

        // 200 connections that send nothing, each possibly holding resources in the service.
        std::vector<int> idle;
        for (int i = 0; i < 200; ++i)
            idle.push_back(connectFrom("127.0.0.1", port));
        std::vector<int> statuses(24);
        std::vector<QByteArray> answers(statuses.size());
        std::vector<std::thread> clients;
        for (size_t i = 0; i < statuses.size(); ++i)
            clients.emplace_back([&, i] {
                const RawExchange ex =
                    rawExchange(port, postRequest("/v1/dictation/transcribe", transcribeBody(audio)), 15000);
                statuses[i] = ex.status();
                answers[i] = ex.response.left(600);
            });
        // 60 MiB of 'A' as base64, sent alongside the transcriptions to contend for the same
        // address space.
        const RawExchange big = rawExchange(
            port, postRequest("/v1/dictation/transcribe", "{\"audio_base64\":\"" + QByteArray(60 << 20, 'A') + "\"}"),
            15000);
        for (auto& t : clients)
            t.join();
        for (int fd : idle)
            ::close(fd);
        QVERIFY2(service.running(), service.log().constData());
        QString seen;
        for (int st : statuses)
            seen += QString::number(st) + " ";
        qInfo("under an address-space limit: transcriptions %s; a 60 MB body: %d", qPrintable(seen), big.status());
        // The limit was met (a thread or the body could not be had) and said so, never by ending the process.
        const bool refused = std::count(statuses.begin(), statuses.end(), 503) > 0 || big.status() == 503 ||
                             (big.status() == 0 && big.closedByServer);
        QVERIFY2(refused || service.log().contains("no thread for a request"), qPrintable(seen));
        // 0 (no answer) and the upstream statuses are allowed. Anything else fails and prints that
        // client's answer.
        for (size_t i = 0; i < statuses.size(); ++i) {
            const int st = statuses[i];
            QVERIFY2(st == 0 || st == 200 || st == 429 || st == 502 || st == 503 || st == 504,
                     qPrintable(seen + "\n" + QString::fromUtf8(answers[i])));
        }

        // The saved limits are restored.
        QVERIFY(::prlimit(pid_t(service.pid()), RLIMIT_AS, &before, nullptr) == 0);
        // Polled for up to 10 s, allowing time to recover after the limit is lifted.
        QTRY_COMPARE_WITH_TIMEOUT(rawExchange(port, getRequest("/health")).status(), 200, 10000);
        QCOMPARE(rawExchange(port, postRequest("/v1/polish", R"({"text":"嗯，你好"})")).status(), 200);
        QVERIFY(service.running());
    }
};

// Runs the five classes in turn, each in its own scope, so its destructor ends its processes and
// removes its folders before the next starts. The exit codes are OR-ed, so any failing class makes
// the result non-zero.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        TestHostile t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TestOwnFiles t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TestHostileClients t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TestDiskFull t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TestResourceLimits t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "test_hostile.moc"
