#include "audio/ffmpeg_library.h"

#include "common/errors.h"

#include <QMutex>
#include <QPromise>
#include <QThread>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

#ifndef _WIN32
#define MIRELO_STR2(x) #x
#define MIRELO_STR(x) MIRELO_STR2(x)
// The major versions the headers belong to: the structures the writer touches are those of this version.
constexpr const char* kLibraries[] = {"libavutil.so." MIRELO_STR(LIBAVUTIL_VERSION_MAJOR),
                                      "libavcodec.so." MIRELO_STR(LIBAVCODEC_VERSION_MAJOR),
                                      "libavformat.so." MIRELO_STR(LIBAVFORMAT_VERSION_MAJOR)};

FfmpegLibrary load() {
    std::vector<void*> handles;
    for (const char* name : kLibraries) {
        // Local: nothing else in the process resolves against them. Loaded for good, never closed.
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw AudioCaptureException(QStringLiteral("录音编码失败（无法加载 %1：%2）")
                                            .arg(QString::fromLatin1(name), QString::fromLocal8Bit(dlerror())));
        handles.push_back(handle);
    }
    const auto find = [&handles](const char* symbol) {
        for (void* handle : handles)
            if (void* f = dlsym(handle, symbol))
                return f;
        throw AudioCaptureException(
            QStringLiteral("录音编码失败（FFmpeg 缺少函数 %1）").arg(QString::fromLatin1(symbol)));
    };
    FfmpegLibrary lib;
#define MIRELO_FFMPEG_RESOLVE(name) lib.name = reinterpret_cast<decltype(&::name)>(find(#name));
    MIRELO_FFMPEG_FUNCTIONS(MIRELO_FFMPEG_RESOLVE)
#undef MIRELO_FFMPEG_RESOLVE
    return lib;
}
#else
FfmpegLibrary load() {
    FfmpegLibrary lib;
#define MIRELO_FFMPEG_LINKED(name) lib.name = &::name;
    MIRELO_FFMPEG_FUNCTIONS(MIRELO_FFMPEG_LINKED)
#undef MIRELO_FFMPEG_LINKED
    return lib;
}
#endif

QMutex loadMutex;
const FfmpegLibrary* loaded = nullptr;

} // namespace

QFuture<void> loadFfmpegInBackground() {
    {
        const QMutexLocker lock(&loadMutex);
        if (loaded)
            return QtFuture::makeReadyFuture();
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    QThread* thread = QThread::create([promise] {
        try {
            (void)ffmpeg();
        } catch (const std::exception&) {
            // The writer's open() calls ffmpeg() again and reports it.
        }
        promise->finish();
    });
    thread->setObjectName(QStringLiteral("mirelo-ffmpeg-load"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return future;
}

const FfmpegLibrary& ffmpeg() {
    // Not a function-local static: a failed load (a library missing) must be retried by the next recording.
    const QMutexLocker lock(&loadMutex);
    if (!loaded)
        loaded = new FfmpegLibrary(load());
    return *loaded;
}
