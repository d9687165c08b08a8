// The settings in "desktop_prefs_v1" over a real SQLite box: each saved and read back by a fresh instance, an old
// file (the guide flag only) read as defaults, damaged values read as defaults and logged; retention deletes only
// older records; the autostart entry written and removed.
#include "common/coro.h"
#include "common/log.h"
#include "store/desktop_prefs.h"
#include "shell/settings_applier.h"
#include "store/box_store.h"
#include "store/local_store.h"
#include "audio/fake_audio_plugins.h"
#include "providers/providers.h"
#include "audio/audio_recorder_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Every message text the handler receives is appended here; init() clears it before each test, so
// a test sees only the lines logged after it installs the handler.
QStringList g_log;
// The message type and context are ignored. Only the text is compared, and only while this handler
// is installed around the creation of a prefs object.
void collect(QtMsgType, const QMessageLogContext&, const QString& msg) {
    g_log << msg;
}
} // namespace

// QTest calls init() before every private slot, so each test works on its own empty temporary
// folder with a new BoxStore on it.
class DesktopPrefsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<BoxStore> boxes;

    // Each call builds a new DesktopPrefs on the same boxes and waits for its init. A second call
    // therefore reads what an earlier instance stored, which is how the tests check that values
    // persist.
    std::unique_ptr<DesktopPrefs> fresh() {
        auto p = std::make_unique<DesktopPrefs>(boxes.get());
        syncWait(p->init());
        return p;
    }

private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        boxes = std::make_unique<BoxStore>(dir->path());
        g_log.clear();
    }

    void oldFileLoadsWithDefaults() {
        // Only the onboarding key is written, before any prefs object exists, so the instance
        // created next meets a box holding that single key and must fill every other setting with
        // its default.
        boxes->openBox(QStringLiteral("desktop_prefs_v1")).put("onboarding_done", "1");
        qInstallMessageHandler(collect);
        const auto p = fresh();
        QVERIFY(p->onboardingDone());
        QCOMPARE(p->micDevice(), QString());
        QCOMPARE(p->hotkey(), HotkeyChoice::rightAlt);
        QCOMPARE(p->trigger(), TriggerMode::toggle);
        QVERIFY(!p->sound());
        QVERIFY(!p->autostart());
        QCOMPARE(p->historyRetentionDays(), 0);
        QCOMPARE(p->autoStopSeconds(), 0); // auto-stop is off unless chosen
        QCOMPARE(p->serviceUrl(), QString());
        qInstallMessageHandler(nullptr);
        QCOMPARE(g_log, QStringList{}); // defaults from missing keys are not problems
    }

    // The inner block destroys the writing instance before the second one is made. Every value
    // below must therefore come back from the box, not from memory.
    void savedAndReloaded() {
        {
            const auto p = fresh();
            p->setMicDevice(QStringLiteral("alsa_input.usb-mic"));
            p->setHotkey(HotkeyChoice::chord, QStringLiteral("Ctrl+Shift+K"));
            p->setTrigger(TriggerMode::hold);
            p->setSound(true);
            p->setAutostart(true);
            p->setHistoryRetentionDays(30);
            p->setAutoStopSeconds(5);
            // The leading space, trailing space and trailing slash are deliberate. The read-back
            // check below expects them trimmed, giving the same address without surrounding spaces
            // and without the final slash.
            p->setServiceUrl(QStringLiteral(" https://asr.example.com/api/ "));
        }
        const auto p = fresh();
        QCOMPARE(p->micDevice(), QStringLiteral("alsa_input.usb-mic"));
        QCOMPARE(p->hotkey(), HotkeyChoice::chord);
        QCOMPARE(p->hotkeyChord(), QStringLiteral("Ctrl+Shift+K"));
        QCOMPARE(p->trigger(), TriggerMode::hold);
        QVERIFY(p->sound());
        QVERIFY(p->autostart());
        QCOMPARE(p->historyRetentionDays(), 30);
        QCOMPARE(p->autoStopSeconds(), 5);
        QCOMPARE(p->serviceUrl(), QStringLiteral("https://asr.example.com/api"));
        // Onboarding was never set in this test, so it stays at its false default even after all
        // the other values are saved.
        QVERIFY(p->onboardingDone() == false);
    }

    // Each row stores one bad value under one key. Values the setters accept elsewhere (30
    // retention days, 5 auto-stop seconds, a chord with a modifier) are not used here; 14 and 4
    // are refused by the setters below as well.
    void badValuesFallBack_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("hotkey") << QByteArray("hotkey") << QByteArray("F13-please");
        QTest::newRow("chord without modifier") << QByteArray("hotkey") << QByteArray("chord:K");
        QTest::newRow("trigger") << QByteArray("trigger") << QByteArray("sometimes");
        QTest::newRow("sound") << QByteArray("sound") << QByteArray("yes");
        QTest::newRow("autostart") << QByteArray("autostart") << QByteArray("\xFF");
        QTest::newRow("retention") << QByteArray("history_retention_days") << QByteArray("14");
        QTest::newRow("service url") << QByteArray("service_url") << QByteArray("ftp://x");
        QTest::newRow("auto-stop not offered") << QByteArray("auto_stop_seconds") << QByteArray("4");
        QTest::newRow("auto-stop not a number") << QByteArray("auto_stop_seconds") << QByteArray("3s");
    }
    // All the other keys are absent, so every getter must return its default whichever key was
    // damaged. The log check then ties the warning to the damaged key.
    void badValuesFallBack() {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        boxes->openBox(QStringLiteral("desktop_prefs_v1")).put(key.toStdString(), value.toStdString());
        qInstallMessageHandler(collect);
        const auto p = fresh();
        QCOMPARE(p->hotkey(), HotkeyChoice::rightAlt);
        QCOMPARE(p->trigger(), TriggerMode::toggle);
        QVERIFY(!p->sound());
        QVERIFY(!p->autostart());
        QCOMPARE(p->historyRetentionDays(), 0);
        QCOMPARE(p->autoStopSeconds(), 0);
        QCOMPARE(p->serviceUrl(), QString());
        qInstallMessageHandler(nullptr);
        // The first captured line must begin with the fixed prefix followed by the raw key name. A
        // warning that does not name the offending key fails, and the failure message prints
        // everything logged.
        QVERIFY2(g_log.size() >= 1 && g_log.first().startsWith(QStringLiteral("DesktopPrefs: unreadable value for ") +
                                                                QString::fromLatin1(key)),
                 qPrintable(g_log.join(u'\n')));
    }

    // Each setter refuses values outside the accepted set by throwing StateError. The comparisons
    // that follow show that a refused call leaves the previous value in place.
    void badSettingsAreRefused() {
        const auto p = fresh();
        QVERIFY_THROWS_EXCEPTION(StateError, p->setHistoryRetentionDays(14));
        QVERIFY_THROWS_EXCEPTION(StateError, p->setAutoStopSeconds(4));
        QVERIFY_THROWS_EXCEPTION(StateError, p->setServiceUrl(QStringLiteral("asr.example.com")));
        QVERIFY_THROWS_EXCEPTION(StateError, p->setHotkey(HotkeyChoice::chord, QStringLiteral("K")));
        QCOMPARE(p->historyRetentionDays(), 0);
        QCOMPARE(p->serviceUrl(), QString());
        // This instance is constructed but its init() is never awaited, and a setter on it must
        // throw StateError as well.
        DesktopPrefs closed(boxes.get());
        QVERIFY_THROWS_EXCEPTION(StateError, closed.setSound(true));
    }

    // Chords that cannot be the dictation key, each with its reason: nothing is stored for them.
    void chordsRefusedWithAReason_data() {
        // Each row carries a chord and either the start of the expected problem text or an empty
        // string for a chord that must be accepted.
        QTest::addColumn<QString>("chord");
        QTest::addColumn<QString>("reason"); // the start of the message; empty: taken
        // These two texts are shared by several rows and are matched as substrings, so only the
        // start of each message is fixed.
        const QString shiftOnly = QStringLiteral("只带 Shift");
        const QString editing = QStringLiteral("是复制、粘贴、剪切、撤销或全选的按键");
        QTest::newRow("no modifier") << "K"
                                     << "快捷键需要一个按键加至少一个修饰键";
        QTest::newRow("Shift+K") << "Shift+K" << shiftOnly;
        QTest::newRow("Shift+1") << "Shift+1" << shiftOnly;
        QTest::newRow("Shift+F5") << "Shift+F5" << shiftOnly;
        // Shift+Ins is also an editing key, but its row expects the Shift-only reason, so that
        // reason must be reported for it instead of the editing one.
        for (const char* k : {"Ctrl+C", "Ctrl+V", "Ctrl+X", "Ctrl+Z", "Ctrl+A", "Meta+V", "Meta+C", "Ctrl+Shift+V",
                              "Ctrl+Shift+C", "Ctrl+Ins", "Shift+Ins"})
            QTest::newRow(k) << QString::fromLatin1(k) << (QByteArray(k) == "Shift+Ins" ? shiftOnly : editing);
        // These are accepted, although Ctrl+Z, Meta+V and Ctrl+Shift+V are refused. The check
        // therefore depends on the exact key and modifier set, not on the letter alone.
        for (const char* k : {"Ctrl+Shift+K", "Ctrl+Alt+V", "Alt+Shift+K", "Ctrl+Shift+Z", "Meta+Shift+V", "Ctrl+F5"})
            QTest::newRow(k) << QString::fromLatin1(k) << QString();
    }
    void chordsRefusedWithAReason() {
        QFETCH(QString, chord);
        QFETCH(QString, reason);
        const auto p = fresh();
        // The free function returns an empty string for an acceptable chord and the refusal text
        // otherwise, independently of any prefs instance.
        const QString problem = hotkeyChordProblem(chord);
        if (reason.isEmpty()) {
            QCOMPARE(problem, QString());
            p->setHotkey(HotkeyChoice::chord, chord);
            // An accepted chord must survive a round trip through the box into a new instance
            // exactly as typed.
            QCOMPARE(fresh()->hotkeyChord(), chord);
            return;
        }
        QVERIFY2(problem.contains(reason), qPrintable(problem));
        // Every refusal except the missing-modifier one must quote the chord itself between corner
        // brackets.
        if (!reason.startsWith(QStringLiteral("快捷键需要")))
            QVERIFY2(problem.contains(u'「' + chord + u'」'), qPrintable(problem));
        try {
            p->setHotkey(HotkeyChoice::chord, chord);
            QFAIL("stored");
        } catch (const StateError& e) {
            // The setter's exception carries exactly the text that hotkeyChordProblem returned, so
            // the UI can show either one.
            QCOMPARE(e.message(), problem);
        }
        // After the refusal, a new instance still reads the default key, which proves nothing was
        // written.
        QCOMPARE(fresh()->hotkey(), HotkeyChoice::rightAlt);
    }

    void retentionDeletesOnlyOlderRecords() {
        LocalStore store(boxes.get());
        syncWait(store.init());
        // This is one day in microseconds, 86,400,000,000. The qint64 cast on the first factor
        // keeps the product from overflowing a 32-bit int.
        const qint64 day = qint64(24) * 3600 * 1000000;
        const qint64 now = Timestamp::nowLocal().epochMicros();
        // Each record is stored with a timestamp of now minus its age. The utc flag selects how
        // the Timestamp is marked, so retention has to judge both local and UTC-marked times.
        const struct {
            const char* id;
            qint64 age;
            bool utc;
        } records[] = {{"local-8d", 8 * day, false}, {"svc-8d-utc", 8 * day, true}, {"local-6d", 6 * day, false},
                       {"svc-1h", day / 24, true}};
        for (const auto& r : records)
            syncWait(store.saveHistoryItem({QString::fromLatin1(r.id), QStringLiteral("dictation"), QStringLiteral("r"),
                                            QStringLiteral("t"), Timestamp::fromEpochMicros(now - r.age, r.utc)}));
        store._h().put("broken", "not json");
        // Zero days is the stored default (see the defaults test) and deletes nothing.
        QCOMPARE(desktop_settings::applyRetention(store, 0), 0);
        // With 7 days, only the two 8-day-old records go, one local and one UTC-marked, so the
        // function returns 2. The 6-day and 1-hour records stay.
        QCOMPARE(desktop_settings::applyRetention(store, 7), 2);
        QStringList ids;
        for (const auto& i : store.loadHistory())
            ids << i.id;
        // The remaining records come back newest first: the one-hour-old record, then the
        // six-day-old one.
        QCOMPARE(ids, (QStringList{QStringLiteral("svc-1h"), QStringLiteral("local-6d")}));
        QVERIFY(store._h().contains("broken")); // unknown age: kept
    }

    // The microphone and retention settings applied as they are stored: the next recording uses the chosen device,
    // and choosing a retention deletes the older records at once.
    void appliedAtOnce() {
        const auto prefs = fresh();
        // The store is held by a shared_ptr because the provider container is given a shared
        // pointer to it.
        auto store = std::make_shared<LocalStore>(boxes.get());
        syncWait(store->init());
        const qint64 day = qint64(24) * 3600 * 1000000;
        syncWait(store->saveHistoryItem({QStringLiteral("local-old"), QStringLiteral("dictation"), QStringLiteral("r"),
                                         QStringLiteral("t"),
                                         Timestamp::fromEpochMicros(Timestamp::nowLocal().epochMicros() - 40 * day, false)}));
        auto mic = std::make_shared<FakeRecorderState>();
        auto recorder = std::make_shared<AudioRecorderService>(std::make_unique<FakeRecorder>(mic),
                                                               std::make_unique<FakePermission>(std::make_shared<FakePermissionState>()));
        // The container's overrides make the applier and anything it resolves use this test's
        // store and fake recorder.
        ProviderContainer container;
        container.overrideWithValue(localStoreProvider, store);
        container.overrideWithValue(audioRecorderProvider, recorder);
        // The applier is bound to these prefs, and the checks below rely on setters reaching it
        // without any extra call.
        DesktopSettingsApplier applier(container, *prefs);

        // Before any microphone is chosen, the recorder is started with an empty device name.
        syncWait(recorder->start());
        QCOMPARE(mic->config.device, QString()); // 系统默认
        syncWait(recorder->cancel());
        // The change must reach the recorder's next start without recreating the recorder or the
        // applier.
        prefs->setMicDevice(QStringLiteral("alsa_input.usb-mic"));
        syncWait(recorder->start());
        QCOMPARE(mic->config.device, QStringLiteral("alsa_input.usb-mic"));
        syncWait(recorder->cancel());

        QCOMPARE(store->loadHistory().size(), 1);
        // A 90-day limit keeps the 40-day-old record, while the 30-day limit below deletes it as
        // soon as it is set.
        prefs->setHistoryRetentionDays(90);
        QCOMPARE(store->loadHistory().size(), 1);
        prefs->setHistoryRetentionDays(30);
        QCOMPARE(store->loadHistory().size(), 0);
    }

    void autostartEntryWrittenAndRemoved() {
#ifdef Q_OS_WIN
        // The per-user Run key, under the same value name as the installer's start-at-login choice.
        const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
        // The reported location is the Run key path followed by the value name the entry is
        // written under.
        QCOMPARE(desktop_settings::autostartLocation(), runKey + QStringLiteral("\\Mirelo"));
        desktop_settings::applyAutostart(true);
        QVERIFY(desktop_settings::autostartInstalled());
        const QString command = QSettings(runKey, QSettings::NativeFormat).value(QStringLiteral("Mirelo")).toString();
        // The stored command is the executable's native path in double quotes, followed by a space
        // and --hidden.
        QCOMPARE(command, u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) +
                              QStringLiteral("\" --hidden"));
        desktop_settings::applyAutostart(false);
        QVERIFY(!desktop_settings::autostartInstalled());
        QVERIFY(!QSettings(runKey, QSettings::NativeFormat).contains(QStringLiteral("Mirelo")));
        desktop_settings::applyAutostart(false); // nothing to remove is fine
#else
        // Pointing XDG_CONFIG_HOME into the test folder keeps the user's real autostart folder
        // untouched. The location below is derived from this variable.
        qputenv("XDG_CONFIG_HOME", dir->filePath(QStringLiteral("config")).toUtf8());
        const QString path = desktop_settings::autostartLocation();
        // The entry lives in the autostart folder under the configuration directory, with a
        // .desktop name.
        QCOMPARE(path, dir->filePath(QStringLiteral("config/autostart/mirelo.desktop")));
        desktop_settings::applyAutostart(true);
        QVERIFY(desktop_settings::autostartInstalled());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString entry = QString::fromUtf8(f.readAll());
        // The group header, type and name must be the first three lines, in this order.
        QVERIFY(entry.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\nName=芦汐输入法\n")));
        // The Exec line quotes the program path and passes --hidden.
        QVERIFY2(entry.contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath() +
                                QStringLiteral("\" --hidden\n")),
                 qPrintable(entry));
        desktop_settings::applyAutostart(false);
        QVERIFY(!QFile::exists(path));
        desktop_settings::applyAutostart(false); // nothing to remove is fine
        qunsetenv("XDG_CONFIG_HOME");
#endif
    }

    // The start/stop tones: the shared temporary folder is everybody's, so a link planted there under a name we
    // would use must not redirect our write; each tone gets a fresh name only we may read, gone with its object.
    void tonesArePrivateFiles() {
        // This is the shared system temporary folder, where the tone files are expected to be
        // created directly.
        const QString tmp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        // The link target sits in the test's private folder and holds the text keep, so any write
        // through a planted link would show up as changed content.
        const QString victim = dir->filePath(QStringLiteral("victim"));
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("keep");
        v.close();
        QStringList planted;
        for (const char* name : {"start", "stop"}) {
            // The planted names are the predictable ones built from the tone name and this process
            // id.
            planted << QDir(tmp).filePath(QStringLiteral("mirelo-%1-%2.wav").arg(QLatin1String(name)).arg(
                           QCoreApplication::applicationPid()));
            QFile::remove(planted.last());
            // Each predictable name becomes a symbolic link to the target file.
            QVERIFY(QFile::link(victim, planted.last()));
        }
        // Both tones are written while the links exist. The second argument is the length in
        // milliseconds, as the size check below uses it.
        auto start = desktop_settings::writeTone(880, 110);
        auto stop = desktop_settings::writeTone(587, 140);
        // The links are removed before any check can end the test early, so no planted link is
        // left in the shared folder.
        for (const QString& link : planted)
            QFile::remove(link);
        QVERIFY(start && stop);
        QVERIFY(v.open(QIODevice::ReadOnly));
        // The target still reads keep, so neither tone was written through a link.
        QCOMPARE(v.readAll(), QByteArray("keep"));
        // The two tones must get different files.
        QVERIFY(start->fileName() != stop->fileName());
        for (QTemporaryFile* f : {start.get(), stop.get()}) {
            QVERIFY2(!planted.contains(f->fileName()), qPrintable(f->fileName()));
            const QFileInfo info(f->fileName());
            QVERIFY(!info.isSymLink());
            // The file is directly in the temporary folder, not in a subfolder of it.
            QCOMPARE(info.absolutePath(), QDir(tmp).absolutePath());
#ifndef Q_OS_WIN
            // Windows: the per-user temporary folder keeps others out; the mode bits Qt reports there mean nothing.
            QCOMPARE(int(info.permissions() & 0x7077), int(QFile::ReadOwner | QFile::WriteOwner)); // none for others
#endif
            // QTemporaryFile reopens its own file here, so reading works while the object still
            // owns it.
            QVERIFY(f->open());
            const QByteArray head = f->read(44);
            // The header is a RIFF file with WAVE at offset 8, followed by the fmt chunk tag.
            QVERIFY(head.startsWith("RIFF") && head.mid(8, 8) == "WAVEfmt ");
            f->close();
        }
        // The expected size is a 44-byte header plus 110 ms at 22050 samples per second with two
        // bytes each: 22050 × 110 / 1000 = 2425 samples, 4850 bytes, 4894 in all.
        QCOMPARE(QFileInfo(start->fileName()).size(), 44 + 22050 * 110 / 1000 * 2);
        const QString gone = start->fileName();
        // Destroying the QTemporaryFile removes its file, so the tone disappears with its object.
        start.reset();
        QVERIFY(!QFile::exists(gone));
    }

#ifndef Q_OS_WIN
    // The entry is read by GIO (GNOME, Xfce, and the `gio launch` of our tests): the program it starts, with the
    // characters that the quoting, the field codes and the string escapes of the format reserve in its path.
    void autostartEntryStartsThatProgram_data() {
        // Each row names a folder holding the program. The names include spaces, percent signs,
        // field codes, a dollar sign, backslashes, quotes, a backtick and non-ASCII text.
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << QStringLiteral("bin");
        QTest::newRow("space") << QStringLiteral("my programs");
        QTest::newRow("percent") << QStringLiteral("100%");
        QTest::newRow("field code") << QStringLiteral("a %f %u %1 b");
        QTest::newRow("dollar") << QStringLiteral("a$HOME");
        QTest::newRow("backslash") << QStringLiteral("a\\b\\n");
        QTest::newRow("quote and backtick") << QStringLiteral("a\"b`c'd");
        QTest::newRow("chinese") << QStringLiteral("语音 输入%");
    }
    void autostartEntryStartsThatProgram() {
        QFETCH(QString, folder);
        // The test fails instead of skipping when gio is missing, so the check cannot silently not
        // run.
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        if (gio.isEmpty())
            QFAIL("gio (libglib2.0-bin) is not installed");
        QVERIFY(QDir(dir->path()).mkpath(folder));
        const QString program = dir->filePath(folder + QStringLiteral("/mirelo"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script writes its own path and each argument on a separate line into a .part file,
        // then renames it. The output file therefore appears only once it is complete.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$MIRELO_TEST_OUT.part\" && "
                     "mv \"$MIRELO_TEST_OUT.part\" \"$MIRELO_TEST_OUT\"\n");
        script.close();
        // Only the owner may execute the script, which is enough for gio launched by this same
        // user.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString entryPath = dir->filePath(QStringLiteral("mirelo.desktop"));
        QFile entry(entryPath);
        QVERIFY(entry.open(QIODevice::WriteOnly));
        // The entry text is built for an arbitrary program path, so the quoting of that path is
        // what this test exercises.
        entry.write(desktop_settings::autostartEntry(program).toUtf8());
        entry.close();

        const QString out = dir->filePath(QStringLiteral("started"));
        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_TEST_OUT"), out);
        launch.setProcessEnvironment(env);
        launch.start(gio, {QStringLiteral("launch"), entryPath});
        QVERIFY(launch.waitForFinished(10000));
        QVERIFY2(launch.exitCode() == 0, launch.readAllStandardError().constData());
        // The started program may still be running after gio has exited, so the output file is
        // polled for instead of checked once.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        QFile started(out);
        QVERIFY(started.open(QIODevice::ReadOnly));
        // The output must be exactly the program path as the first line and a single --hidden
        // argument. Any quoting or escaping error in the Exec line changes the path or splits it
        // into several arguments.
        QCOMPARE(QString::fromUtf8(started.readAll()), program + QStringLiteral("\n--hidden\n"));
    }
#endif
};

// The test runs without a GUI but still has a QCoreApplication, which the autostart tests need for
// applicationFilePath and applicationPid.
QTEST_GUILESS_MAIN(DesktopPrefsTest)
#include "test_desktop_prefs.moc"
