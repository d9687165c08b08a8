/*
 * Tests LocalStore and DesktopPrefs against real SQLite box files, with a fresh store, BoxStore
 * and temporary directory for each test slot through FreshLocalStore. The tests cover use before
 * init, a BoxStore that accepts only one successful init, boxes opened on a background thread,
 * record ids and their JSON form, loading that skips corrupt values, merging remote history, and
 * failures injected through a box's write hook. The same executable also runs as a child writer
 * when started with --child-writer and a directory. That lets one test kill a process partway
 * through its writes and then check that every save it reported is still on disk.
 */
#include "common/coro.h"
#include "store/desktop_prefs.h"
#include "store/box_store.h"
#include "store/local_store.h"
#include "store/store_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

// Builds a record with mode "dictation" and raw text "raw " plus the result text. created must be
// valid ISO 8601, because the parsed optional is dereferenced directly.
HistoryItem item(const QString& id, const QString& created, const QString& text = QStringLiteral("文本")) {
    return HistoryItem{id, QStringLiteral("dictation"), QStringLiteral("raw ") + text, text,
                       *Timestamp::parseIso8601(created)};
}

// Keeps list order, so a comparison against ids() checks both which records were loaded and how
// they were sorted.
QStringList ids(const QList<HistoryItem>& items) {
    QStringList out;
    for (const auto& i : items)
        out << i.id;
    return out;
}

// Lines the child has printed so far (Windows ends them with "\r\n").
QStringList outputLines(QProcess& child) {
    // Splits on any run of CR and LF characters and drops empty pieces, so "a\r\nb\r\n" gives two
    // lines.
    return QString::fromUtf8(child.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("[\r\n]+")),
                                                                  Qt::SkipEmptyParts);
}

// A writer run in a child process: saves records one by one and prints each id once the save has returned.
int childWriter(const QString& dir) {
    // Uses its own BoxStore and LocalStore on the directory the parent passed in, so the parent
    // can reopen the same files after the kill.
    BoxStore boxes(dir);
    LocalStore store(&boxes);
    syncWait(store.init());
    // No exit condition: the loop runs until the parent kills the process.
    for (int i = 0;; ++i) {
        HistoryItem rec = store.createLocalHistory(QStringLiteral("dictation"), QStringLiteral("r"),
                                                   QStringLiteral("写入 %1").arg(i));
        syncWait(store.saveHistoryItem(rec));
        // The id is printed only after syncWait has returned from the save, so every printed id is
        // one the parent may expect to find stored. fflush pushes it through the pipe at once
        // instead of leaving it in stdio's buffer.
        printf("%s\n", qPrintable(rec.id));
        fflush(stdout);
    }
}

} // namespace

// Each test slot gets the fixture's store, boxes and dir opened in init() and closed in cleanup(),
// so no records carry over from one test to the next.
class LocalStoreTest : public QObject, FreshLocalStore {
    Q_OBJECT

private Q_SLOTS:
    void init() { openStore(); }
    void cleanup() { closeStore(); }

    // A LocalStore that was never init'ed rejects both reading and saving with StateError, but
    // creating a record in memory needs no box.
    void beforeInitFailsWithStateError() {
        LocalStore fresh(boxes.get());
        try {
            fresh.loadHistory();
            QFAIL("loadHistory before init must fail");
        } catch (const StateError& e) {
            QCOMPARE(e.message(), QStringLiteral("LocalStore 未 init"));
        }
        QVERIFY_THROWS_EXCEPTION(StateError, syncWait(fresh.saveHistoryItem(item("a", "2025-01-01"))));
        // Records can still be made without a box.
        QVERIFY(fresh.createLocalHistory("dictation", "a", "b").id.startsWith("local-"));
    }

    // The store keeps pointers into its boxes: a second init of the box store is refused and leaves them working.
    void boxStoreInitsOnce() {
        // Neither a different path nor the same path is accepted a second time. The directory
        // stays the first absolute path, saves still land there, and the other directory stays
        // empty.
        const HistoryItem a = item("a", "2025-01-01");
        syncWait(store->saveHistoryItem(a));
        QTemporaryDir other;
        QVERIFY_THROWS_EXCEPTION(StateError, boxes->init(other.path()));
        QVERIFY_THROWS_EXCEPTION(StateError, boxes->init(dir->path()));
        QCOMPARE(boxes->directory(), QFileInfo(dir->path()).absoluteFilePath());
        syncWait(store->saveHistoryItem(item("b", "2025-01-02")));
        QCOMPARE(ids(store->loadHistory()), (QStringList{"b", "a"}));
        QVERIFY(QDir(other.path()).isEmpty());

        // A first init that failed may be tried again.
        BoxStore late;
        // A failed init with an empty path leaves the BoxStore uninitialised, so the next init
        // with a real path succeeds.
        QVERIFY_THROWS_EXCEPTION(StorageError, late.init(QString()));
        late.init(other.path());
        QCOMPARE(late.directory(), QFileInfo(other.path()).absoluteFilePath());
    }

    // Start-up opens the boxes on a thread of their own: the stores then get those boxes, with what they held, and a
    // box that could not be opened fails the store's init (start-up ends there) until it can be opened.
    void boxesOpenedInBackground() {
        QTemporaryDir folder;
        {
            BoxStore first(folder.path());
            LocalStore earlier(&first);
            syncWait(earlier.init());
            syncWait(earlier.saveHistoryItem(item("kept", "2025-01-01")));
        }
        // A folder where the history's file should be: SQLite cannot open it.
        QVERIFY(QDir(folder.path()).rename(QStringLiteral("history_v1.sqlite"), QStringLiteral("moved.sqlite")));
        // A directory under the database file's name makes only the history box fail to open; the
        // dictionary and prefs boxes open normally.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("history_v1.sqlite")));

        BoxStore background(folder.path());
        // After this call, openBox hands back the box opened in the background, and repeated calls
        // return the same object.
        background.openInBackground(LocalStore::boxNames() << DesktopPrefs::boxName());
        Box& prefsBox = background.openBox(DesktopPrefs::boxName());
        QCOMPARE(&background.openBox(DesktopPrefs::boxName()), &prefsBox);
        // Boxes opened in the background get the same WAL journal and synchronous level 1 that
        // commitsDoNotWaitForTheDisk checks on a directly opened box.
        const auto [journal, sync] = background.openBox(QStringLiteral("dictionary_v1")).durability();
        QCOMPARE(journal, std::string("wal"));
        QCOMPARE(sync, 1);
        LocalStore failing(&background);
        QVERIFY_THROWS_EXCEPTION(StorageError, syncWait(failing.init()));

        // Once the file is back, the next init opens it and finds the record.
        QVERIFY(QDir(folder.path()).rmdir(QStringLiteral("history_v1.sqlite")));
        QVERIFY(QDir(folder.path()).rename(QStringLiteral("moved.sqlite"), QStringLiteral("history_v1.sqlite")));
        // A new LocalStore on the same BoxStore retries the box that failed, so the earlier
        // failure was not kept, and the record saved before is still found.
        LocalStore later(&background);
        syncWait(later.init());
        QCOMPARE(ids(later.loadHistory()), QStringList{QStringLiteral("kept")});
        syncWait(later.saveHistoryItem(item("new", "2025-01-02")));
        QCOMPARE(ids(later.loadHistory()), (QStringList{"new", "kept"}));
    }

    // init alone creates the history and dictionary files, and a fresh directory loads as an empty
    // history.
    void initOpensBothBoxFiles() {
        QVERIFY(QFile::exists(dir->filePath("history_v1.sqlite")));
        QVERIFY(QFile::exists(dir->filePath("dictionary_v1.sqlite")));
        QVERIFY(store->loadHistory().isEmpty());
    }

    // Expects "local-" plus a version 4 UUID: 6 + 36 = 42 characters, a version digit of 4, a
    // variant digit among 8, 9, a and b, and a local rather than UTC creation time. 200 draws must
    // give 200 distinct ids.
    void localIdsAreVersion4() {
        static const QRegularExpression re(
            QStringLiteral("^local-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const HistoryItem rec = store->createLocalHistory("translate", "a", "b");
            QVERIFY2(re.match(rec.id).hasMatch(), qPrintable(rec.id));
            QCOMPARE(rec.id.size(), 42);
            QVERIFY(!rec.createdAt.isUtc());
            seen.insert(rec.id);
        }
        QCOMPARE(seen.size(), 200);
    }

    // The JSON is compared byte for byte. Keys come in the order id, mode, raw_text, result_text,
    // created_at. Quote, backslash and newline are escaped, while é and the emoji are written as
    // they are. The time carries milliseconds and Z. Parsing the JSON back must give an equal
    // record.
    void jsonFormIsExact() {
        HistoryItem rec{QStringLiteral("local-1"), QStringLiteral("speak_edit"), QStringLiteral("说\"引号\"\\\n"),
                        QStringLiteral("é😀"), *Timestamp::parseIso8601(QStringLiteral("2025-03-07T06:05:09.000Z"))};
        QCOMPARE(QString::fromStdString(rec.toJsonText()),
                 QStringLiteral("{\"id\":\"local-1\",\"mode\":\"speak_edit\",\"raw_text\":\"说\\\"引号\\\"\\\\\\n\","
                                "\"result_text\":\"é😀\",\"created_at\":\"2025-03-07T06:05:09.000Z\"}"));
        QCOMPARE(HistoryItem::fromJson(rec.toJson()), rec);
    }

    // A null id becomes an empty string, a missing mode becomes "dictation", a missing time
    // becomes the local time of parsing, and unknown keys are ignored. A present key of the wrong
    // JSON type throws TypeError.
    void fromJsonDefaultsAndTypeErrors() {
        const Timestamp before = Timestamp::nowLocal();
        const HistoryItem empty = HistoryItem::fromJson(Json::parse("{\"id\":null,\"extra\":5}"));
        QCOMPARE(empty.id, QString());
        QCOMPARE(empty.mode, QStringLiteral("dictation"));
        // createdAt is not earlier than the time taken just before parsing, so it was filled in
        // when the record was parsed.
        QVERIFY(!(empty.createdAt < before));
        QVERIFY(!empty.createdAt.isUtc());
        for (const char* bad : {R"({"id":1})", R"({"mode":[]})", R"({"raw_text":{}})", R"({"result_text":true})",
                                R"({"created_at":20250101})"})
            QVERIFY_THROWS_EXCEPTION(TypeError, HistoryItem::fromJson(Json::parse(bad)));
    }

    // An array, unparsable text and an id of the wrong type are skipped. "{}" still loads. Sorting
    // mixes UTC and local timestamps and keeps microseconds.
    void loadSkipsCorruptValuesAndSortsNewestFirst() {
        Box& box = store->_h();
        box.put("list", "[1,2]");
        box.put("junk", "not json {");
        box.put("badtype", R"({"id":7})");
        box.put("empty", "{}");
        syncWait(store->saveHistoryItem(item("old", "2020-01-01T00:00:00Z")));
        syncWait(store->saveHistoryItem(item("mid", "2021-01-01T08:00:00")));
        syncWait(store->saveHistoryItem(item("new", "2022-01-01T00:00:00.000001Z")));
        const auto loaded = store->loadHistory();
        // "{}" loads with the current time, so it sorts first.
        QCOMPARE(ids(loaded), (QStringList{"", "new", "mid", "old"}));
        // The microsecond part survives both storage and formatting.
        QCOMPARE(loaded[1].createdAt.toIso8601(), QStringLiteral("2022-01-01T00:00:00.000001Z"));
    }

    // A second save with the same id replaces the first, deleting an id that is not stored does
    // not throw, and deleting the last record leaves an empty history.
    void saveTwiceKeepsLaterAndDeleteMissingIsFine() {
        syncWait(store->saveHistoryItem(item("x", "2020-01-01", "first")));
        syncWait(store->saveHistoryItem(item("x", "2020-01-01", "second")));
        const auto loaded = store->loadHistory();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded[0].resultText, QStringLiteral("second"));
        syncWait(store->deleteHistoryItem("absent"));
        syncWait(store->deleteHistoryItem("x"));
        QVERIFY(store->loadHistory().isEmpty());
    }

    // Remote records replace local ones with the same id, so local-b gets "theirs b". srv-gone,
    // which is missing from the remote list, is removed, local-a is kept, and the junk value is
    // dropped.
    void merge() {
        syncWait(store->saveHistoryItem(item("local-a", "2024-01-01T00:00:00Z", "mine a")));
        syncWait(store->saveHistoryItem(item("local-b", "2024-01-02T00:00:00Z", "mine b")));
        syncWait(store->saveHistoryItem(item("srv-gone", "2024-01-03T00:00:00Z")));
        store->_h().put("junk", "not json");

        QList<HistoryItem> remote{item("srv-1", "2024-02-01T00:00:00Z"), item("local-b", "2024-02-02T00:00:00Z", "theirs b"),
                                  item("", "2024-02-03T00:00:00Z", "first empty"),
                                  item("", "2024-02-04T00:00:00Z", "second empty")};
        syncWait(store->mergeHistoryFromRemote(remote));
        const auto loaded = store->loadHistory();
        // Newest first: the empty id from 02-04, then local-b from 02-02, srv-1 from 02-01 and
        // local-a from 01-01. The two records with an empty id end up as one.
        QCOMPARE(ids(loaded), (QStringList{"", "local-b", "srv-1", "local-a"}));
        QCOMPARE(loaded[0].resultText, QStringLiteral("second empty"));
        QCOMPARE(loaded[1].resultText, QStringLiteral("theirs b"));
        QVERIFY(!store->_h().contains("junk"));

        // An empty remote list keeps exactly the local records.
        syncWait(store->mergeHistoryFromRemote({}));
        // Both srv-1 and the empty-id record go. local-b stays with the text it took from the
        // remote list.
        QCOMPARE(ids(store->loadHistory()), (QStringList{"local-b", "local-a"}));
    }

    // The hook runs on each write to the history box and throws on the third, so the merge fails
    // partway through.
    void failedMergeLosesNothing() {
        syncWait(store->saveHistoryItem(item("local-a", "2024-01-01T00:00:00Z")));
        syncWait(store->saveHistoryItem(item("srv-1", "2024-01-02T00:00:00Z")));
        int writes = 0;
        store->_h().setWriteFaultHook([&] {
            if (++writes == 3)
                throw StorageError(QStringLiteral("disk full"));
        });
        QList<HistoryItem> remote{item("srv-2", "2024-02-01T00:00:00Z"), item("srv-3", "2024-02-02T00:00:00Z")};
        QVERIFY_THROWS_EXCEPTION(StorageError, syncWait(store->mergeHistoryFromRemote(remote)));
        // An empty function removes the hook, so later writes go through.
        store->_h().setWriteFaultHook({});
        // None of the merge's writes before the failure are kept.
        QCOMPARE(ids(store->loadHistory()), (QStringList{"srv-1", "local-a"}));
        // The box is usable afterwards.
        syncWait(store->mergeHistoryFromRemote(remote));
        // The retried merge drops srv-1, which the remote list lacks, and adds srv-2 and srv-3
        // next to local-a.
        QCOMPARE(ids(store->loadHistory()), (QStringList{"srv-3", "srv-2", "local-a"}));
    }

    // A save runs on the UI thread: it must not wait for the disk at every commit (synchronous=NORMAL in WAL
    // syncs at checkpoints). The test above shows that a killed process still loses nothing committed.
    void commitsDoNotWaitForTheDisk() {
        const auto [journal, sync] = boxes->openBox(QStringLiteral("history_v1")).durability();
        QCOMPARE(QString::fromStdString(journal), QStringLiteral("wal"));
        QCOMPARE(sync, 1); // NORMAL, not FULL (2)
    }

    // Starts this executable as a child writer, waits up to 20 seconds for at least 30 reported
    // ids, kills the child hard, and then checks that each whole reported id is stored.
    void writesSurviveAKilledProcess() {
        QTemporaryDir killDir;
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--child-writer"), killDir.path()});
        child.start();
        QVERIFY(child.waitForStarted());
        QStringList returned;
        // The comma expression appends any new output on every poll before checking the count,
        // because QTRY_VERIFY_WITH_TIMEOUT evaluates the whole expression again each time.
        QTRY_VERIFY_WITH_TIMEOUT((returned += outputLines(child),
                                  returned.size() >= 30),
                                 20000);
#ifdef _WIN32
        child.kill(); // TerminateProcess: no chance to finish anything either
#else
        ::kill(pid_t(child.processId()), SIGKILL);
#endif
        child.waitForFinished();
        // Collects whatever the child printed between the last poll and its death.
        returned += outputLines(child);
        // The last line may have been cut by the kill; only whole ids count.
        if (!returned.isEmpty() && returned.last().size() != 42)
            returned.removeLast();

        // A new BoxStore and LocalStore in this process read the files the killed child left
        // behind.
        BoxStore reopened(killDir.path());
        LocalStore again(&reopened);
        syncWait(again.init());
        const QStringList stored = ids(again.loadHistory());
        for (const QString& id : returned)
            QVERIFY2(stored.contains(id), qPrintable(id));
    }

    // Before init, DesktopPrefs reports onboarding as done, _b() throws StateError and
    // setOnboardingDone does nothing. After init the flag starts unset.
    void desktopPrefs() {
        DesktopPrefs prefs(boxes.get());
        QVERIFY(prefs.onboardingDone()); // no box: never shown automatically
        QVERIFY_THROWS_EXCEPTION(StateError, prefs._b());
        syncWait(prefs.setOnboardingDone()); // no box: nothing happens
        syncWait(prefs.init());
        QVERIFY(!prefs.onboardingDone());
        prefs._b().put("onboarding_done", "true");
        // A stored "true" does not count as done. Only the "1" that setOnboardingDone writes is
        // accepted, as the next checks show.
        QVERIFY(!prefs.onboardingDone());
        syncWait(prefs.setOnboardingDone());
        QVERIFY(prefs.onboardingDone());
        QCOMPARE(*prefs._b().get("onboarding_done"), std::string("1"));
        QVERIFY(QFile::exists(dir->filePath("desktop_prefs_v1.sqlite")));
    }
};

int main(int argc, char* argv[]) {
    // Exactly two arguments, --child-writer and a directory, make the binary write records forever
    // instead of running the tests. writesSurviveAKilledProcess starts its child this way.
    if (argc == 3 && qstrcmp(argv[1], "--child-writer") == 0) {
        QCoreApplication app(argc, argv);
        return childWriter(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    LocalStoreTest t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_local_store.moc"
