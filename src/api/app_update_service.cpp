#include "api/app_update_service.h"

#include "common/errors.h"
#include "api/api_json.h"

#include <QStringDecoder>
#include <limits>

namespace {

const QString kApkPath = QStringLiteral("/download/dezoravuri-release.apk");
const QString kVersionFilePath = QStringLiteral("/download/version.json");
// Store pages of the application; nothing on the desktop opens them, they only complete the record.
const QString kAppStoreUrl = QStringLiteral("https://apps.apple.com/app/mirelo");
const QString kItmsUrl = QStringLiteral("itms-apps://apps.apple.com/app/mirelo");

// The platform object under `key`: absent or null gives nothing, an object is returned, anything else makes the
// whole file unreadable.
const Json* platformObject(const Json& root, const char* key) {
    const auto it = root.find(key);
    if (it == root.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        throw TypeError(QStringLiteral("\"%1\" in the version file is not an object").arg(QString::fromUtf8(key)));
    return &*it;
}

const Json* present(const Json* object, const char* key) {
    if (!object)
        return nullptr;
    const auto it = object->find(key);
    return it == object->end() || it->is_null() ? nullptr : &*it;
}

UpdateCheckResult unknownResult(const PackageInfo& current, QString message) {
    return UpdateCheckResult{UpdateAvailability::unknown, current.version, current.buildNumber, std::nullopt,
                             std::move(message)};
}

} // namespace

std::optional<qint64> parseBuildNumber(const QString& text) {
    const QString s = text.trimmed();
    qsizetype pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == QLatin1Char('+') || s[pos] == QLatin1Char('-'))) {
        negative = s[pos] == QLatin1Char('-');
        ++pos;
    }
    int base = 10;
    if (pos + 1 < s.size() && s[pos] == QLatin1Char('0') &&
        (s[pos + 1] == QLatin1Char('x') || s[pos + 1] == QLatin1Char('X'))) {
        base = 16;
        pos += 2;
    }
    if (pos >= s.size())
        return std::nullopt;
    // Accumulate the magnitude; the limit allows exactly the int64 range on either side.
    const quint64 limit =
        negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    quint64 value = 0;
    for (; pos < s.size(); ++pos) {
        const char16_t c = s[pos].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        if (value > (limit - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    if (negative)
        return value == quint64(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                        : -qint64(value);
    return qint64(value);
}

RemoteAppVersion RemoteAppVersion::fromJson(const Json& json, const QString& downloadBaseUrl) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("the version file is not a JSON object"));
    const Json* android = platformObject(json, "android");
    const Json* ios = platformObject(json, "ios");
    // "version" and "build" fall back to the top level; the platform entry wins whenever it holds a value.
    auto pick = [&](const char* key) {
        const Json* v = present(android, key);
        return v ? v : present(&json, key);
    };

    RemoteAppVersion r;
    const Json* version = pick("version");
    r.version = version ? jsonTextForm(*version) : QStringLiteral("0.0.0");
    if (const Json* build = pick("build")) {
        if (build->is_number_integer() &&
            !(build->is_number_unsigned() && build->get<quint64>() > quint64(std::numeric_limits<qint64>::max())))
            r.build = build->get<qint64>();
        else
            r.build = parseBuildNumber(jsonTextForm(*build)).value_or(0); // 43.0 or "abc" count as 0
    }
    const Json* apk = present(android, "apkUrl");
    r.apkUrl = apk ? jsonTextForm(*apk) : downloadBaseUrl + kApkPath;
    const Json* store = present(ios, "appStoreUrl");
    r.appStoreUrl = store ? jsonTextForm(*store) : kAppStoreUrl;
    const Json* itms = present(ios, "itmsUrl");
    r.itmsUrl = itms ? jsonTextForm(*itms) : kItmsUrl;
    if (const Json* notes = present(&json, "notes"))
        r.notes = jsonTextForm(*notes);
    return r;
}

UpdateCheckResult evaluateVersionFile(int statusCode, const QByteArray& body, const PackageInfo& current,
                                      const QString& downloadBaseUrl) {
    // Exactly 200: a 204 or 304 has no version file to read.
    if (statusCode != 200)
        return unknownResult(current, QStringLiteral("版本接口 HTTP %1").arg(statusCode));
    try {
        QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString text = utf8.decode(body);
        if (utf8.hasError())
            throw FormatError(QStringLiteral("Unexpected extension byte or missing UTF-8 data in the version file"));
        qsizetype start = 0;
        while (start < text.size() && text[start].isSpace())
            ++start;
        // A web page (an error or placeholder page of the site) rather than the file.
        if (start < text.size() && text[start] == QLatin1Char('<'))
            return unknownResult(current, QStringLiteral("版本接口未就绪"));

        UpdateCheckResult result;
        result.remote = RemoteAppVersion::fromJson(parseJsonStrict(body), downloadBaseUrl);
        const qint64 running = parseBuildNumber(current.buildNumber).value_or(0);
        // Only build numbers decide; version texts are never compared.
        result.status =
            result.remote->build > running ? UpdateAvailability::updateAvailable : UpdateAvailability::upToDate;
        result.currentVersion = current.version;
        result.currentBuild = current.buildNumber;
        return result;
    } catch (const std::exception& e) {
        return unknownResult(current, errorText(e));
    }
}

AppUpdateService::AppUpdateService(std::shared_ptr<HttpClient> http, std::shared_ptr<PackageInfoService> packageInfo,
                                   std::shared_ptr<UrlLauncher> launcher, QString downloadBaseUrl, int timeoutMs)
    : m_http(http ? std::move(http) : std::make_shared<HttpClient>()),
      m_packageInfo(packageInfo ? std::move(packageInfo) : std::make_shared<PackageInfoService>()),
      m_launcher(launcher ? std::move(launcher) : std::make_shared<UrlLauncher>()),
      m_downloadBaseUrl(downloadBaseUrl.isEmpty() ? configuredDownloadBaseUrl() : std::move(downloadBaseUrl)),
      m_timeoutMs(timeoutMs) {}

QString AppUpdateService::defaultApkUrl() const {
    return m_downloadBaseUrl + kApkPath;
}

QCoro::Task<UpdateCheckResult> AppUpdateService::checkForUpdate() const {
    // The check may outlive the service (a page that asked for it closes): nothing of `this` is read after the
    // first wait.
    const std::shared_ptr<PackageInfoService> packageInfo = m_packageInfo;
    const std::shared_ptr<HttpClient> http = m_http;
    const QString downloadBaseUrl = m_downloadBaseUrl;
    const int timeoutMs = m_timeoutMs;

    // A failure here is the caller's to handle.
    const PackageInfo current = co_await packageInfo->fromPlatform();
    HttpResponse response;
    try {
        HttpRequest request;
        request.method = QByteArrayLiteral("GET");
        request.url = QUrl(downloadBaseUrl + kVersionFilePath);
        request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")},
                           {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}};
        request.timeoutMs = timeoutMs;
        response = co_await http->send(std::move(request));
    } catch (const std::exception& e) {
        co_return unknownResult(current, errorText(e));
    }
    co_return evaluateVersionFile(response.statusCode, response.body, current, downloadBaseUrl);
}

QCoro::Task<bool> AppUpdateService::openUpdateChannel(std::optional<RemoteAppVersion> remote) const {
    const QString address = remote ? remote->apkUrl : defaultApkUrl();
    const QUrl uri(address, QUrl::StrictMode);
    // Only web addresses are handed to the system: the link comes from a file on a web site, and a file: path or
    // a custom scheme would make this button run whatever handler the address names.
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || uri.host().isEmpty())
        co_return false;
    co_return co_await _launch(uri);
}

QCoro::Task<bool> AppUpdateService::_launch(QUrl uri) const {
    const std::shared_ptr<UrlLauncher> launcher = m_launcher; // `this` may be gone after the first wait
    try {
        co_return co_await launcher->launchUrl(uri, LaunchMode::externalApplication);
    } catch (...) {
        // Only a launcher that failed is asked again; one that answered false is not.
    }
    try {
        co_return co_await launcher->launchUrl(uri, LaunchMode::platformDefault);
    } catch (...) {
        co_return false;
    }
}

QString configuredDownloadBaseUrl() {
    const QString fromEnv = qEnvironmentVariable("MIRELO_DOWNLOAD_BASE_URL");
    return fromEnv.isEmpty() ? QStringLiteral(MIRELO_DOWNLOAD_BASE_URL_DEFAULT) : fromEnv;
}
