/*
 * Reads the speech-model catalog JSON into ModelEntry values. The source is the file named by
 * MIRELO_MODEL_CATALOG, or the resource compiled into this library. Parsing stops with a
 * FormatError at the first bad id, file name, mirror, size or hash, so a catalog is accepted whole
 * or not at all. modelMirrors then builds, for one entry, the ordered list of base URLs a download
 * tries.
 */
#include "api/model_catalog.h"

#include "common/errors.h"
#include "common/http_url.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

// The resource's initialiser lives in this static library; it must run before the file is opened.
static void initModelResources() {
    Q_INIT_RESOURCE(models);
}

namespace {

// A name that is one plain path component on every system: no separators, no "..", nothing hidden.
bool plainName(const QString& name) {
    // The first character must be a letter or digit, and the name can be at most 128 characters
    // long. So ".hidden" fails, while "a..b" passes this pattern and is rejected by the ".." check
    // that follows.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return allowed.match(name).hasMatch() && !name.contains(QStringLiteral(".."));
}

} // namespace

qint64 ModelEntry::knownSize() const {
    qint64 total = 0;
    for (const ModelFile& f : files)
        total += std::max<qint64>(0, f.size);
    return total;
}

QList<ModelEntry> parseModelCatalog(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (!doc.isObject())
        throw FormatError(QStringLiteral("模型目录不是 JSON 对象：") + error.errorString());
    const QJsonValue list = doc.object().value(QStringLiteral("models"));
    if (!list.isArray())
        throw FormatError(QStringLiteral("模型目录缺少 models 列表"));
    QList<ModelEntry> models;
    for (const QJsonValue& m : list.toArray()) {
        const QJsonObject o = m.toObject();
        ModelEntry entry;
        entry.id = o.value(QStringLiteral("id")).toString();
        if (!plainName(entry.id))
            throw FormatError(QStringLiteral("模型目录中的模型名不可用：") + entry.id);
        // The id is the fallback when "title" is missing or is not a string.
        entry.title = o.value(QStringLiteral("title")).toString(entry.id);
        for (const QJsonValue& u : o.value(QStringLiteral("mirrors")).toArray()) {
            const QString base = trimmedBaseUrl(u.toString());
            if (!isHttpBaseUrl(base) || base.isEmpty())
                throw FormatError(QStringLiteral("模型目录中的镜像地址不可用：") + u.toString());
            entry.mirrors << base;
        }
        for (const QJsonValue& fv : o.value(QStringLiteral("files")).toArray()) {
            const QJsonObject f = fv.toObject();
            ModelFile file;
            file.name = f.value(QStringLiteral("name")).toString();
            if (!plainName(file.name))
                throw FormatError(QStringLiteral("模型目录中的文件名不可用：") + file.name);
            const QJsonValue size = f.value(QStringLiteral("size"));
            // Only a non-negative number is taken, and any fraction is truncated (1.9 becomes 1).
            // A null or absent size leaves -1, while a string or a negative value fails the
            // catalog.
            if (size.isDouble() && size.toDouble() >= 0)
                file.size = qint64(size.toDouble());
            else if (!size.isNull() && !size.isUndefined())
                throw FormatError(QStringLiteral("模型目录中 %1 的大小不可用").arg(file.name));
            // Lower-casing first lets upper-case hex pass the check. An empty or missing value
            // means unknown.
            file.sha256 = f.value(QStringLiteral("sha256")).toString().toLower().toLatin1();
            static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
            if (!file.sha256.isEmpty() && !hex.match(QString::fromLatin1(file.sha256)).hasMatch())
                throw FormatError(QStringLiteral("模型目录中 %1 的 sha256 不可用").arg(file.name));
            entry.files << file;
        }
        // An entry with no files is rejected.
        if (entry.files.isEmpty())
            throw FormatError(QStringLiteral("模型目录中 %1 没有文件").arg(entry.id));
        models << entry;
    }
    return models;
}

QList<ModelEntry> loadModelCatalog() {
    initModelResources();
    const QString given = qEnvironmentVariable("MIRELO_MODEL_CATALOG");
    QFile file(given.isEmpty() ? QStringLiteral(":/models/catalog.json") : given);
    if (!file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("无法读取模型目录 ") + file.fileName());
    return parseModelCatalog(file.readAll());
}

QStringList modelMirrors(const ModelEntry& model, const QString& userMirror) {
    QStringList bases;
    // Unlike the environment addresses, the user's address is not checked with isHttpBaseUrl.
    if (!trimmedBaseUrl(userMirror).isEmpty())
        bases << trimmedBaseUrl(userMirror);
    const QString env = qEnvironmentVariable("MIRELO_MODEL_MIRRORS");
    if (!env.trimmed().isEmpty()) {
        for (const QString& part : env.split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts))
            if (isHttpBaseUrl(trimmedBaseUrl(part)))
                bases << trimmedBaseUrl(part);
    } else {
        bases << model.mirrors;
    }
    // The first occurrence is kept, so the user's address stays first.
    bases.removeDuplicates();
    return bases;
}
