#pragma once

#include "models/models.h"
#include "platform/package_info.h"
#include "platform/url_launcher.h"
#include "api/api_http.h"

#include <QString>
#include <QUrl>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

enum class UpdateAvailability { upToDate, updateAvailable, unknown };

// The newest build as the download site describes it in its version file.
struct RemoteAppVersion {
    QString version;
    qint64 build = 0;
    QString apkUrl;
    QString appStoreUrl;
    QString itmsUrl;
    std::optional<QString> notes;

    // "version"/"build" from the "android" object, else from the top level; "apkUrl" from "android", the store
    // addresses from "ios", "notes" from the top level; each converted to text. A root, "android" or "ios" value
    // that is not an object throws TypeError. `downloadBaseUrl` gives the default package address.
    static RemoteAppVersion fromJson(const Json& json, const QString& downloadBaseUrl);

    friend bool operator==(const RemoteAppVersion&, const RemoteAppVersion&) = default;
};

struct UpdateCheckResult {
    UpdateAvailability status = UpdateAvailability::unknown;
    QString currentVersion;
    QString currentBuild;
    std::optional<RemoteAppVersion> remote;
    std::optional<QString> message;
};

// Integer reading used for build numbers: optional sign, decimal digits or a 0x hexadecimal prefix, surrounding
// white space ignored. Nothing for anything else (fractions, exponents, overflow).
std::optional<qint64> parseBuildNumber(const QString& text);

// Steps after the download: turns the status and body of the version file answer into the outcome of a check
// against the running build. Never throws.
UpdateCheckResult evaluateVersionFile(int statusCode, const QByteArray& body, const PackageInfo& current,
                                      const QString& downloadBaseUrl);

// Asks the download site for the newest build and opens its package link on request. Holds nothing between calls.
class AppUpdateService {
public:
    static constexpr int kDefaultTimeoutMs = 12000;

    explicit AppUpdateService(std::shared_ptr<HttpClient> http,
                              std::shared_ptr<PackageInfoService> packageInfo = nullptr,
                              std::shared_ptr<UrlLauncher> launcher = nullptr, QString downloadBaseUrl = QString(),
                              int timeoutMs = kDefaultTimeoutMs);

    // Never fails for network or format problems (they give `unknown` with a message); a failure of the
    // package-info service, which comes first, is passed on.
    QCoro::Task<UpdateCheckResult> checkForUpdate() const;

    // Opens `remote`'s package link, or the default package address. True when the system took the link; false
    // when the address does not parse, is not an http/https address, or the launcher failed.
    QCoro::Task<bool> openUpdateChannel(std::optional<RemoteAppVersion> remote = std::nullopt) const;

    // Opens in an external application; only when that raises, once more in the platform's default mode.
    QCoro::Task<bool> _launch(QUrl uri) const;

    const QString& downloadBaseUrl() const { return m_downloadBaseUrl; }
    QString defaultApkUrl() const;

private:
    std::shared_ptr<HttpClient> m_http;
    std::shared_ptr<PackageInfoService> m_packageInfo;
    std::shared_ptr<UrlLauncher> m_launcher;
    QString m_downloadBaseUrl;
    int m_timeoutMs;
};

// The download site the application uses: MIRELO_DOWNLOAD_BASE_URL from the environment when set, else the build
// setting DOWNLOAD_BASE_URL.
QString configuredDownloadBaseUrl();
