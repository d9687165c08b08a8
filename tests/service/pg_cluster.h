#pragma once

// A PostgreSQL cluster of the test's own: initdb in a fresh temporary folder, the server on a free port of
// 127.0.0.1 with its socket in that folder, stopped and removed at the end. PostgreSQL refuses to run as root, so
// under root the programs run as the "postgres" user (runuser); otherwise as the current user.

#include <libpq-fe.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class PgCluster {
public:
    static QString binDir() { return QStringLiteral("/usr/lib/postgresql/15/bin"); }
    static bool available() { return QFile::exists(binDir() + QStringLiteral("/initdb")); }
    // A TCP port of 127.0.0.1 that was free a moment ago.
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    ~PgCluster() {
        if (m_started)
            pgCtl({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate")});
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // initdb and the first start. False with the reason in error().
    bool create() {
        char tmpl[] = "/tmp/mirelo-pg-XXXXXX";
        if (!::mkdtemp(tmpl))
            return fail(QStringLiteral("mkdtemp failed"));
        m_dir = tmpl;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw)
                return fail(QStringLiteral("no postgres user (install the postgresql package)"));
            if (::chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return fail(QStringLiteral("chown failed"));
        }
        m_port = freePort();
        if (!runAsOwner(binDir() + QStringLiteral("/initdb"),
                        {QStringLiteral("-D"), data(), QStringLiteral("-A"), QStringLiteral("trust"),
                         QStringLiteral("-U"), QStringLiteral("mirelo"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                         QStringLiteral("--locale=C"), QStringLiteral("--no-sync")}))
            return false;
        return start();
    }

    // Starts the server again on the same port (after stop()).
    bool start() {
        const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                                               "-c synchronous_commit=off -c max_connections=300")
                                    .arg(m_port)
                                    .arg(QString::fromStdString(m_dir.string()));
        if (!pgCtl({QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                    QStringLiteral("-l"), QString::fromStdString((m_dir / "server.log").string()),
                    QStringLiteral("-o"), options}))
            return false;
        m_started = true;
        return true;
    }

    // Fast shutdown: open connections are cut, as when the database server goes away.
    bool stop() {
        m_started = false;
        return pgCtl({QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("fast")});
    }

    // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of it, as a database host that hangs:
    // connections stay open and the kernel still acknowledges what is sent, but nothing answers.
    bool freeze() { return signalAll(SIGSTOP); }
    bool thaw() { return signalAll(SIGCONT); }

    // A new empty database; returns its connection URL.
    QString freshDatabase() {
        const QString name = QStringLiteral("t%1").arg(++m_databases);
        PGconn* c = PQconnectdb(url(QStringLiteral("postgres")).toUtf8().constData());
        // CREATE DATABASE takes no parameters; the name is made here, never taken from outside.
        PGresult* r = PQexec(c, ("CREATE DATABASE " + name).toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            m_error = QString::fromUtf8(PQerrorMessage(c));
        PQclear(r);
        PQfinish(c);
        return ok ? url(name) : QString();
    }

    QString url(const QString& database) const {
        return QStringLiteral("postgresql://mirelo@127.0.0.1:%1/%2").arg(m_port).arg(database);
    }
    int port() const { return m_port; }
    bool running() const { return m_started; }
    const QString& error() const { return m_error; }

private:
    QString data() const { return QString::fromStdString((m_dir / "data").string()); }

    bool fail(const QString& why) {
        m_error = why;
        return false;
    }

    bool pgCtl(QStringList args) {
        args.prepend(data());
        args.prepend(QStringLiteral("-D"));
        return runAsOwner(binDir() + QStringLiteral("/pg_ctl"), args);
    }

    bool signalAll(int signal) {
        QFile pidFile(data() + QStringLiteral("/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("no postmaster.pid"));
        const pid_t postmaster = pid_t(pidFile.readLine().trimmed().toInt());
        if (postmaster <= 0)
            return fail(QStringLiteral("bad postmaster.pid"));
        std::vector<pid_t> pids{postmaster};
        // Its children: the fourth field of /proc/PID/stat is the parent (the name before it is in parentheses).
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const pid_t pid = pid_t(std::atoi(entry.path().filename().c_str()));
            QFile stat(QString::fromStdString((entry.path() / "stat").string()));
            if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest[1].toInt() == postmaster)
                pids.push_back(pid);
        }
        for (const pid_t pid : pids)
            ::kill(pid, signal);
        return true;
    }

    bool runAsOwner(const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QString::fromStdString(m_dir.string()));
        if (::geteuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args);
        else
            p.start(program, args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return fail(program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll()));
        return true;
    }


    std::filesystem::path m_dir;
    int m_port = 0;
    int m_databases = 0;
    bool m_started = false;
    QString m_error;
};
