// Prints what the voice screens cost a person waiting for them:
//  - history tab: from the tab click to the list painted, with 10,000 and 100,000 local records and the service
//    unreachable, against loadHistory alone; and the resident memory the list view adds per record;
//  - dictation: from the button release to the polished text painted, with a local service that answers at once,
//    for a 5-second and a 60-second capture, against the Base64 floor of the capture.
// Usage: QT_QPA_PLATFORM=offscreen bench_screens [runs]
#include "bench_stats.h"
#include "api/scripted_server.h"
#include "app/mirelo_app.h"
#include "audio/fake_audio_plugins.h"
#include "common/coro.h"
#include "features/common/text_view.h"
#include "features/dictation/dictation_page.h"
#include "features/dictation/dictation_state.h"
#include "features/dictation/mic_button.h"
#include "features/history/history_list_view.h"
#include "features/history/history_model.h"
#include "features/history/history_page.h"
#include "features/hub/shell_page.h"
#include "store/box_store.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "app/app_router.h"
#include "api/api_client.h"
#include "audio/audio_recorder_service.h"
#include "store/local_store.h"
#include "theme/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Reads the second field of /proc/self/statm, the resident page count, and multiplies it by the
// page size. It gives 0 when the file cannot be opened or the field is missing.
long rssBytes() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.value(1).toLong() * sysconf(_SC_PAGESIZE);
}

// Sets `flag` at the first paint of `widget` after arm() while `ready` says the wanted content is there.
class PaintProbe : public QObject {
public:
    // Watching starts as soon as the probe is built, so it is created right before the action
    // being timed.
    PaintProbe(QWidget* widget, std::function<bool()> ready) : m_ready(std::move(ready)) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    // Returning false lets every paint still reach the widget. The flag latches on the first paint
    // where ready() holds, so paints made before the content arrives do not count.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && !painted && m_ready())
            painted = true;
        return false;
    }

private:
    std::function<bool()> m_ready;
};

// Writes all n records in one transaction. Every third record is a translation, and timestamps
// step 1,000,003 µs apart: record 3 is a translation at the base plus 3,000,009 µs.
void fill(Box& box, int n) {
    box.transaction([&] {
        for (int i = 0; i < n; ++i) {
            const Timestamp t = Timestamp::fromEpochMicros(1700000000000000LL + qint64(i) * 1000003, i % 3 == 0);
            const HistoryItem r{LocalStore::newLocalId(), i % 3 == 0 ? "translate" : "dictation",
                                QStringLiteral("嗯那个我们明天下午三点开会吧第%1条").arg(i),
                                QStringLiteral("我们明天下午三点开会吧。（第%1条）").arg(i), t};
            box.put(toStd(r.id), r.toJsonText());
        }
    });
}

// A base URL where nothing listens: connections are refused at once.
QString unreachableUrl() {
    // Listening on port 0 picks a free port. The server closes when this function returns, which
    // leaves that port with no listener.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

// First times loadHistory on its own, then times the whole tab switch in a freshly built app for
// each run.
void benchHistory(int n, int runs) {
    QTemporaryDir dir;
    BoxStore boxes(dir.path());
    auto store = std::make_shared<LocalStore>(&boxes);
    syncWait(store->init());
    fill(store->_h(), n);
    const QString url = unreachableUrl();

    std::vector<double> load, tab;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        const QList<HistoryItem> items = store->loadHistory();
        load.push_back(t.nsecsElapsed() / 1e6);
    }
    for (int r = 0; r < runs; ++r) {
        // A fresh container and app per run makes the history page load from scratch. Its API
        // client points at the refused port, so only local records can fill the list.
        ProviderContainer container;
        container.overrideWithValue(localStoreProvider, store);
        container.overrideWithValue(apiClientProvider, std::make_shared<ApiClient>(url));
        MireloApp app(container);
        app.resize(900, 720);
        app.show();
        (void)QTest::qWaitForWindowExposed(&app);
        NavigationRail* rail = app.router().shellPage()->rail();
        QElapsedTimer t;
        t.start();
        // The timer starts before the click. The probe is installed after the click but before the
        // event loop runs again, so the paints it sees come from the loop below.
        QTest::mouseClick(rail, Qt::LeftButton, {}, rail->destinationRect(1).center());
        auto* page = qobject_cast<HistoryPage*>(app.router().shell()->branchPage(1));
        PaintProbe probe(page->listView()->viewport(), [page] { return page->model()->rowCount() > 0; });
        // Has no time limit: it spins until the viewport paints with at least one row.
        while (!probe.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        tab.push_back(t.nsecsElapsed() / 1e6);
    }

    // Memory: the list held as loadHistory returns it, then the model and the view over it, laid out in full.
    const QList<HistoryItem> items = store->loadHistory();
    // Measured after the items are loaded, so the difference covers only the model and the view
    // over them.
    const long before = rssBytes();
    {
        auto* model = new HistoryListModel();
        auto* view = new HistoryListView();
        view->setModel(model);
        view->resize(800, 640);
        view->show();
        model->setItems(items);
        // Batched layout: wait until every row has a place.
        const QModelIndex last = model->index(model->rowCount() - 1);
        QElapsedTimer guard;
        guard.start();
        while (view->visualRect(last).isEmpty() && guard.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const long after = rssBytes();
        std::printf("history tab, %6d records: tab click to list painted %8.1f ms; loadHistory alone %8.1f ms; "
                    "ratio %.2f; view memory %.0f bytes/record\n",
                    n, median(tab), median(load), median(tab) / median(load), double(after - before) / n);
        // The view is deleted before the model it reads from.
        delete view;
        delete model;
    }
}

void benchDictation(int seconds, int runs) {
    // The capture as the recorder writes it: AAC-LC at the encoder's 96 kbit/s ceiling for 16 kHz mono.
    const int bytes = seconds * 96000 / 8;
    QByteArray audio(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        audio[i] = char((i * 2654435761u) >> 24);

    std::vector<double> release, floor;
    // The floor times only the Base64 encoding of the capture.
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        const QByteArray b64 = audio.toBase64();
        floor.push_back(t.nsecsElapsed() / 1e6);
        Q_UNUSED(b64);
    }
    for (int r = 0; r < runs; ++r) {
        QTemporaryDir dir;
        BoxStore boxes(dir.path());
        auto store = std::make_shared<LocalStore>(&boxes);
        syncWait(store->init());
        ScriptedServer server;
        // The scripted replies answer in order: first the transcription, then the polish, each at
        // once.
        server.script(ScriptedReply::json(R"({"raw_text":"嗯那个我们明天三点开会","provider":"local"})"));
        server.script(ScriptedReply::json(R"({"polished":"我们明天三点开会。","changes":["去掉口头禅"],"provider":"local"})"));
        auto recState = std::make_shared<FakeRecorderState>();
        recState->content = audio;
        // The fake recorder hands back `audio` as the captured content.
        auto audioService = std::make_shared<AudioRecorderService>(
            std::make_unique<FakeRecorder>(recState), std::make_unique<FakePermission>(std::make_shared<FakePermissionState>()));
        ProviderContainer container;
        container.overrideWithValue(localStoreProvider, store);
        container.overrideWithValue(apiClientProvider, std::make_shared<ApiClient>(server.baseUrl()));
        container.overrideWithValue(audioRecorderProvider, audioService);
        MireloApp app(container);
        app.resize(760, 760);
        app.show();
        (void)QTest::qWaitForWindowExposed(&app);
        app.router().push(QStringLiteral("/dictation"));
        auto* page = qobject_cast<DictationPage*>(app.router().pushedPages().last());
        MicButton* mic = page->micButton();
        QTest::mousePress(mic, Qt::LeftButton, {}, mic->rect().center());
        // The release is sent only once the state reports recording.
        while (!page->state()->recording)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The probe is ready once the polished view holds text. The timer starts right after it,
        // just before the release.
        PaintProbe probe(page->polishedView(), [page] { return !page->polishedView()->plainText().isEmpty(); });
        QElapsedTimer t;
        t.start();
        QTest::mouseRelease(mic, Qt::LeftButton, {}, mic->rect().center());
        while (!probe.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        release.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("dictation, %2d-s capture (%7d bytes): release to polished text painted %7.1f ms; Base64 floor "
                "%6.1f ms; above the floor %6.1f ms\n",
                seconds, bytes, median(release), median(floor), median(release) - median(floor));
}

} // namespace

int main(int argc, char* argv[]) {
    // Offscreen is set only when no platform was chosen, and before QApplication is built, because
    // the platform is picked at construction.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    applyAppTheme();
    // A non-numeric or zero argument gives at least one run. Without an argument there are 5 runs.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::printf("voice screens benchmark, median of %d runs\n", runs);
    benchHistory(10000, runs);
    // The 100,000-record case uses half the runs, at least one: 5 runs become 2.
    benchHistory(100000, std::max(1, runs / 2));
    benchDictation(5, runs);
    benchDictation(60, runs);
    return 0;
}
