#include "audio/qt_audio_recorder.h"

#include "audio/ffmpeg_library.h"
#include "common/errors.h"
#include "common/latch.h"
#include "common/log.h"

#include <QAudioSource>
#include <QDebug>
#include <QFile>
#include <QMediaDevices>
#include <QPointer>
#include <QThread>
#include <qcoro/qcorofuture.h>
#include <chrono>
#include <utility>

namespace {

const QString kNoDevice = QStringLiteral("没有可用的麦克风设备，请连接麦克风后重试。");
// Until the first audio has come the input is read this often, then every kReadIntervalMs: the backend signals
// nothing when the server's data arrives, so the first words would otherwise wait for the next read.
constexpr int kFirstReadIntervalMs = 2;
constexpr int kReadIntervalMs = 20;
// The fragment asked of the sound server: the first buffer is sent once this much has been captured.
constexpr int kFragmentUs = 10000;

const QString kNotSaved = QStringLiteral("录音未能保存（无法写入录音文件，磁盘可能已满），请检查磁盘空间后重试。");

} // namespace

std::unique_ptr<AudioRecorderPlugin> createPlatformAudioRecorder() {
    return std::make_unique<QtAudioRecorder>();
}

// The input, on the capture thread. Every call comes from the recorder as a queued call, and everything it reports
// goes back to the recorder the same way, so the recorder sees the buffers and the ends of openings and closings
// in the order they happened here.
class QtAudioRecorder::Capture : public QObject {
public:
    explicit Capture(QtAudioRecorder* recorder) : m_recorder(recorder) {
        m_poll.setTimerType(Qt::PreciseTimer);
        // The PulseAudio backend signals readyRead once per fragment of the source, which a source of fixed
        // latency makes 100-130 ms; reading every 20 ms takes the audio as soon as the server has sent it.
        connect(&m_poll, &QTimer::timeout, this, &Capture::read);
    }
    ~Capture() override { closeNow(); }

    void open(quint64 session, quint64 openId, const QAudioDevice& device, const QAudioFormat& format,
              bool firstOfRecording, const std::function<void(std::optional<QString>)>& opened) {
        closeNow();
        m_session = session;
        m_openId = openId;
        m_first = firstOfRecording;
        m_source = std::make_unique<QAudioSource>(device, format);
        // Ask PulseAudio for 10 ms fragments: the first buffer, and with it the first spoken word, stays close to
        // the press on sources that can lower their latency.
        m_source->setBufferSize(format.bytesForDuration(kFragmentUs));
        connect(m_source.get(), &QAudioSource::stateChanged, this, &Capture::onStateChanged);
        m_io = m_source->start();
        std::optional<QString> failure;
        if (!m_io || m_source->error() != QAudio::NoError) {
            failure = QDebug::toString(m_source->error());
            closeNow();
        } else {
            connect(m_io.data(), &QIODevice::readyRead, this, &Capture::read);
            m_poll.start(m_first ? kFirstReadIntervalMs : kReadIntervalMs);
        }
        report([opened, failure](QtAudioRecorder*) { opened(failure); });
    }

    void close(bool flush, const std::function<void()>& closed) {
        if (flush && m_io && m_io->bytesAvailable() > 0)
            read();
        closeNow();
        if (closed)
            report([closed](QtAudioRecorder*) { closed(); });
    }

    void closeNow() {
        m_poll.stop();
        if (!m_source)
            return;
        m_source->disconnect(this);
        if (m_io)
            m_io->disconnect(this);
        m_source->stop();
        m_io = nullptr;
        // Deleting it now could free the source inside its own signal; this thread's loop deletes it next turn
        // (or, at the end, the thread as it finishes).
        m_source.release()->deleteLater();
    }

private:
    void read() {
        if (!m_io)
            return;
        QByteArray data = m_io->readAll();
        if (data.isEmpty())
            return;
        qint64 capturedAt = 0;
        if (std::exchange(m_first, false)) {
            capturedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
            m_poll.setInterval(kReadIntervalMs);
        }
        report([session = m_session, data = std::move(data), capturedAt](QtAudioRecorder* r) {
            r->onData(session, data, capturedAt);
        });
    }

    void onStateChanged() {
        if (!m_source)
            return;
        const QAudio::Error error = m_source->error();
        if (m_source->state() == QAudio::StoppedState && error != QAudio::NoError)
            report([openId = m_openId, why = QDebug::toString(error)](QtAudioRecorder* r) {
                r->onSourceStopped(openId, why);
            });
    }

    // The recorder outlives this thread's work: it stops the thread before it goes.
    template <typename F>
    void report(F f) {
        QMetaObject::invokeMethod(m_recorder, [r = m_recorder, f = std::move(f)] { f(r); }, Qt::QueuedConnection);
    }

    QtAudioRecorder* m_recorder;
    std::unique_ptr<QAudioSource> m_source;
    QPointer<QIODevice> m_io;
    QTimer m_poll{this};
    quint64 m_session = 0;
    quint64 m_openId = 0;
    bool m_first = false;
};

QtAudioRecorder::QtAudioRecorder(QObject* parent) : QObject(parent) {
    // Qt 6.4 reports neither a failed stream nor, reliably, a changed device list when a PulseAudio source
    // goes away: the capture just stops delivering. So while recording, the device list is also polled.
    m_watch.setInterval(500);
    connect(&m_watch, &QTimer::timeout, this, &QtAudioRecorder::onDevicesChanged);
}

QtAudioRecorder::~QtAudioRecorder() {
    if (m_capture) {
        Capture* capture = m_capture;
        QMetaObject::invokeMethod(capture, [capture] { capture->closeNow(); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_capture;
        delete m_thread;
    }
    // m_writer finalises an unfinished file in its destructor.
}

QAudioDevice QtAudioRecorder::findDevice() const {
    // The device is always chosen explicitly: the configured id, else the default input of this moment.
    if (!m_config.device.isEmpty()) {
        const QByteArray id = m_config.device.toUtf8();
        const auto inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice& dev : inputs)
            if (dev.id() == id)
                return dev;
        return {};
    }
    return QMediaDevices::defaultAudioInput();
}

void QtAudioRecorder::watchDevices() {
    if (m_devices)
        return;
    // The first QMediaDevices connects to the sound server and lists its devices, which takes a while.
    m_devices = std::make_unique<QMediaDevices>();
    connect(m_devices.get(), &QMediaDevices::audioInputsChanged, this, &QtAudioRecorder::onDevicesChanged);
}

QCoro::Task<> QtAudioRecorder::start(RecordConfig config, QString path) {
    if (m_recording)
        throw AudioCaptureException(QStringLiteral("录音已在进行中"));
    if (config.encoder != AudioEncoder::aacLc)
        throw AudioCaptureException(QStringLiteral("不支持的录音编码"));
    m_config = config;
    m_format = QAudioFormat();
    m_format.setSampleRate(config.sampleRate);
    m_format.setChannelCount(config.numChannels);
    m_format.setSampleFormat(QAudioFormat::Int16);

    watchDevices();
    const QAudioDevice device = findDevice();
    if (device.isNull())
        throw AudioCaptureException(kNoDevice);
    if (!device.isFormatSupported(m_format))
        throw AudioCaptureException(QStringLiteral("麦克风不支持 %1 Hz 单声道 16 位录音").arg(config.sampleRate));

    // The first recording of the process loads FFmpeg (audio/ffmpeg_library.h) on a thread of its own while the
    // microphone opens; what the microphone captures meanwhile waits in memory until the file is open.
    QFuture<void> loading = loadFfmpegInBackground();
    ++m_session;
    m_carry.clear();
    m_early.clear();
    m_writeError = nullptr;
    m_gotData = false;
    m_firstCapturedAt = 0;
    m_opening = true;
    const QPointer<QtAudioRecorder> self(this);
    auto opened = std::make_shared<Latch>();
    auto failure = std::make_shared<std::optional<QString>>();
    openSource(device, [opened, failure](std::optional<QString> why) {
        *failure = std::move(why);
        opened->open();
    });
    co_await Latch::wait(opened);
    if (!self)
        co_return;
    if (*failure) {
        m_opening = false;
        m_sourceOpen = false;
        throw AudioCaptureException(QStringLiteral("无法打开麦克风（%1）").arg(**failure));
    }
    if (!loading.isFinished()) {
        co_await loading;
        if (!self)
            co_return;
    }
    m_opening = false;
    try {
        m_writer.open(path, config.sampleRate, config.numChannels, config.bitRate);
    } catch (...) {
        closeSource(false);
        m_early.clear();
        throw;
    }
    m_path = path;
    m_recording = true;
    m_watch.start();
    if (!m_early.isEmpty())
        consume(std::exchange(m_early, QByteArray()));
}

void QtAudioRecorder::openSource(const QAudioDevice& device, std::function<void(std::optional<QString>)> opened) {
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("mirelo-capture"));
        m_capture = new Capture(this);
        m_capture->moveToThread(m_thread);
        m_thread->start();
    }
    m_deviceId = device.id();
    m_sourceOpen = true;
    const bool first = !m_gotData;
    QMetaObject::invokeMethod(
        m_capture,
        [capture = m_capture, session = m_session, openId = ++m_openId, device, format = m_format, first,
         opened = std::move(opened)] { capture->open(session, openId, device, format, first, opened); },
        Qt::QueuedConnection);
}

void QtAudioRecorder::closeSource(bool flush, std::function<void()> closed) {
    m_sourceOpen = false;
    if (!m_capture) {
        if (closed)
            closed();
        return;
    }
    QMetaObject::invokeMethod(
        m_capture, [capture = m_capture, flush, closed = std::move(closed)] { capture->close(flush, closed); },
        Qt::QueuedConnection);
}

void QtAudioRecorder::onData(quint64 session, const QByteArray& data, qint64 capturedAt) {
    if (session != m_session || m_writeError || (!m_opening && !m_writer.isOpen()))
        return;
    if (capturedAt && !m_firstCapturedAt)
        m_firstCapturedAt = capturedAt;
    if (m_opening) {
        m_early += data;
        if (!m_gotData) {
            m_gotData = true;
            Q_EMIT firstBuffer();
        }
        return;
    }
    consume(data);
}

void QtAudioRecorder::consume(QByteArray data) {
    if (!m_carry.isEmpty()) {
        data.prepend(m_carry);
        m_carry.clear();
    }
    const qsizetype frameBytes = qsizetype(sizeof(qint16)) * m_config.numChannels;
    const qsizetype usable = data.size() - data.size() % frameBytes;
    if (usable < data.size())
        m_carry = data.mid(usable);
    if (usable == 0)
        return;
    try {
        m_writer.write(reinterpret_cast<const qint16*>(data.constData()), usable / qsizetype(sizeof(qint16)));
    } catch (...) {
        // Disk full or an encoder failure: the recording has a hole from here on, so capturing more is pointless.
        m_writeError = std::current_exception();
        closeSource(false);
        Q_EMIT failed();
        return;
    }
    // After the file has it: what the tap sees is always what the recording holds.
    if (m_tap)
        m_tap(reinterpret_cast<const qint16*>(data.constData()), usable / qsizetype(sizeof(qint16)));
    if (!m_gotData) {
        m_gotData = true;
        Q_EMIT firstBuffer();
    }
}

void QtAudioRecorder::onSourceStopped(quint64 openId, const QString& error) {
    if (!m_recording || !m_sourceOpen || openId != m_openId)
        return;
    debugLog(QStringLiteral("AudioRecorder: input stopped (%1), pausing").arg(error));
    interrupt();
}

void QtAudioRecorder::onDevicesChanged() {
    if (!m_recording)
        return;
    if (m_sourceOpen) {
        // The device we capture from is no longer listed: it was unplugged.
        bool present = false;
        const auto inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice& dev : inputs)
            present = present || dev.id() == m_deviceId;
        if (!present) {
            debugLog(QStringLiteral("AudioRecorder: input device removed, pausing"));
            interrupt();
        }
        return;
    }
    tryResume();
}

void QtAudioRecorder::interrupt() {
    if (!m_sourceOpen)
        return;
    // What the input still held is kept; an odd byte left after it belongs to no sample of the next capture. The
    // pause is announced once that last audio is in the file: nothing more arrives until the input is back.
    closeSource(true, [this, session = m_session] {
        if (session != m_session)
            return;
        m_carry.clear();
        Q_EMIT interrupted();
    });
}

void QtAudioRecorder::tryResume() {
    if (!m_recording || m_sourceOpen || m_writeError || m_config.audioInterruption != AudioInterruptionMode::pause)
        return;
    const QAudioDevice device = findDevice();
    if (device.isNull())
        return;
    openSource(device, [this, session = m_session, openId = m_openId + 1](std::optional<QString> failure) {
        if (session != m_session || openId != m_openId || !m_recording)
            return;
        if (failure) {
            m_sourceOpen = false;
            debugLog(QStringLiteral("AudioRecorder: resume failed: 无法打开麦克风（%1）").arg(*failure));
            return;
        }
        debugLog(QStringLiteral("AudioRecorder: input back, resuming"));
        Q_EMIT resumed();
    });
}

QCoro::Task<bool> QtAudioRecorder::isRecording() {
    co_return m_recording;
}

QCoro::Task<std::optional<QString>> QtAudioRecorder::stop() {
    if (!m_recording)
        co_return std::nullopt;
    m_recording = false;
    m_watch.stop();
    if (m_sourceOpen) {
        // The buffers read before the close, the last ones included, are in the file once it has answered.
        const QPointer<QtAudioRecorder> self(this);
        auto closed = std::make_shared<Latch>();
        closeSource(true, [closed] { closed->open(); });
        co_await Latch::wait(closed);
        if (!self)
            co_return std::nullopt;
    }
    const QString path = m_path;
    m_path.clear();
    std::exception_ptr error = std::exchange(m_writeError, nullptr);
    try {
        m_writer.finish();
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    if (error) {
        // Part of the recording is missing: hand nothing on as if it were whole.
        QFile::remove(path);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            debugLogError(QStringLiteral("AudioRecorder: recording not saved: "), e);
        }
        throw AudioCaptureException(kNotSaved);
    }
    co_return path;
}

QCoro::Task<> QtAudioRecorder::dispose() {
    if (m_recording) {
        try {
            (void)co_await stop();
        } catch (const std::exception& e) {
            // A recording being thrown away: its failure concerns nobody any more.
            debugLogError(QStringLiteral("AudioRecorder: dispose: "), e);
        }
    }
    m_devices.reset();
}
