#pragma once

// The offline speech models the application can fetch for its own service: the catalog shipped inside the
// application (assets/models/catalog.json), or the file MIRELO_MODEL_CATALOG names, in the same format:
//   {"models": [{"id": "...", "title": "...", "mirrors": ["https://host/path", ...],
//                "files": [{"name": "model.int8.onnx", "size": 239233841, "sha256": "<64 hex>"}, ...]}]}
// A file's size may be null (unknown: the server's Content-Length is then checked against what arrived) and its
// sha256 may be missing; the service's trial load has the last word either way. A file's address is its mirror's
// base URL, "/" and its name.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct ModelFile {
    QString name;
    qint64 size = -1;  // -1: unknown
    QByteArray sha256; // lower-case hex; empty: unknown
};

struct ModelEntry {
    QString id;
    QString title;
    QStringList mirrors;
    QList<ModelFile> files;

    // The sum of the known sizes.
    qint64 knownSize() const;
};

// Reads a catalog; a FormatError (common/errors.h) names what is wrong. Names and ids are checked to be plain file
// names, since they become paths on disk.
QList<ModelEntry> parseModelCatalog(const QByteArray& json);

// The catalog in force: MIRELO_MODEL_CATALOG when set, else the shipped one. A FormatError when the file cannot be
// read or parsed.
QList<ModelEntry> loadModelCatalog();

// The mirrors to try, in order: the user's own address (from 设置) first when given, then MIRELO_MODEL_MIRRORS
// (base URLs separated by spaces, commas or semicolons) when set, else the catalog's. Trailing slashes are dropped
// and each address appears once.
QStringList modelMirrors(const ModelEntry& model, const QString& userMirror);
