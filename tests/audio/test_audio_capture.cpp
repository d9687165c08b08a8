// The real recorder (QAudioSource + AAC-LC/MP4) through AudioRecorderService, fed by the virtual microphone of
// scripts/virtual-mic.sh; the capture is checked by decoding it with libavformat/libavcodec.

#include "audio/audio_probe.h"
#include "audio/file_size_limit.h"
#include "common/coro.h"
#include "common/errors.h"
#include "audio/qt_audio_recorder.h"
#include "audio/audio_recorder_service.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace {

QString virtualMicScript() {
    return qEnvironmentVariable("MIRELO_SOURCE_DIR") + QStringLiteral("/scripts/virtual-mic.sh");
}

bool virtualMic(const QString& command) {
    return QProcess::execute(virtualMicScript(), {command}) == 0;
}

// The recording streams the sound server has open (the virtual microphone's own drain is one of them).
int sourceOutputs() {
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return -1;
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    return int(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return !l.trimmed().isEmpty(); }));
}

bool haveInput() {
    return !QMediaDevices::defaultAudioInput().isNull();
}

// The microphone is fed in real time, so a few seconds of audio take a few seconds to arrive; the limit only
// keeps a broken feed from hanging the test.
constexpr int kFeedTimeoutMs = 15000;

// The file holds what the recorder wrote: its duration matches the samples written, give or take the encoder's
// last frame.
QString durationMismatch(const AudioProbe& p, qint64 samplesWritten) {
    const double writtenS = double(samplesWritten) / 16000;
    if (std::abs(p.durationS - writtenS) < 0.07 && std::abs(p.decodedSamples - samplesWritten) <= 2048)
        return {};
    return QStringLiteral("%1 s (%2 samples) decoded for %3 samples written")
        .arg(p.durationS)
        .arg(p.decodedSamples)
        .arg(samplesWritten);
}

} // namespace

class TestAudioCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void recordsSpeechFromMicrophone();
    void inputOpenOnlyWhileRecording();
    void fileIsOwnerOnlyWhileRecording();
    void deviceLostMidway_data();
    void deviceLostMidway();
    void sourceSuspended();
    void noInputDevice();
    void fileSizeLimitFailsTheRecording();

private:
    // Stops, checks the service contract, and decodes the capture.
    AudioProbe stopAndProbe(AudioRecorderService& s, AudioCapture* out = nullptr);
    QtAudioRecorder* recorderOf(AudioRecorderService& s) { return dynamic_cast<QtAudioRecorder*>(s.recorder()); }

    QTemporaryDir m_dir;
    bool m_ownMic = false;
};

void TestAudioCapture::initTestCase() {
    QVERIFY(m_dir.isValid());
    // Normally desktop-session.sh has started it; otherwise this test starts it and stops it at the end.
    m_ownMic = !virtualMic(QStringLiteral("status"));
    QVERIFY(virtualMic(QStringLiteral("start")));
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        // Outside desktop-session.sh: point libpulse at the virtual microphone before Qt first connects.
        QProcess p;
        p.start(virtualMicScript(), {QStringLiteral("server")});
        QVERIFY(p.waitForFinished(5000));
        qputenv("PULSE_SERVER", p.readAllStandardOutput().trimmed());
    }
    QTRY_VERIFY_WITH_TIMEOUT(haveInput(), 5000);
}

void TestAudioCapture::cleanupTestCase() {
    if (m_ownMic)
        virtualMic(QStringLiteral("stop"));
}

void TestAudioCapture::init() {
    // Every case begins with the microphone plugged in and fed.
    QVERIFY(virtualMic(QStringLiteral("start")));
    QTRY_VERIFY_WITH_TIMEOUT(haveInput(), 5000);
}

void TestAudioCapture::cleanup() {
    virtualMic(QStringLiteral("start"));
}

AudioProbe TestAudioCapture::stopAndProbe(AudioRecorderService& s, AudioCapture* out) {
    const std::optional<QString> path = s.recordingPath();
    AudioCapture c = syncWait(s.stop());
    if (path && QFile::exists(*path))
        qWarning("temporary file left behind");
    const QString copy = m_dir.filePath(QStringLiteral("capture.m4a"));
    QFile f(copy);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(c.bytes);
    f.close();
    AudioProbe p = probeAudioFile(copy);
    QFile::remove(copy);
    if (path && QFile::exists(*path))
        p.error = QStringLiteral("temporary file still exists");
    if (out)
        *out = std::move(c);
    return p;
}

void TestAudioCapture::recordsSpeechFromMicrophone() {
    // The service's own clock, so that the duration it reports is known exactly.
    qint64 nowUs = 5'000'000;
    AudioRecorderService s(nullptr, nullptr, [&nowUs] { return nowUs; });
    QtAudioRecorder* rec = recorderOf(s);
    QSignalSpy first(rec, &QtAudioRecorder::firstBuffer);
    syncWait(s.start());
    const std::optional<QString> path = s.recordingPath();
    QVERIFY(path && QFile::exists(*path));
    QVERIFY(first.wait(kFeedTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() >= 2 * 16000, kFeedTimeoutMs);
    nowUs += 2'345'000;
    AudioCapture c;
    const AudioProbe p = stopAndProbe(s, &c);
    QVERIFY2(p.ok, qPrintable(p.error));
    QVERIFY(!QFile::exists(*path));
    QCOMPARE(c.mimeType, QStringLiteral("audio/mp4"));
    QCOMPARE(c.durationMs, 2345);
    QCOMPARE(p.codec, QStringLiteral("aac"));
    QCOMPARE(p.profile, aacLowProfile());
    QCOMPARE(p.sampleRate, 16000);
    QCOMPARE(p.channels, 1);
    QVERIFY(rec->samplesWritten() >= 2 * 16000);
    const QString mismatch = durationMismatch(p, rec->samplesWritten());
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY2(p.peak > 0.1 && p.rms > 0.01, qPrintable(QStringLiteral("peak %1 rms %2").arg(p.peak).arg(p.rms)));
    QCOMPARE(rec->bitRate(), 96000);
    QVERIFY(s.isIdle());
    syncWait(s.dispose());
}

// The input is open only while recording: nothing shows the microphone as in use before a recording starts, and
// nothing after it has stopped.
void TestAudioCapture::inputOpenOnlyWhileRecording() {
    const int idle = sourceOutputs();
    QVERIFY(idle >= 0);
    AudioRecorderService s;
    QtAudioRecorder* rec = recorderOf(s);
    QCOMPARE(sourceOutputs(), idle);
    QSignalSpy first(rec, &QtAudioRecorder::firstBuffer);
    syncWait(s.start());
    QVERIFY(first.wait(kFeedTimeoutMs) || first.count() == 1);
    QVERIFY(rec->firstBufferCapturedAt() > 0);
    QCOMPARE(sourceOutputs(), idle + 1);
    const AudioProbe p = stopAndProbe(s);
    QVERIFY2(p.ok, qPrintable(p.error));
    QTRY_COMPARE_WITH_TIMEOUT(sourceOutputs(), idle, 5000);
    syncWait(s.dispose());
}

void TestAudioCapture::fileIsOwnerOnlyWhileRecording() {
    const mode_t old = ::umask(022);
    AudioRecorderService s;
    syncWait(s.start());
    const QString path = *s.recordingPath();
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QTest::qWait(300);
    // The finished file is still the owner's only; a cancel then throws the recording away, file included.
    QtAudioRecorder* rec = recorderOf(s);
    const std::optional<QString> finished = syncWait(rec->stop());
    QCOMPARE(finished.value_or(QString()), path);
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(probeAudioFile(path).ok);
    syncWait(s.cancel());
    QVERIFY(s.isIdle());
    QVERIFY(!QFile::exists(path));
    ::umask(old);
}

void TestAudioCapture::deviceLostMidway_data() {
    QTest::addColumn<bool>("replug");
    QTest::newRow("stopped while gone") << false;
    QTest::newRow("device returns, capture resumes") << true;
}

void TestAudioCapture::deviceLostMidway() {
    QFETCH(bool, replug);
    AudioRecorderService s;
    QtAudioRecorder* rec = recorderOf(s);
    rec->setWatchIntervalMs(100);
    QSignalSpy interrupted(rec, &QtAudioRecorder::interrupted);
    QSignalSpy resumed(rec, &QtAudioRecorder::resumed);
    syncWait(s.start());
    QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() >= 16000, kFeedTimeoutMs);
    QVERIFY(virtualMic(QStringLiteral("unplug")));
    QVERIFY(interrupted.wait(5000) || interrupted.count() == 1);
    QVERIFY(rec->isPaused());
    QVERIFY(syncWait(rec->isRecording()));
    const qint64 atLoss = rec->samplesWritten();
    QVERIFY(atLoss >= 16000);
    QTest::qWait(500);
    QCOMPARE(rec->samplesWritten(), atLoss); // paused: nothing is made up for the gap
    if (replug) {
        QVERIFY(virtualMic(QStringLiteral("start")));
        QVERIFY(resumed.wait(5000) || resumed.count() == 1);
        // Fresh audio after the return.
        QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() > atLoss + 8000, kFeedTimeoutMs);
    }
    AudioCapture c;
    const AudioProbe p = stopAndProbe(s, &c);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QStringLiteral("aac"));
    QCOMPARE(p.sampleRate, 16000);
    QCOMPARE(p.channels, 1);
    // The file holds exactly the audio that was captured, before and after the gap.
    const QString mismatch = durationMismatch(p, rec->samplesWritten());
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(p.peak > 0.1);
}

void TestAudioCapture::sourceSuspended() {
    // A suspended input delivers nothing for a while; the recording waits and carries on.
    AudioRecorderService s;
    QtAudioRecorder* rec = recorderOf(s);
    rec->setWatchIntervalMs(100);
    syncWait(s.start());
    QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() >= 16000, kFeedTimeoutMs);
    QCOMPARE(QProcess::execute(QStringLiteral("pactl"), {"suspend-source", "mirelo_mic", "1"}), 0);
    QTest::qWait(300);
    const qint64 atSuspend = rec->samplesWritten();
    QTest::qWait(600);
    QVERIFY(rec->samplesWritten() - atSuspend < 1600); // at most what was in flight
    QVERIFY(syncWait(rec->isRecording()));
    QCOMPARE(QProcess::execute(QStringLiteral("pactl"), {"suspend-source", "mirelo_mic", "0"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() > atSuspend + 8000, kFeedTimeoutMs);
    const AudioProbe p = stopAndProbe(s);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QStringLiteral("aac"));
    const QString mismatch = durationMismatch(p, rec->samplesWritten());
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(p.peak > 0.1);
}

void TestAudioCapture::noInputDevice() {
    QVERIFY(virtualMic(QStringLiteral("unplug")));
    QTRY_VERIFY_WITH_TIMEOUT(!haveInput(), 5000);
    AudioRecorderService s;
    QCOMPARE(syncWait(s.requestMicrophonePermission()), PermissionStatus::granted);
    QString message;
    try {
        syncWait(s.start());
    } catch (const AudioCaptureException& e) {
        message = e.message();
    }
    QCOMPARE(message, QStringLiteral("没有可用的麦克风设备，请连接麦克风后重试。"));
    QVERIFY(s.isIdle());
    QVERIFY(!syncWait(s.recorder()->isRecording()));
}

// A file that cannot grow (a full disk) ends the capture at once, and the stop reports that the recording
// could not be saved instead of handing on the part before the failure as the whole recording.
void TestAudioCapture::fileSizeLimitFailsTheRecording() {
    AudioRecorderService s;
    QtAudioRecorder* rec = recorderOf(s);
    QSignalSpy failed(rec, &QtAudioRecorder::failed);
    std::optional<QString> path;
    {
        // 16 KB hold about 1.3 s at 96 kbit/s.
        FileSizeLimit limit(16 * 1024);
        syncWait(s.start());
        path = s.recordingPath();
        QVERIFY(failed.wait(kFeedTimeoutMs) || failed.count() == 1);
    }
    QVERIFY(rec->hasFailed());
    QVERIFY(!rec->isPaused());
    const qint64 written = rec->samplesWritten();
    QTest::qWait(300);
    QCOMPARE(rec->samplesWritten(), written); // capture ended with the failure
    QString message;
    try {
        (void)syncWait(s.stop());
    } catch (const AudioCaptureException& e) {
        message = e.message();
    }
    QVERIFY2(message.startsWith(QStringLiteral("录音未能保存")), qPrintable(message));
    QVERIFY(path && !QFile::exists(*path));
    QVERIFY(s.isIdle());
    QVERIFY(!rec->hasFailed());
    // The next recording works.
    syncWait(s.start());
    QTRY_VERIFY_WITH_TIMEOUT(rec->samplesWritten() >= 8000, kFeedTimeoutMs);
    const AudioProbe p = stopAndProbe(s);
    QVERIFY2(p.ok, qPrintable(p.error));
}

QTEST_GUILESS_MAIN(TestAudioCapture)
#include "test_audio_capture.moc"
