#include "app/first_frame.h"
#include "app/ui_stall_probe.h"
#include "app/mirelo_app.h"
#include "store/storage_location.h"
#include "app/app_router.h"
#include "common/coro.h"
#include "common/log.h"
#include "common/quit_on_signal.h"
#include "shell/bootstrap.h"
#include "shell/dictate_controller.h"
#include "store/desktop_prefs.h"
#include "shell/settings_applier.h"
#include "shell/single_instance.h"
#include "shell/qt_window_layer.h"
#ifdef _WIN32
#include "shell/windows/windows_window_layer.h"
#endif
#include "audio/qt_audio_recorder.h"
#include "store/box_store.h"
#include "channel/native_host.h"
#include "providers/provider_container.h"
#include "providers/providers.h"
#include "audio/audio_recorder_service.h"
#include "store/local_store.h"
#include "api/local_service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Storage that cannot be opened ends start-up before any window is shown, with the reason on stderr.
template <typename F>
bool startupStep(F&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirelo: start-up failed: %s\n", e.what());
        return false;
    }
}

qlonglong epochNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void traceDictation(ProviderContainer& container) {
    auto& controller = container.read(desktopDictateControllerProvider);
    QObject::connect(&controller, &DesktopDictateController::changed, &controller, [&controller] {
        const DesktopDictateState& s = controller.state();
        // The words recognised so far (segments), when there are any, after a third tab.
        const QByteArray live = s.liveText.isEmpty() ? QByteArray() : "\tlive:" + s.liveText.toUtf8();
        std::printf("mirelo-dictate %lld %d %s\t%s%s\n", epochNs(), static_cast<int>(s.phase),
                    s.status.toUtf8().constData(), s.error.value_or(QString()).toUtf8().constData(), live.constData());
        std::fflush(stdout);
    });
    // UI-thread stalls while a dictation runs and for 1.5 s after its last change (the bar going back to the hub),
    // measured from a thread of its own (app/ui_stall_probe.h). It runs only then, so the idle figures stay those
    // of an idle process.
    auto* probe = new UiStallProbe(&controller);
    auto* quiet = new QTimer(&controller);
    quiet->setSingleShot(true);
    quiet->setInterval(1500);
    QObject::connect(quiet, &QTimer::timeout, probe, &UiStallProbe::stop);
    QObject::connect(&controller, &DesktopDictateController::changed, probe, [&controller, probe, quiet] {
        probe->start();
        if (controller.state().phase == DesktopDictatePhase::listening ||
            controller.state().phase == DesktopDictatePhase::processing)
            quiet->stop();
        else
            quiet->start();
    });
    if (auto* mic = dynamic_cast<QtAudioRecorder*>(container.read(audioRecorderProvider).recorder())) {
        // The time the capture thread read it from the sound server.
        QObject::connect(mic, &QtAudioRecorder::firstBuffer, mic, [mic] {
            std::printf("mirelo-first-audio-buffer %lld\n", static_cast<long long>(mic->firstBufferCapturedAt()));
            std::fflush(stdout);
        });
    }
}

// In a Wayland session the application runs as an X client of XWayland. Wayland gives a client no say over its
// windows' places and stacking: a native voice bar could neither stay above the other windows nor stay out of the
// keyboard focus, and would take the focus from the very field the text is for. X windows keep the hints our window
// layer sets (on top, no input), and the insertion finds native Wayland windows its own way (host/linux). Only the
// global key grab is lost: X keys reach it only while an X window has the focus, so the hotkey there is a desktop
// key binding that runs `mirelo --toggle` (设置 shows it). A desktop-wide QT_QPA_PLATFORM=wayland is meant for
// ordinary windows and is overridden too; any other choice (offscreen, a test's) stands.
void preferXWayland() {
#ifdef Q_OS_LINUX
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        (chosen.isEmpty() || chosen.startsWith("wayland")))
        qputenv("QT_QPA_PLATFORM", "xcb");
#endif
}

} // namespace

// Start-up order: each step finishes before the next, except the boxes' opening (awaited before they are read);
// what can wait runs after the first frame.
int main(int argc, char* argv[]) {
    preferXWayland(); // before the platform is chosen
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("mirelo"));
    // The process lives in the tray: hiding the hub must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per user: a later start hands its request to the running one and ends.
    const bool toggle = QCoreApplication::arguments().contains(QStringLiteral("--toggle"));
    const QString request = toggle ? QStringLiteral("toggle") : QStringLiteral("show");
    if (SingleInstance::sendToRunning(request))
        return 0;
    if (toggle) {
        std::fprintf(stderr, "mirelo: no running instance to toggle\n");
        return 1;
    }
    SingleInstance instance;
    if (!instance.listen())
        return SingleInstance::sendToRunning(request) ? 0 : 1;
    // A session that ends or a `kill` quits like the tray's 退出 does.
    quitOnTerminationSignals();

    // The storage folder is checked now; its boxes open on a thread of their own while the window is built, and
    // are waited for below, before anything reads them and before the window is shown.
    if (!startupStep([] {
            BoxStore::instance().init(storageDirectory());
            BoxStore::instance().openInBackground(LocalStore::boxNames() << DesktopPrefs::boxName());
        }))
        return 1;
    ProviderContainer container;

    // The views read the shell's state from the container: the bootstrap's own.
    DesktopBootstrap& shell = DesktopBootstrap::instance();
    container.overrideWithValue(shellStateProvider, shell.sharedState());
    MireloApp root(container);
    if (!startupStep([] {
            syncWait(LocalStore::instance().init());
            syncWait(DesktopPrefs::instance().init());
        }))
        return 1;
#ifdef Q_OS_WIN
    shell.window.setLayer(std::make_shared<WindowsWindowLayer>(&root));
#else
    shell.window.setLayer(std::make_shared<QtWindowLayer>(&root));
#endif
    instance.setHandler([&shell](const QString& req) {
        if (req == QLatin1String("toggle"))
            fireAndForget(shell._toggleDictate(), QStringLiteral("DesktopBootstrap toggle failed: "));
        else
            fireAndForget(shell.window.showHub(), QStringLiteral("DesktopWindow.showHub: "));
    });

    // The tones follow the hotkey dictation; the settings take effect as they are stored (from after the first
    // frame on, below: nothing can change them before it).
    DictationTones tones(container.read(desktopDictateControllerProvider));
    std::unique_ptr<DesktopSettingsApplier> settings;
    shell.tray.setOnSettings([&shell, &root]() -> QCoro::Task<> {
        co_await shell.window.showHub();
        root.router().push(QStringLiteral("/settings"));
    });
    // Started at login (see the autostart setting): the shell comes up in the tray without showing the hub.
    const bool startHidden = QCoreApplication::arguments().contains(QStringLiteral("--hidden"));

    // The window shows itself from inside the preparation (at the latest after its 800 ms fallback), so the
    // first-frame hooks go in before it.
    QCoro::Task<> prepared = shell.prepareWindow();
    afterFirstFrame(&root, [&shell, &container, &settings, startHidden] {
        // The native host answers the method channels from inside this process: its thread and its X connection
        // come up now, before the shell's tray and hotkey ask anything of it.
        registerNativeHost();
        // Applies the history retention once, and every setting stored from now on.
        settings = std::make_unique<DesktopSettingsApplier>(container, DesktopPrefs::instance());
        // Our own speech service, when the address is on this machine and nothing answers there yet: started here,
        // not before the window, where its start competed with ours for the processor (some 60 ms later first
        // frame on a busy two-core machine, for a service that answers some 200 ms sooner).
        container.read(localServiceProvider).startEarly();
        fireAndForget(container.read(localServiceProvider).ensure(), QStringLiteral("LocalService.ensure failed: "));
        fireAndForget(shell.startShell(container), QStringLiteral("DesktopBootstrap.startShell failed: "));
        if (startHidden)
            fireAndForget(shell.window.hideToTray(), QStringLiteral("DesktopWindow.hideToTray: "));
    });

    // Start-up tracing for the start-up benchmark and test: the wall-clock time of the first drawn frame.
    if (qEnvironmentVariableIsSet("MIRELO_TRACE_STARTUP"))
        traceFirstFrame(&root);
    // Dictation tracing for the end-to-end test and the latency benchmark: every state of the hotkey dictation
    // and the first captured audio buffer, with wall-clock times.
    if (qEnvironmentVariableIsSet("MIRELO_TRACE_DICTATION"))
        traceDictation(container);
    try {
        syncWait(std::move(prepared));
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopBootstrap.prepareWindow failed: "), e);
        if (!root.isVisible())
            root.show();
    }
    const int rc = QApplication::exec();
    // Whichever way the loop ended (the tray's 退出 or a signal), the tray icon goes while the application still
    // exists: the shell outlives this function, and a widget deleted after the application crashes the exit.
    try {
        syncWait(shell.tray.stop());
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopTray.stop failed: "), e);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The window layer the shell holds goes with the window it serves.
    shell.window.setLayer(nullptr);
    return rc;
}
