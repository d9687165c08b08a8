#include "audio/qt_audio_recorder.h"

#include "audio/ffmpeg_library.h"
#include "common/errors.h"
#include "common/log.h"

#include <QAudioSource>
#include <QDebug>
#include <QFile>
#include <QMediaDevices>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace {

const QString kNoDevice = QStringLiteral("没有可用的麦克风设备，请连接麦克风后重试。");
const QString kNotSaved = QStringLiteral("录音未能保存（无法写入录音文件，磁盘可能已满），请检查磁盘空间后重试。");

} // namespace

std::unique_ptr<AudioRecorderPlugin> createPlatformAudioRecorder() {
    return std::make_unique<QtAudioRecorder>();
}

QtAudioRecorder::QtAudioRecorder(QObject* parent) : QObject(parent) {
    // Qt 6.4 reports neither a failed stream nor, reliably, a changed device list when a PulseAudio source
    // goes away: the capture just stops delivering. So while recording, the device list is also polled.
    m_watch.setInterval(500);
    connect(&m_watch, &QTimer::timeout, this, &QtAudioRecorder::onDevicesChanged);
    // The PulseAudio backend signals readyRead once per fragment of the source, which a source of fixed
    // latency makes 100-130 ms; reading every 20 ms takes the audio as soon as the server has sent it.
    m_poll.setInterval(20);
    m_poll.setTimerType(Qt::PreciseTimer);
    connect(&m_poll, &QTimer::timeout, this, &QtAudioRecorder::onReadyRead);
}

QtAudioRecorder::~QtAudioRecorder() {
    closeSource();
    // The recorder itself is never destroyed from the source's signals, so the source can go right away.
    delete m_retired.data();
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

    if (!m_devices) {
        m_devices = std::make_unique<QMediaDevices>();
        connect(m_devices.get(), &QMediaDevices::audioInputsChanged, this, &QtAudioRecorder::onDevicesChanged);
    }
    const QAudioDevice device = findDevice();
    if (device.isNull())
        throw AudioCaptureException(kNoDevice);
    if (!device.isFormatSupported(m_format))
        throw AudioCaptureException(QStringLiteral("麦克风不支持 %1 Hz 单声道 16 位录音").arg(config.sampleRate));

    // The first recording of the process loads FFmpeg (audio/ffmpeg_library.h) on a thread of its own while the
    // microphone opens; what the microphone captures meanwhile waits in memory until the file is open.
    QFuture<void> loading = loadFfmpegInBackground();
    m_carry.clear();
    m_early.clear();
    m_writeError = nullptr;
    m_gotData = false;
    m_opening = true;
    try {
        openSource(device);
    } catch (...) {
        m_opening = false;
        throw;
    }
    if (!loading.isFinished()) {
        const QPointer<QtAudioRecorder> self(this);
        co_await loading;
        if (!self)
            co_return;
    }
    m_opening = false;
    try {
        m_writer.open(path, config.sampleRate, config.numChannels, config.bitRate);
    } catch (...) {
        closeSource();
        m_early.clear();
        throw;
    }
    m_path = path;
    m_recording = true;
    m_watch.start();
    if (!m_early.isEmpty())
        consume(std::exchange(m_early, QByteArray()));
}

void QtAudioRecorder::openSource(const QAudioDevice& device) {
    m_source = std::make_unique<QAudioSource>(device, m_format);
    // Ask PulseAudio for 20 ms fragments: the first buffer, and with it the first spoken word, stays close to
    // the press on sources that can lower their latency.
    m_source->setBufferSize(m_format.bytesForDuration(20000));
    connect(m_source.get(), &QAudioSource::stateChanged, this, &QtAudioRecorder::onStateChanged);
    m_io = m_source->start();
    if (!m_io || m_source->error() != QAudio::NoError) {
        const QAudio::Error error = m_source->error();
        closeSource();
        throw AudioCaptureException(QStringLiteral("无法打开麦克风（%1）").arg(QDebug::toString(error)));
    }
    m_deviceId = device.id();
    connect(m_io.data(), &QIODevice::readyRead, this, &QtAudioRecorder::onReadyRead);
    m_poll.start();
}

void QtAudioRecorder::closeSource() {
    m_poll.stop();
    if (!m_source)
        return;
    m_source->disconnect(this);
    if (m_io)
        m_io->disconnect(this);
    m_source->stop();
    m_io = nullptr;
    // Deleting it now could free the source inside its own signal; the event loop deletes it on its next turn.
    m_retired = m_source.release();
    m_retired->deleteLater();
}

void QtAudioRecorder::onReadyRead() {
    if (!m_io || m_writeError || (!m_opening && !m_writer.isOpen()))
        return;
    QByteArray data = m_io->readAll();
    if (data.isEmpty())
        return;
    if (m_opening) {
        m_early += data;
        if (!m_gotData) {
            m_gotData = true;
            Q_EMIT firstBuffer();
        }
        return;
    }
    consume(std::move(data));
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
        closeSource();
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

void QtAudioRecorder::onStateChanged() {
    if (!m_source || !m_recording)
        return;
    const QAudio::Error error = m_source->error();
    if (m_source->state() == QAudio::StoppedState && error != QAudio::NoError) {
        debugLog(QStringLiteral("AudioRecorder: input stopped (%1), pausing").arg(QDebug::toString(error)));
        interrupt();
    }
}

void QtAudioRecorder::onDevicesChanged() {
    if (!m_recording)
        return;
    if (m_source) {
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
    if (!m_source)
        return;
    if (m_io && m_io->bytesAvailable() > 0)
        onReadyRead();
    closeSource();
    m_carry.clear();
    Q_EMIT interrupted();
}

void QtAudioRecorder::tryResume() {
    if (!m_recording || m_source || m_writeError || m_config.audioInterruption != AudioInterruptionMode::pause)
        return;
    const QAudioDevice device = findDevice();
    if (device.isNull())
        return;
    try {
        openSource(device);
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("AudioRecorder: resume failed: "), e);
        return;
    }
    debugLog(QStringLiteral("AudioRecorder: input back, resuming"));
    Q_EMIT resumed();
}

QCoro::Task<bool> QtAudioRecorder::isRecording() {
    co_return m_recording;
}

QCoro::Task<std::optional<QString>> QtAudioRecorder::stop() {
    if (!m_recording)
        co_return std::nullopt;
    m_recording = false;
    m_watch.stop();
    if (m_io && m_io->bytesAvailable() > 0)
        onReadyRead();
    closeSource();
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
