#pragma once

// The state and operations of the dictation screen: press and hold to record, release to transcribe, polish
// and save; a failed polish can be retried on the same transcript; the copy button hands the polished text on.

#include "features/common/page_state.h"

#include <QPointer>
#include <QStringList>
#include <memory>
#include <optional>

class ApiClient;
class AudioRecorderService;
class ImeChannel;
class LocalStore;
class ProviderContainer;

class DictationState : public PageState {
    Q_OBJECT
public:
    explicit DictationState(ProviderContainer& container, QObject* parent = nullptr);
    ~DictationState() override;

    bool pressing = false;
    bool busy = false;
    bool recording = false;
    bool released = false;
    QString rawText;
    QString polishedText;
    QStringList changes;
    QString statusText = QStringLiteral("按住下方按钮开始口述");
    std::optional<QString> errorText;
    bool retryOffered = false;

    // Pointer handling of the microphone button.
    void _onMicPointerDown();
    void _onMicPointerUp();
    void _onMicPointerCancel();

    QCoro::Task<> _onPressStart();
    void _onPressEnd();
    QCoro::Task<> _onCancel();
    QCoro::Task<> _finishPipeline();
    QCoro::Task<> _retryPolishOnly();
    QCoro::Task<> _copy();

    // The permission dialog's "打开设置".
    void openAppSettings();

Q_SIGNALS:
    // Every snack bar shown by the page goes (a new press started).
    void snackBarsCleared();
    // The microphone was refused for good: the page shows the dialog that leads to the system settings.
    void settingsDialogRequested();

private:
    // Polishes the transcript, shows the result and saves it (the end of a pipeline and the retry).
    QCoro::Task<> polishAndSave(QPointer<PageState> self);
    void showServiceFailure(const std::exception& e);

    bool m_starting = false;
    bool m_cancelledWhileStarting = false;
    QPointer<ProviderContainer> m_container;
    std::shared_ptr<AudioRecorderService> m_audio;
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<LocalStore> m_store;
    std::shared_ptr<ImeChannel> m_ime;
};
