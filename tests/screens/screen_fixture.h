#pragma once

// The parts every screen test drives: a real container whose store is a fresh SQLite folder, whose service client
// talks to a scripted HTTP server on 127.0.0.1, and whose recorder is the fake recorder plugin behind the real
// AudioRecorderService. The copy channel is the real one; with no native host registered it copies to the
// clipboard.

#include "api/scripted_server.h"
#include "audio/fake_audio_plugins.h"
#include "common/coro.h"
#include "store/box_store.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "audio/audio_recorder_service.h"
#include "store/local_store.h"

#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>

// Saves a picture of `widget` as <name>.png when MIRELO_SHOT_DIR names a folder (screenshots of the screens in
// their states, taken while the tests drive them); does nothing otherwise.
inline void shoot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("MIRELO_SHOT_DIR");
    if (dir.isEmpty() || !widget)
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

struct ScreenFixture {
    QTemporaryDir dir;
    ScriptedServer server;
    std::shared_ptr<FakeRecorderState> recorder = std::make_shared<FakeRecorderState>();
    std::shared_ptr<FakePermissionState> permission = std::make_shared<FakePermissionState>();
    std::shared_ptr<BoxStore> boxes;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<AudioRecorderService> audio;
    std::unique_ptr<ProviderContainer> container;

    // `initStore` false leaves the store unusable ("LocalStore 未 init").
    explicit ScreenFixture(bool initStore = true, ApiTimeouts timeouts = shortTimeouts()) {
        boxes = std::make_shared<BoxStore>(dir.path());
        // The application's store lives as long as the process; here a history load still in flight when a test
        // ends keeps the store, so the store keeps its boxes.
        store = std::shared_ptr<LocalStore>(new LocalStore(boxes.get()), [b = boxes](LocalStore* s) { delete s; });
        if (initStore)
            syncWait(store->init());
        audio = std::make_shared<AudioRecorderService>(std::make_unique<FakeRecorder>(recorder),
                                                       std::make_unique<FakePermission>(permission));
        resetContainer(server.baseUrl(), timeouts);
    }

    // A fresh container over the same store and recorder, with a client on `baseUrl`.
    void resetContainer(const QString& baseUrl, ApiTimeouts timeouts = shortTimeouts()) {
        container = std::make_unique<ProviderContainer>();
        container->overrideWithValue(localStoreProvider, store);
        container->overrideWithValue(apiClientProvider, std::make_shared<ApiClient>(baseUrl, timeouts));
        container->overrideWithValue(audioRecorderProvider, audio);
    }

    // Short enough that a test of a silent service does not wait long; long enough for a loaded machine.
    static ApiTimeouts shortTimeouts() {
        ApiTimeouts t;
        t.historyMs = 1500;
        return t;
    }

    HistoryItem record(const QString& id, const QString& mode, const QString& raw, const QString& result,
                       const QString& created) {
        return HistoryItem{id, mode, raw, result, *Timestamp::parseIso8601(created)};
    }
    void save(const HistoryItem& item) { syncWait(store->saveHistoryItem(item)); }

    QStringList storedIds() const {
        QStringList ids;
        for (const HistoryItem& i : store->loadHistory())
            ids << i.id;
        return ids;
    }
    int requestsTo(const QByteArray& target) const {
        int n = 0;
        for (const ReceivedRequest& r : server.requests())
            n += r.target == target ? 1 : 0;
        return n;
    }
};

// A JSON list of records as the service sends its history.
inline QByteArray historyJson(const QList<HistoryItem>& items) {
    Json list = Json::array();
    for (const HistoryItem& i : items)
        list.push_back(i.toJson());
    const std::string text = dumpCompact(list);
    return QByteArray(text.data(), qsizetype(text.size()));
}
