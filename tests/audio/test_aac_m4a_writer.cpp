// The AAC-LC/MP4 writer on synthetic PCM, read back with libavformat and libavcodec.

#include "audio/audio_probe.h"
#include "audio/owner_only.h"
#ifndef _WIN32
#include "audio/file_size_limit.h"
#endif
#include "common/errors.h"
#include "audio/aac_m4a_writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// A 440 Hz tone at half scale.
std::vector<qint16> tone(qint64 samples, int channels = 1, int rate = 16000) {
    // Each row holds one sample per channel, interleaved, so the buffer has samples × channels
    // entries and every channel of a row gets the same value. An amplitude of 16384 is half of the
    // 16-bit full scale, so the decoded peak is near 0.5. Sample 0 is always 0, since sin(0) is 0.
    std::vector<qint16> pcm(size_t(samples) * size_t(channels));
    for (qint64 i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[size_t(i) * size_t(channels) + size_t(c)] =
                qint16(16384 * std::sin(2 * M_PI * 440.0 * double(i) / rate));
    return pcm;
}


} // namespace

// Every case shares the one temporary folder in m_dir for the whole run. A case that reuses a name
// such as t.m4a writes over the file left there by the case before it.
class TestAacM4aWriter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each case, so a folder that could not be created fails every case instead of
    // letting them write elsewhere.
    void init() { QVERIFY(m_dir.isValid()); }
    void writesAacLcMp4_data();
    void writesAacLcMp4();
    void fileIsOwnerOnly();
    void destroyedUnfinishedStaysValid();
    void unwritablePathFails();
    void failedWriteFailsTheWriter_data();
    void failedWriteFailsTheWriter();
    void refusesAnotherUsersFile();

private:
    QTemporaryDir m_dir;
};

// usedBitRate is what bitRate() must report after open(). Asking for 128000 is cut down to 96000,
// the cap that maxAacLcBitRate(16000, 1) returns, while 32000 is below the cap and is kept as
// asked.
void TestAacM4aWriter::writesAacLcMp4_data() {
    QTest::addColumn<qint64>("samples");
    QTest::addColumn<int>("chunk"); // samples per write, like the capture buffers
    QTest::addColumn<int>("askedBitRate");
    QTest::addColumn<int>("usedBitRate");
    // 32000 samples at 16 kHz make 2 s, and 320 samples make 20 ms, so there are exactly 100
    // writes.
    QTest::newRow("2 s, 20 ms buffers, 128k asked") << qint64(32000) << 320 << 128000 << 96000;
    // 16777 samples in chunks of 333 make 50 full writes (16650 samples) and a last write of 127,
    // which the std::min in the write loop trims.
    QTest::newRow("odd length, odd buffers") << qint64(16000 + 777) << 333 << 128000 << 96000;
    // A single write of 800 samples is shorter than one 1024-sample AAC frame, so the whole file
    // rests on what finish() flushes.
    QTest::newRow("50 ms, less than one frame per buffer") << qint64(800) << 800 << 128000 << 96000;
    QTest::newRow("32k asked is kept") << qint64(48000) << 4096 << 32000 << 32000;
}

void TestAacM4aWriter::writesAacLcMp4() {
    QFETCH(qint64, samples);
    QFETCH(int, chunk);
    QFETCH(int, askedBitRate);
    QFETCH(int, usedBitRate);
    // The cap that the first three rows expect as usedBitRate.
    QCOMPARE(AacM4aWriter::maxAacLcBitRate(16000, 1), 96000);
    const QString path = m_dir.filePath(QStringLiteral("t.m4a"));
    const auto pcm = tone(samples);
    {
        AacM4aWriter w;
        w.open(path, 16000, 1, askedBitRate);
        QCOMPARE(w.bitRate(), usedBitRate);
        for (qint64 at = 0; at < samples; at += chunk)
            w.write(pcm.data() + at, std::min<qint64>(chunk, samples - at));
        w.finish();
        QVERIFY(!w.isOpen());
        QCOMPARE(w.samplesWritten(), samples);
    }
    const AudioProbe p = probeAudioFile(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QVERIFY2(p.format.contains(QLatin1String("mp4")), qPrintable(p.format));
    QCOMPARE(p.codec, QStringLiteral("aac"));
    QCOMPARE(p.profile, aacLowProfile());
    QCOMPARE(p.sampleRate, 16000);
    QCOMPARE(p.channels, 1);
    const double seconds = double(samples) / 16000;
    // 0.07 s is 1120 samples at 16 kHz, a little more than one 1024-sample AAC frame of padding or
    // trimming.
    QVERIFY2(std::abs(p.durationS - seconds) < 0.07, qPrintable(QString::number(p.durationS)));
    // The tone's peak is 0.5, and AAC may lower it somewhat, so 0.35 leaves room for that.
    QVERIFY2(p.peak > 0.35, qPrintable(QString::number(p.peak)));
    // The tone's RMS is 0.5/sqrt(2); AAC keeps it close.
    if (samples >= 16000)
        QVERIFY2(std::abs(p.rms - 0.354) < 0.05, qPrintable(QString::number(p.rms)));
}

// umask(0) means that nothing masks the mode the writer asks for, and the second file starts out
// readable by group and others. accessProblem() must report nothing both while the writer is open
// and after finish().
void TestAacM4aWriter::fileIsOwnerOnly() {
    // Even with a permissive umask, and over an existing world-readable file.
#ifndef _WIN32
    const mode_t old = ::umask(0);
#endif
    const QString fresh = m_dir.filePath(QStringLiteral("fresh.m4a"));
    const QString existing = m_dir.filePath(QStringLiteral("existing.m4a"));
    {
        QFile f(existing);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                 QFileDevice::ReadGroup));
    }
    // The loop runs once for a path that does not exist and once for a path that already exists.
    for (const QString& path : {fresh, existing}) {
        AacM4aWriter w;
        w.open(path, 16000, 1, 128000);
        QVERIFY2(accessProblem(path).isEmpty(), qPrintable(accessProblem(path)));
        w.finish();
        QVERIFY2(accessProblem(path).isEmpty(), qPrintable(accessProblem(path)));
    }
#ifndef _WIN32
    ::umask(old);
#endif
}

// The writer is destroyed without finish(). The probe then still has to find 24000 samples, which
// is 1.5 s of AAC.
void TestAacM4aWriter::destroyedUnfinishedStaysValid() {
    const QString path = m_dir.filePath(QStringLiteral("unfinished.m4a"));
    const auto pcm = tone(24000);
    {
        AacM4aWriter w;
        w.open(path, 16000, 1, 128000);
        w.write(pcm.data(), qsizetype(pcm.size()));
    }
    const AudioProbe p = probeAudioFile(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QStringLiteral("aac"));
    QVERIFY(std::abs(p.durationS - 1.5) < 0.07);
}

// The parent folders do not exist, so open() must throw. The message prefix is checked, the writer
// stays closed, and no file is left at the path. Any other exception type escapes the catch and
// fails the case.
void TestAacM4aWriter::unwritablePathFails() {
    const QString path = m_dir.filePath(QStringLiteral("no/such/dir/x.m4a"));
    AacM4aWriter w;
    bool failed = false;
    try {
        w.open(path, 16000, 1, 128000);
    } catch (const AudioCaptureException& e) {
        failed = e.message().startsWith(QStringLiteral("无法创建录音文件"));
    }
    QVERIFY(failed);
    QVERIFY(!w.isOpen());
    QVERIFY(!QFile::exists(path));
}

void TestAacM4aWriter::failedWriteFailsTheWriter_data() {
    QTest::addColumn<int>("chunk"); // samples per write
    // One write of many frames, failing part-way: the frames before the failure were encoded already.
    QTest::newRow("one large write") << 40 * 1024 + 500;
    QTest::newRow("small writes") << 1500;
}

// FileSizeLimit caps the size of files this process may write, for as long as it is in scope. 30 s
// of tone (480000 samples) cannot fit into 16 KB, so some write must throw. After that the writer
// must stay failed, and the limit is lifted before a fresh writer reuses the same path.
void TestAacM4aWriter::failedWriteFailsTheWriter() {
#ifdef _WIN32
    QSKIP("Windows has no per-process file size limit to make the disk full");
#else
    QFETCH(int, chunk);
    // The chunk is part of the name, so the two rows do not share a file.
    const QString path = m_dir.filePath(QStringLiteral("limited_%1.m4a").arg(chunk));
    const auto pcm = tone(16000 * 30);
    AacM4aWriter w;
    {
        FileSizeLimit limit(16 * 1024);
        w.open(path, 16000, 1, 128000);
        QString firstError;
        size_t offset = 0;
        // The loop stops at the first error, or when the next whole chunk would run past the end
        // of the buffer.
        while (firstError.isEmpty() && offset + size_t(chunk) <= pcm.size()) {
            try {
                w.write(pcm.data() + offset, chunk);
            } catch (const AudioCaptureException& e) {
                firstError = e.message();
            }
            offset += size_t(chunk);
        }
        QVERIFY2(!firstError.isEmpty(), "30 s of audio do not fit into 16 KB");
        QVERIFY(w.hasFailed());
        // Failed for good: later writes and the finish report the same error and encode nothing more.
        const qint64 written = w.samplesWritten();
        QVERIFY_THROWS_EXCEPTION(AudioCaptureException, w.write(pcm.data(), 1024));
        QCOMPARE(w.samplesWritten(), written);
        try {
            w.finish();
            QFAIL("finish() of a failed writer succeeded");
        } catch (const AudioCaptureException& e) {
            QCOMPARE(e.message(), firstError);
        }
        QVERIFY(!w.isOpen());
    }
    // A writer is not reused after a failure, but the next one on a disk with room works.
    AacM4aWriter next;
    next.open(path, 16000, 1, 128000);
    next.write(pcm.data(), 16000);
    next.finish();
    QVERIFY(!next.hasFailed());
    QVERIFY(probeAudioFile(path).ok);
#endif
}

// Only root can hand a file to another owner, so the case needs root. open() must refuse a file
// that belongs to uid 65534 and leave its bytes unchanged.
void TestAacM4aWriter::refusesAnotherUsersFile() {
#ifdef _WIN32
    QSKIP("Windows creates the file anew: another user's file is deleted only where the user may (wine has no owners)");
#else
    if (::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QString path = m_dir.filePath(QStringLiteral("someone_elses.m4a"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("theirs");
    }
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    AacM4aWriter w;
    QVERIFY_THROWS_EXCEPTION(AudioCaptureException, w.open(path, 16000, 1, 128000));
    QVERIFY(!w.isOpen());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("theirs"));
#endif
}

QTEST_GUILESS_MAIN(TestAacM4aWriter)
#include "test_aac_m4a_writer.moc"
