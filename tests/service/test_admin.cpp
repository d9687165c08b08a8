// The admin page in a real browser (headless Chromium): it wants the token from every address (a proxy on this
// machine makes everyone look local), opens with it and keeps the visitor in by a cookie, and never shows a key. A screenshot is kept for people to
// look at (in the test's data folder, path printed).

#include "service_fixture.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTemporaryDir>

namespace {
const QString kAsrKey = QStringLiteral("sk-admin-asr-5e6f7a8b");
const QString kLlmKey = QStringLiteral("sk-admin-llm-9c0d1e2f");
const QString kToken = QStringLiteral("admin-token-3a4b5c6d");

// An address of this machine other than loopback, or an empty text.
QString otherAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a.toString();
    return {};
}

// Starts Chromium on `url`; `mode` is "--dump-dom" or "--screenshot=<file>".
std::unique_ptr<QProcess> startChromium(const QString& profile, const QString& url, const QString& mode) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QStringLiteral("chromium"),
             {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
              QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
              QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
              QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + profile,
              QStringLiteral("--window-size=1100,900"), QStringLiteral("--hide-scrollbars"), mode, url});
    return p;
}
} // namespace

class TestAdmin : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ServiceProcess> m_service;
    QString m_other;

private Q_SLOTS:
    void initTestCase() {
        m_dir.setAutoRemove(false); // the screenshot is for people to see
        QVERIFY(m_dir.isValid());
        m_other = otherAddress();
        m_service = std::make_unique<ServiceProcess>(
            m_dir.path() + "/data",
            QMap<QString, QString>{{"MIRELO_ASR", "openai"},
                                   {"MIRELO_ASR_BASE_URL", "https://user:pass@asr.example.invalid/v1"},
                                   {"MIRELO_ASR_API_KEY", kAsrKey},
                                   {"MIRELO_ASR_MODEL", "whisper-large-v3"},
                                   {"MIRELO_LLM", "openai"},
                                   {"MIRELO_LLM_BASE_URL", "https://llm.example.invalid/v1"},
                                   {"MIRELO_LLM_API_KEY", kLlmKey},
                                   {"MIRELO_LLM_MODEL", "qwen-plus"},
                                   {"MIRELO_ADMIN_TOKEN", kToken}},
            QStringLiteral("0.0.0.0:0"));
        QVERIFY2(m_service->start(), m_service->log().constData());
        // Some traffic, so that the request table has rows.
        rawExchange(m_service->port(), getRequest("/health"));
        rawExchange(m_service->port(), postRequest("/v1/polish", "{\"text\":\"嗯，好的\"}"));
    }
    void cleanupTestCase() {
        m_service.reset();
        // Only the screenshot stays behind.
        QDir dir(m_dir.path());
        for (const QString& entry : dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot))
            if (entry != QLatin1String("admin.png"))
                QFileInfo(dir.filePath(entry)).isDir() ? (void)QDir(dir.filePath(entry)).removeRecursively()
                                                       : (void)dir.remove(entry);
    }

    // The printed address (with its token) and another address with Basic authentication show the page; the
    // screenshot is of the first.
    void pageInChromium() {
        const int port = m_service->port();
        const QString local = QStringLiteral("http://127.0.0.1:%1/admin?token=%2").arg(port).arg(kToken);
        const QString shot = m_dir.path() + QStringLiteral("/admin.png");
        std::vector<std::unique_ptr<QProcess>> runs;
        runs.push_back(startChromium(m_dir.path() + "/p1", local, QStringLiteral("--dump-dom")));
        runs.push_back(startChromium(m_dir.path() + "/p2", local, QStringLiteral("--screenshot=") + shot));
        if (!m_other.isEmpty())
            runs.push_back(startChromium(m_dir.path() + "/p3",
                                         QStringLiteral("http://admin:%1@%2:%3/admin").arg(kToken, m_other).arg(port),
                                         QStringLiteral("--dump-dom")));
        for (auto& r : runs)
            QVERIFY2(r->waitForFinished(80000), "chromium did not finish");
        const QString localDom = QString::fromUtf8(runs[0]->readAllStandardOutput());
        QVERIFY2(localDom.contains(QStringLiteral("芦汐语音服务 · 管理")), qPrintable(localDom.left(500)));
        for (const QString& shown : {QStringLiteral("whisper-large-v3"), QStringLiteral("qwen-plus"),
                                     QStringLiteral("https://asr.example.invalid/v1"), QStringLiteral("POST /v1/polish"),
                                     QStringLiteral("已设置")})
            QVERIFY2(localDom.contains(shown), qPrintable(shown));
        QVERIFY(QFile::exists(shot));
        qInfo("admin page screenshot: %s", qPrintable(shot));
        if (!m_other.isEmpty()) {
            const QString remoteDom = QString::fromUtf8(runs[2]->readAllStandardOutput());
            QVERIFY2(remoteDom.contains(QStringLiteral("芦汐语音服务 · 管理")), qPrintable(remoteDom.left(500)));
        }
        for (auto& r : runs) {
            const QString dom = QString::fromUtf8(r->readAllStandardOutput());
            QVERIFY(!dom.contains(kAsrKey) && !dom.contains(kLlmKey) && !dom.contains(kToken));
            QVERIFY(!dom.contains(QStringLiteral("user:pass")));
        }
    }

    // Who may open the page: whoever has the token, from any address; loopback alone is not enough (a proxy on
    // this machine that adds no header of its own looks like loopback).
    void access_data() {
        QTest::addColumn<bool>("fromOther");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        QTest::newRow("loopback, no token") << false << QByteArray() << 401;
        QTest::newRow("loopback through a proxy") << false << QByteArray("X-Forwarded-For: 203.0.113.9\r\n") << 401;
        QTest::newRow("loopback, cookie") << false << "Cookie: lang=zh; mirelo_admin=" + kToken.toUtf8() + "\r\n"
                                          << 200;
        QTest::newRow("loopback, wrong cookie") << false << QByteArray("Cookie: mirelo_admin=admin-token-3a4b5c6X\r\n")
                                                << 401;
        QTest::newRow("loopback, bearer token") << false << "Authorization: Bearer " + kToken.toUtf8() + "\r\n" << 200;
        QTest::newRow("other address, no token") << true << QByteArray() << 401;
        QTest::newRow("other address, wrong token")
            << true << QByteArray("Authorization: Bearer admin-token-3a4b5c6X\r\n") << 401;
        QTest::newRow("other address, token prefix") << true << QByteArray("Authorization: Bearer admin-token\r\n")
                                                     << 401;
        QTest::newRow("other address, bearer token")
            << true << "Authorization: Bearer " + kToken.toUtf8() + "\r\n" << 200;
        QTest::newRow("other address, basic token")
            << true << "Authorization: Basic " + ("admin:" + kToken.toUtf8()).toBase64() + "\r\n" << 200;
    }
    void access() {
        QFETCH(bool, fromOther);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        if (fromOther && m_other.isEmpty())
            QSKIP("this machine has no address besides loopback");
        const QByteArray address = fromOther ? m_other.toLatin1() : QByteArray("127.0.0.1");
        const RawExchange ex = rawExchange(m_service->port(), getRequest("/admin", headers), 10000, {}, address.constData());
        QCOMPARE(ex.status(), status);
        if (status == 401) {
            QVERIFY(ex.response.contains("WWW-Authenticate: Basic"));
            QVERIFY(ex.body().contains("MIRELO_ADMIN_TOKEN"));
        }
        QVERIFY(!ex.response.contains(kAsrKey.toUtf8()) && !ex.response.contains(kToken.toUtf8()));
    }

    // Without MIRELO_ADMIN_TOKEN the service makes a token at its first start and keeps it in the data folder for
    // this user alone, across restarts. Its standard output here is a pipe (what a journal or a log would keep):
    // the admin line says where the token is, never the token. The token opens the page and sets a cookie; the
    // cookie alone opens it again.
    void tokenMadeAtFirstStart() {
        const QString data = m_dir.path() + "/data-made";
        ServiceProcess open(data, {});
        QVERIFY2(open.start(), open.log().constData());
        QTRY_VERIFY(open.output().contains("admin page: "));
        const QRegularExpression line(QStringLiteral("admin page: http://127\\.0\\.0\\.1:(\\d+)/admin \\(token in (.+)\\)\n"));
        const auto m = line.match(QString::fromUtf8(open.output()));
        QVERIFY2(m.hasMatch(), open.output().constData());
        QCOMPARE(m.captured(1).toInt(), open.port());
        QCOMPARE(m.captured(2), data + "/admin-token");
        QFile file(data + "/admin-token");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray token = file.readAll().trimmed();
        QVERIFY(token.size() >= 32);
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(!open.log().contains(token));
        QVERIFY(!open.output().contains(token));

        QCOMPARE(rawExchange(open.port(), getRequest("/admin")).status(), 401);
        const RawExchange first = rawExchange(open.port(), getRequest("/admin?token=" + token));
        QCOMPARE(first.status(), 200);
        QVERIFY2(first.response.contains("Set-Cookie: mirelo_admin=" + token + "; Path=/admin; HttpOnly; SameSite=Strict"),
                 first.response.left(600).constData());
        QCOMPARE(rawExchange(open.port(), getRequest("/admin", "Cookie: mirelo_admin=" + token + "\r\n")).status(), 200);

        open.stop();
        QVERIFY2(open.start(), open.log().constData());
        QTRY_VERIFY(open.output().contains("admin page: "));
        QVERIFY(!open.output().contains(token));
        QCOMPARE(rawExchange(open.port(), getRequest("/admin?token=" + token)).status(), 200);
    }
};

QTEST_GUILESS_MAIN(TestAdmin)
#include "test_admin.moc"
