// AudioRecorderService rules (permission, durations, failures, cancel) against a fake recorder plugin that
// writes real files, plus the temporary file operations.

#include "audio/fake_audio_plugins.h"
#include "audio/owner_only.h"
#include "common/coro.h"
#include "common/errors.h"
#include "providers/providers.h"
#include "audio/audio_file_io.h"
#include "audio/audio_recorder_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The fake recorder and the fake permission hold their state through shared_ptr. The test can
// therefore set their behaviour and read their call log after the service has taken the plugins.
// The service's clock lambda reads nowUs through this, so adding to r.nowUs moves the time the
// service sees.
struct Rig {
    std::shared_ptr<FakeRecorderState> rec = std::make_shared<FakeRecorderState>();
    std::shared_ptr<FakePermissionState> perm = std::make_shared<FakePermissionState>();
    qint64 nowUs = 1'000'000'000;
    std::unique_ptr<AudioRecorderService> service;

    Rig() {
        service = std::make_unique<AudioRecorderService>(
            std::make_unique<FakeRecorder>(rec), std::make_unique<FakePermission>(perm), [this] { return nowUs; });
    }
};

// Runs the task and returns the message of the AppError it fails with ("" when it succeeds).
template <typename T> QString failureOf(QCoro::Task<T>&& task) {
    try {
        syncWait(std::move(task));
    } catch (const AppError& e) {
        return e.message();
    }
    return {};
}

// The expected texts of the service's failures, shared by several cases.
const QString kNoFile = QStringLiteral("录音失败：未得到音频文件。请重试。");
const QString kMissing = QStringLiteral("录音文件不存在，请重试。");
const QString kEmpty = QStringLiteral("录音为空，请按住说话至少 1 秒。");
const QString kAsk = QStringLiteral("需要麦克风权限才能口述。请允许后重试。");
const QString kPermanent = QStringLiteral("麦克风权限被永久拒绝，请到系统设置中开启后重试。");

} // namespace

// QTest::addColumn<PermissionStatus> needs the enum registered as a metatype.
Q_DECLARE_METATYPE(PermissionStatus)

class TestAudioService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void permission_data();
    void permission();
    void duration_data();
    void duration();
    void stopFailures_data();
    void stopFailures();
    void recorderPathFallsBackToRemembered_data();
    void recorderPathFallsBackToRemembered();
    void mimeType_data();
    void mimeType();
    void cancelDeletesFileAndReturnsToIdle();
    void cancelNeverFails();
    void leaseEndsWhileStarting_data();
    void leaseEndsWhileStarting();
    void leaseKeepsTheMicrophoneToItsHolder();
    void leaseClaimedWhilePreviousStops();
    void failedStartLeavesServiceIdle();
    void disposeCancelsThenReleases();
    void providerDisposesService();
    void tempPath();
    void tempFileIsExclusive_data();
    void tempFileIsExclusive();
    void tempFileFailsClearly();
    void fileOperations();
    void desktopPermission();
};

// requests is how often the fake's request() must be called. It is 0 when current is granted or
// limited, and then afterRequest is never used. permanent says whether the thrown
// AudioPermissionException must report permanent().
void TestAudioService::permission_data() {
    QTest::addColumn<PermissionStatus>("current");
    QTest::addColumn<PermissionStatus>("afterRequest");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("permanent");
    using P = PermissionStatus;
    QTest::newRow("granted") << P::granted << P::denied << 0 << QString() << false;
    QTest::newRow("limited counts as granted") << P::limited << P::denied << 0 << QString() << false;
    QTest::newRow("denied, then allowed") << P::denied << P::granted << 1 << QString() << false;
    QTest::newRow("denied") << P::denied << P::denied << 1 << kAsk << false;
    QTest::newRow("restricted") << P::restricted << P::restricted << 1 << kAsk << false;
    QTest::newRow("provisional") << P::provisional << P::provisional << 1 << kAsk << false;
    QTest::newRow("permanently denied") << P::denied << P::permanentlyDenied << 1 << kPermanent << true;
}

// start() either succeeds or throws AudioPermissionException, which gives the message and the
// permanent flag. A row with an empty error expects the recording to have started, and its file is
// removed at the end.
void TestAudioService::permission() {
    QFETCH(PermissionStatus, current);
    QFETCH(PermissionStatus, afterRequest);
    QFETCH(int, requests);
    QFETCH(QString, error);
    QFETCH(bool, permanent);
    Rig r;
    r.perm->current = current;
    r.perm->afterRequest = afterRequest;
    bool gotPermanent = false;
    QString message;
    try {
        syncWait(r.service->start());
    } catch (const AudioPermissionException& e) {
        message = e.message();
        gotPermanent = e.permanent();
    }
    QCOMPARE(message, error);
    QCOMPARE(gotPermanent, permanent);
    QCOMPARE(r.perm->requests, requests);
    // Refused: nothing else happens, the recorder is never touched and the service stays idle.
    QCOMPARE(r.rec->calls.contains(QStringLiteral("start")), error.isEmpty());
    QCOMPARE(r.service->isIdle(), !error.isEmpty());
    if (error.isEmpty())
        QFile::remove(r.rec->path);
}

// The expected duration is the elapsed microseconds divided by 1000 with the fraction dropped,
// raised to at least 200 ms and capped at the limit, or at 120000 ms when no limit is given. For
// example, 1999999 µs gives 1999, and 2400000000 µs gives 2400000 ms, capped to 1800000.
void TestAudioService::duration_data() {
    QTest::addColumn<qint64>("elapsedUs");
    QTest::addColumn<int>("limit"); // -1: absent
    QTest::addColumn<int>("expected");
    QTest::newRow("50 ms reports 200") << qint64(50'000) << -1 << 200;
    QTest::newRow("nothing elapsed") << qint64(0) << -1 << 200;
    QTest::newRow("exactly 200") << qint64(200'000) << -1 << 200;
    QTest::newRow("fraction dropped") << qint64(1'999'999) << -1 << 1999;
    QTest::newRow("5 s") << qint64(5'000'000) << -1 << 5000;
    QTest::newRow("exactly two minutes") << qint64(120'000'000) << -1 << 120000;
    QTest::newRow("three minutes, default limit") << qint64(180'000'000) << -1 << 120000;
    QTest::newRow("forty minutes, workbench limit") << qint64(2'400'000'000) << 1800000 << 1800000;
    QTest::newRow("limit below elapsed") << qint64(5'000'000) << 3000 << 3000;
    QTest::newRow("workbench ten minutes") << qint64(600'000'000) << 1800000 << 600000;
}

// After the service clock is advanced, stop() must give the duration, the fake's exact bytes and
// the MIME type, and it must delete the file it read. The block after that checks the RecordConfig
// the fake received at start().
void TestAudioService::duration() {
    QFETCH(qint64, elapsedUs);
    QFETCH(int, limit);
    QFETCH(int, expected);
    Rig r;
    // A non-empty content, so the empty-recording failure does not apply.
    r.rec->content = QByteArray(4096, 'a');
    syncWait(r.service->start());
    QVERIFY(!r.service->isIdle());
    const QString path = r.rec->path;
    QVERIFY(QFile::exists(path));
    r.nowUs += elapsedUs;
    // A limit of -1 in the row means stop() is called with no limit at all.
    const AudioCapture c = syncWait(r.service->stop(limit < 0 ? std::nullopt : std::optional<int>(limit)));
    QCOMPARE(c.durationMs, expected);
    QCOMPARE(c.bytes, r.rec->content);
    QCOMPARE(c.mimeType, QStringLiteral("audio/mp4"));
    QVERIFY(!QFile::exists(path)); // read, then deleted
    QVERIFY(r.service->isIdle());

    // Every recording uses the one configuration.
    const RecordConfig& cfg = r.rec->config;
    QCOMPARE(cfg.encoder, AudioEncoder::aacLc);
    QCOMPARE(cfg.bitRate, 128000);
    QCOMPARE(cfg.sampleRate, 16000);
    QCOMPARE(cfg.numChannels, 1);
    QVERIFY(!cfg.autoGain && !cfg.echoCancel && !cfg.noiseSuppress);
    QVERIFY(cfg.device.isEmpty());
    QCOMPARE(cfg.audioInterruption, AudioInterruptionMode::pause);
}

void TestAudioService::stopFailures_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("error");
    QTest::newRow("stop without start") << "no-start" << kNoFile;
    QTest::newRow("recorder yields empty path, none remembered") << "empty-yield-no-start" << kNoFile;
    QTest::newRow("file missing") << "missing" << kMissing;
    QTest::newRow("file empty") << "empty" << kEmpty;
    QTest::newRow("recorder fails at stop") << "stop-fails" << QStringLiteral("stop failed");
}

// Each scenario sets one fake behaviour. contains("no-start") matches both of the rows that must
// not call start(), and every path the fake created is removed at the end.
void TestAudioService::stopFailures() {
    QFETCH(QString, scenario);
    QFETCH(QString, error);
    Rig r;
    if (scenario == QLatin1String("empty-yield-no-start"))
        r.rec->yieldOverride = QStringLiteral("");
    if (scenario == QLatin1String("missing"))
        r.rec->createFile = false;
    if (scenario == QLatin1String("empty"))
        r.rec->content.clear();
    if (scenario == QLatin1String("stop-fails"))
        r.rec->failStop = true;
    if (!scenario.contains(QLatin1String("no-start")))
        syncWait(r.service->start());
    // Whatever fails, the service must be idle afterwards.
    QCOMPARE(failureOf(r.service->stop()), error);
    QVERIFY(r.service->isIdle());
    if (scenario == QLatin1String("empty"))
        QVERIFY(!QFile::exists(r.rec->path)); // deleted before the bytes were tested
    if (!r.rec->path.isEmpty())
        QFile::remove(r.rec->path);
}

// A null yield makes the fake's stop yield no path, while an empty string makes it yield "". In
// both rows the service has to use the path it remembered at start().
void TestAudioService::recorderPathFallsBackToRemembered_data() {
    QTest::addColumn<QString>("yield");
    QTest::newRow("nothing") << QString();
    QTest::newRow("empty text") << QStringLiteral("");
}

void TestAudioService::recorderPathFallsBackToRemembered() {
    QFETCH(QString, yield);
    Rig r;
    if (yield.isNull())
        r.rec->yieldPath = false;
    else
        r.rec->yieldOverride = yield;
    syncWait(r.service->start());
    const AudioCapture c = syncWait(r.service->stop());
    QCOMPARE(c.bytes, r.rec->content);
    QVERIFY(!QFile::exists(r.rec->path));
}

// Any lower-case "wav" anywhere in the path, including a folder name or the middle of a name,
// gives audio/wav. Upper-case "WAV" does not.
void TestAudioService::mimeType_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("mime");
    QTest::newRow("m4a") << "rec/a.m4a"
                         << "audio/mp4";
    QTest::newRow("wav file") << "rec/a.wav"
                              << "audio/wav";
    QTest::newRow("wav in a folder name") << "wavs/a.m4a"
                                          << "audio/wav";
    QTest::newRow("wav inside a file name") << "rec/my_wave_wavy.m4a"
                                            << "audio/wav";
    QTest::newRow("upper case is not wav") << "REC/A.WAV.m4a"
                                           << "audio/mp4";
}

// The test creates the file itself and tells the fake to yield that path instead of creating one.
// The MIME type then depends only on the given relative path.
void TestAudioService::mimeType() {
    QFETCH(QString, relative);
    QFETCH(QString, mime);
    // A base folder of known letters: a random temporary name could itself contain "wav".
    const QString base =
        QDir::temp().filePath(QStringLiteral("mirelo_mime_%1").arg(QCoreApplication::applicationPid()));
    const QString path = base + QLatin1Char('/') + relative;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    Rig r;
    r.rec->createFile = false;
    r.rec->yieldOverride = path;
    syncWait(r.service->start());
    const AudioCapture c = syncWait(r.service->stop());
    QCOMPARE(c.mimeType, mime);
    QDir(base).removeRecursively();
}

// The call log shows that cancel() asks isRecording before it stops the recorder.
void TestAudioService::cancelDeletesFileAndReturnsToIdle() {
    Rig r;
    syncWait(r.service->start());
    QVERIFY(QFile::exists(r.rec->path));
    syncWait(r.service->cancel());
    QVERIFY(r.service->isIdle());
    QVERIFY(!r.rec->recording);
    // A recording thrown away is private speech: it does not stay in the temporary folder.
    QVERIFY(!QFile::exists(r.rec->path));
    QCOMPARE(r.rec->calls, (QStringList{"start", "isRecording", "stop"}));
    // Forgotten: a stop now has no file to give.
    r.rec->yieldPath = false;
    QCOMPARE(failureOf(r.service->stop()), kNoFile);
}

// cancel() swallows failures from both stop() and isRecording(). Each time it returns to idle
// without throwing, and the leftover file is removed by hand.
void TestAudioService::cancelNeverFails() {
    Rig r;
    syncWait(r.service->cancel()); // nothing running: the recorder is only asked
    QCOMPARE(r.rec->calls, (QStringList{"isRecording"}));
    syncWait(r.service->start());
    r.rec->failStop = true;
    QCOMPARE(failureOf(r.service->cancel()), QString());
    QVERIFY(r.service->isIdle());
    r.rec->failIsRecording = true;
    QCOMPARE(failureOf(r.service->cancel()), QString());
    QFile::remove(r.rec->path);
}

// The holder lets go while the device is still opening: the stop or cancel waits for the start, then stops; the
// recorder is never left running and a thrown-away file is gone.
void TestAudioService::leaseEndsWhileStarting_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("stop") << "stop";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("lease dropped") << "drop";
}
// startDelayMs keeps the fake's start pending, so the lease ends before the recorder is recording.
// A stop through the lease goes straight to stop without asking isRecording, while cancel and
// dropping the lease do ask it. Dropping the lease ends it asynchronously, hence the QTRY waits.
void TestAudioService::leaseEndsWhileStarting() {
    QFETCH(QString, how);
    Rig r;
    r.rec->startDelayMs = 80;
    auto lease = r.service->startRecording();
    QVERIFY(r.service->leased());
    QVERIFY(!r.rec->recording); // still opening
    if (how == QLatin1String("stop")) {
        const AudioCapture c = syncWait(lease->stop());
        QCOMPARE(c.bytes, r.rec->content);
        QCOMPARE(r.rec->calls, (QStringList{"start", "stop"}));
    } else {
        if (how == QLatin1String("cancel"))
            syncWait(lease->cancel());
        else
            lease.reset();
        QTRY_VERIFY(r.rec->calls.contains(QStringLiteral("stop")));
        QCOMPARE(r.rec->calls, (QStringList{"start", "isRecording", "stop"}));
    }
    QVERIFY(!r.rec->recording);
    QVERIFY(!QFile::exists(r.rec->path));
    QTRY_VERIFY(r.service->isIdle());
    QVERIFY(!r.service->leased());
}

// startRecording() with a lease already held throws at once. start() and stop() without the lease
// fail with the message that the microphone is in use. cancel() without the lease leaves the
// recording and its file alone.
void TestAudioService::leaseKeepsTheMicrophoneToItsHolder() {
    Rig r;
    auto lease = r.service->startRecording();
    syncWait(lease->started());
    QVERIFY(r.rec->recording);
    // A second claim, or a plain stop or cancel by someone who holds no lease, changes nothing.
    QVERIFY_THROWS_EXCEPTION(AudioCaptureException, r.service->startRecording());
    QCOMPARE(failureOf(r.service->start()), QStringLiteral("麦克风正被另一处录音使用，请先结束那次录音。"));
    QCOMPARE(failureOf(r.service->stop()), QStringLiteral("麦克风正被另一处录音使用，请先结束那次录音。"));
    syncWait(r.service->cancel());
    QVERIFY(r.rec->recording);
    QVERIFY(QFile::exists(r.rec->path));
    // The holder stops; a second stop of the same lease has nothing to give.
    QCOMPARE(syncWait(lease->stop()).bytes, r.rec->content);
    // The first stop ended the lease and consumed the file, so the second one has no file to give.
    QCOMPARE(failureOf(lease->stop()), kNoFile);
    QVERIFY(!r.service->leased());
}

// A new claim while the previous holder is still stopping its device starts once that stop is over.
void TestAudioService::leaseClaimedWhilePreviousStops() {
    // The stop delay is set only after the first start, so only the stop is slow. The second start
    // must wait for it, which the call order start, stop, start shows.
    Rig r;
    auto first = r.service->startRecording();
    syncWait(first->started());
    r.rec->stopDelayMs = 80;
    auto stopping = first->stop();
    auto second = r.service->startRecording();
    syncWait(second->started());
    QCOMPARE(syncWait(std::move(stopping)).bytes, r.rec->content);
    QCOMPARE(r.rec->calls, (QStringList{"start", "stop", "start"}));
    QVERIFY(r.rec->recording);
    syncWait(second->cancel());
    QVERIFY(!r.rec->recording);
}

// TMPDIR points at a fresh folder, so any file the failed start left behind would show up there.
// The variable is restored before the checks, and the listing includes hidden and system entries.
void TestAudioService::failedStartLeavesServiceIdle() {
    // A temporary folder of its own, to see that the failed start leaves no file behind.
    QTemporaryDir tmp;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    Rig r;
    r.rec->failStart = true;
    QCOMPARE(failureOf(r.service->start()), QStringLiteral("没有可用的麦克风设备，请连接麦克风后重试。"));
    qputenv("TMPDIR", oldTmp);
    QVERIFY(r.service->isIdle());
    QCOMPARE(failureOf(r.service->stop()), kNoFile);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList());
}

// dispose() first cancels the running recording (isRecording, stop) and only then disposes of the
// recorder.
void TestAudioService::disposeCancelsThenReleases() {
    Rig r;
    syncWait(r.service->start());
    syncWait(r.service->dispose());
    QCOMPARE(r.rec->calls, (QStringList{"start", "isRecording", "stop", "dispose"}));
    QVERIFY(r.service->isIdle());
    QFile::remove(r.rec->path);
}

// The provider's dispose entry must dispose of the recorder. Its task holds a shared_ptr to the
// service until the slow fake has finished, which is why the weak_ptr expires only later, after
// "disposed" is logged.
void TestAudioService::providerDisposesService() {
    QVERIFY(audioRecorderProvider.dispose);
    Rig r;
    std::shared_ptr<AudioRecorderService> service(std::move(r.service));
    audioRecorderProvider.dispose(service);
    QCOMPARE(r.rec->calls.last(), QStringLiteral("dispose"));

    // A recorder that suspends while it releases the device: the dispose task keeps the service alive until it
    // has finished, although every other owner let go right away.
    Rig slow;
    slow.rec->suspendInDispose = true;
    syncWait(slow.service->start());
    std::shared_ptr<AudioRecorderService> slowService(std::move(slow.service));
    std::weak_ptr<AudioRecorderService> alive = slowService;
    audioRecorderProvider.dispose(std::move(slowService));
    QCOMPARE(slow.rec->calls.last(), QStringLiteral("dispose"));
    QVERIFY(!alive.expired());
    QTRY_VERIFY(alive.expired());
    QCOMPARE(slow.rec->calls, (QStringList{"start", "isRecording", "stop", "dispose", "disposed"}));

    // The real entry yields one service, built on the platform recorder, idle.
    ProviderContainer container;
    auto& a = container.read(audioRecorderProvider);
    QCOMPARE(&container.read(audioRecorderProvider), &a);
    QVERIFY(a.isIdle());
    QVERIFY(a.recorder() != nullptr);
}

// The name must be mirelo_dictation_<ms>.m4a, directly inside QDir::tempPath() under the
// redirected TMPDIR, with a millisecond value between the clock readings taken before and after
// the call. The folder is read before TMPDIR is restored.
void TestAudioService::tempPath() {
    // A temporary folder of its own: names taken by the recordings of other cases would move the millisecond on.
    QTemporaryDir tmp;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString path = createTempAudioPath();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QString dir = QDir::toNativeSeparators(QDir::tempPath());
    qputenv("TMPDIR", oldTmp);
    QVERIFY2(path.startsWith(dir + QDir::separator()), qPrintable(path));
    const auto m =
        QRegularExpression(QStringLiteral("^mirelo_dictation_(\\d+)\\.m4a$")).match(path.mid(dir.size() + 1));
    QVERIFY2(m.hasMatch(), qPrintable(path));
    const qint64 ms = m.captured(1).toLongLong();
    QVERIFY(ms >= before && ms <= after);
    // The file is there already, empty and private.
    const QFileInfo info(path);
    QVERIFY(info.isFile() && !info.isSymLink());
    QCOMPARE(info.size(), 0);
    QVERIFY2(accessProblem(path).isEmpty(), qPrintable(accessProblem(path)));
    QFile::remove(path);
}

// The name is created exclusively: whatever already holds it (a file, a link to another file) stays untouched,
// and the next free millisecond gives the name, in the same form.
void TestAudioService::tempFileIsExclusive_data() {
    QTest::addColumn<QStringList>("taken"); // "f" a file, "l" a link, for the milliseconds from 1000 on
    QTest::addColumn<qint64>("expected");
    QTest::newRow("free") << QStringList{} << qint64(1000);
    QTest::newRow("a file") << QStringList{"f"} << qint64(1001);
    QTest::newRow("a link") << QStringList{"l"} << qint64(1001);
    QTest::newRow("a dangling link") << QStringList{"d"} << qint64(1001);
    QTest::newRow("several") << QStringList{"f", "l", "f"} << qint64(1003);
}

// createTempAudioFile() is given the folder and 1000 as its first millisecond. Afterwards the
// result must be a regular file rather than a link, the dangling link's target must still not
// exist, and both the link target and every planted file must keep their contents.
void TestAudioService::tempFileIsExclusive() {
    QFETCH(QStringList, taken);
    QFETCH(qint64, expected);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("someone_elses.txt"));
    QFile t(target);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("keep me");
    t.close();
    for (int i = 0; i < taken.size(); ++i) {
        const QString name = dir.filePath(QStringLiteral("mirelo_dictation_%1.m4a").arg(1000 + i));
        if (taken[i] == QLatin1String("f")) {
            QFile f(name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("planted");
        } else {
            QVERIFY(QFile::link(taken[i] == QLatin1String("l") ? target : dir.filePath(QStringLiteral("nowhere")),
                                name));
        }
    }
    const QString path = createTempAudioFile(dir.path(), 1000);
    QCOMPARE(path, QDir::toNativeSeparators(dir.filePath(QStringLiteral("mirelo_dictation_%1.m4a").arg(expected))));
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    QVERIFY2(accessProblem(path).isEmpty(), qPrintable(accessProblem(path)));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    QFile check(target);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("keep me"));
    for (int i = 0; i < taken.size(); ++i)
        if (taken[i] == QLatin1String("f")) {
            QFile f(dir.filePath(QStringLiteral("mirelo_dictation_%1.m4a").arg(1000 + i)));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("planted"));
        }
}

// createTempAudioFile() is not a coroutine, so each call is wrapped in a coroutine lambda, and its
// exception becomes the failure of the task that failureOf() runs.
void TestAudioService::tempFileFailsClearly() {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone"));
    QCOMPARE(failureOf([](QString folder) -> QCoro::Task<> {
                 (void)createTempAudioFile(folder, 1);
                 co_return;
             }(missing)),
             QStringLiteral("找不到临时文件夹，无法录音。"));
    // A folder where not even root can create a file: the system's reason, in the same sentence.
    const QString message = failureOf([](QString folder) -> QCoro::Task<> {
        (void)createTempAudioFile(folder, 1);
        co_return;
    }(QStringLiteral("/proc")));
    // The system's reason has to sit between the fixed prefix and the fixed suffix.
    QVERIFY2(message.startsWith(QStringLiteral("无法创建录音临时文件（")) && message.endsWith(QStringLiteral("），请重试。")) &&
                 message.size() > 16,
             qPrintable(message));
}

// The process id in the name keeps parallel runs apart. readAudioBytes() on a missing file fails
// with the checked prefix, and deleteAudioQuietly() accepts both a missing path and an empty one.
// The bytes include a NUL, which is why they are built with an explicit length.
void TestAudioService::fileOperations() {
    const QString path =
        QDir::temp().filePath(QStringLiteral("mirelo_fileops_%1.m4a").arg(QCoreApplication::applicationPid()));
    QVERIFY(!audioFileExists(path));
    QCOMPARE(failureOf([](QString p) -> QCoro::Task<> {
                 (void)readAudioBytes(p);
                 co_return;
             }(path))
                 .startsWith(QStringLiteral("读取录音文件失败：")),
             true);
    deleteAudioQuietly(path); // missing: ignored
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\x00\x01\x02", 3));
    }
    QVERIFY(audioFileExists(path));
    QVERIFY(!audioFileExists(QDir::tempPath())); // a folder is not a file
    QCOMPARE(readAudioBytes(path), QByteArray("\x00\x01\x02", 3));
    deleteAudioQuietly(path);
    QVERIFY(!audioFileExists(path));
    deleteAudioQuietly(QString());
}

// A fake pavucontrol script, placed alone on PATH and run with XDG_CURRENT_DESKTOP cleared,
// records its arguments in the marker file. openAppSettings() does not wait for the program, so
// the marker is polled. With an empty PATH no program is found, and the call returns false.
void TestAudioService::desktopPermission() {
#ifdef _WIN32
    QSKIP("Windows has privacy switches instead (test_microphone_permission_win)");
#endif
    auto perm = createPlatformMicrophonePermission();
    // No microphone permission exists on the desktop.
    QCOMPARE(syncWait(perm->status()), PermissionStatus::granted);
    QCOMPARE(syncWait(perm->request()), PermissionStatus::granted);

    // The settings page: the first sound settings program found on PATH, started without waiting for it.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString marker = bin.filePath(QStringLiteral("ran"));
    const QString tool = bin.filePath(QStringLiteral("pavucontrol"));
    {
        QFile f(tool);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(marker).toUtf8());
    }
    QVERIFY(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray oldPath = qgetenv("PATH");
    const QByteArray oldDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_CURRENT_DESKTOP", "");
    qputenv("PATH", QFile::encodeName(bin.path()));
    const bool opened = syncWait(perm->openAppSettings());
    QTemporaryDir empty;
    qputenv("PATH", QFile::encodeName(empty.path()));
    const bool openedWithout = syncWait(perm->openAppSettings());
    qputenv("PATH", oldPath);
    qputenv("XDG_CURRENT_DESKTOP", oldDesktop);
    QVERIFY(opened);
    const auto written = [&marker] {
        QFile m(marker);
        return m.open(QIODevice::ReadOnly) ? m.readAll().trimmed() : QByteArray();
    };
    QTRY_COMPARE(written(), QByteArray("--tab=4"));
    QVERIFY(!openedWithout);
}

QTEST_GUILESS_MAIN(TestAudioService)
#include "test_audio_service.moc"
