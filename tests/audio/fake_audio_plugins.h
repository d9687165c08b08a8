#pragma once

#include "common/errors.h"
#include "audio/audio_recorder_plugin.h"
#include "audio/microphone_permission.h"

#include <QFile>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <QStringList>
#include <chrono>
#include <memory>
#include <vector>

// A recorder that writes given bytes to the path at start and yields what the test says at stop.
struct FakeRecorderState {
    QByteArray content = QByteArrayLiteral("fake-m4a");
    bool createFile = true;
    bool yieldPath = true; // stop yields the path, else nothing
    QString yieldOverride; // when set, stop yields this instead
    bool failStart = false;
    bool failStop = false;
    bool failIsRecording = false;
    bool suspendInDispose = false; // dispose waits one event-loop turn, as a real device release may
    int startDelayMs = 0;          // a device that takes this long to open
    int stopDelayMs = 0;           // and this long to close
    bool recording = false;
    QString path;
    RecordConfig config;
    QStringList calls;
    PcmTap tap; // as the service set it for the recording: a test hands it "captured" samples

    // Samples the microphone captures now (nothing when no recording is running).
    void capture(const std::vector<qint16>& pcm, qsizetype from = 0, qsizetype count = -1) {
        const qsizetype n = count < 0 ? qsizetype(pcm.size()) - from : count;
        // In pieces as a device delivers them.
        for (qsizetype at = from; at < from + n && recording && tap; at += 320)
            tap(pcm.data() + at, std::min<qsizetype>(320, from + n - at));
    }
};

class FakeRecorder : public AudioRecorderPlugin {
public:
    explicit FakeRecorder(std::shared_ptr<FakeRecorderState> s) : s(std::move(s)) {}
    void setPcmTap(PcmTap tap) override { s->tap = std::move(tap); }
    QCoro::Task<> start(RecordConfig config, QString path) override {
        s->calls << QStringLiteral("start");
        if (s->startDelayMs > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(s->startDelayMs));
        if (s->failStart)
            throw AudioCaptureException(QStringLiteral("没有可用的麦克风设备，请连接麦克风后重试。"));
        s->config = config;
        s->path = path;
        if (s->createFile) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly))
                f.write(s->content);
        } else {
            QFile::remove(path); // a recorder that leaves no file where it was told to write
        }
        s->recording = true;
        co_return;
    }
    QCoro::Task<bool> isRecording() override {
        s->calls << QStringLiteral("isRecording");
        if (s->failIsRecording)
            throw StateError(QStringLiteral("isRecording failed"));
        co_return s->recording;
    }
    QCoro::Task<std::optional<QString>> stop() override {
        s->calls << QStringLiteral("stop");
        if (s->stopDelayMs > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(s->stopDelayMs));
        if (s->failStop)
            throw AudioCaptureException(QStringLiteral("stop failed"));
        const bool was = s->recording;
        s->recording = false;
        if (!s->yieldOverride.isNull()) {
            const QString y = s->yieldOverride;
            co_return y;
        }
        if (!was || !s->yieldPath)
            co_return std::nullopt;
        const QString path = s->path; // QCoro 0.8 moves from an lvalue given to co_return
        co_return path;
    }
    QCoro::Task<> dispose() override {
        s->calls << QStringLiteral("dispose");
        if (s->suspendInDispose) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(0);
            co_await timer;
            s->calls << QStringLiteral("disposed");
        }
    }
    std::shared_ptr<FakeRecorderState> s;
};

struct FakePermissionState {
    PermissionStatus current = PermissionStatus::granted;
    PermissionStatus afterRequest = PermissionStatus::granted;
    int requests = 0;
};

class FakePermission : public MicrophonePermissionPlugin {
public:
    explicit FakePermission(std::shared_ptr<FakePermissionState> s) : s(std::move(s)) {}
    QCoro::Task<PermissionStatus> status() override { co_return s->current; }
    QCoro::Task<PermissionStatus> request() override {
        ++s->requests;
        s->current = s->afterRequest;
        co_return s->current;
    }
    QCoro::Task<bool> openAppSettings() override { co_return false; }
    std::shared_ptr<FakePermissionState> s;
};
