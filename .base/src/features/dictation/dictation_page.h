#pragma once

// The page at /dictation: hold the microphone button to record, let go to transcribe, polish and save; copy
// hands the polished text on. The page draws everything from its DictationState.

#include "widgets/titled_page.h"

class DictationState;
class ErrorBox;
class MicButton;
class ProgressRing;
class ProviderContainer;
class QPushButton;
class TextView;
class ChipFlow;

class DictationPage : public TitledPage {
    Q_OBJECT
public:
    explicit DictationPage(ProviderContainer& container, QWidget* parent = nullptr);

    DictationState* state() const { return m_state; }
    MicButton* micButton() const { return m_mic; }
    TextView* statusView() const { return m_status; }
    ErrorBox* errorBox() const { return m_error; }
    QPushButton* copyButton() const { return m_copyButton; }
    TextView* hintView() const { return m_hint; }
    TextView* rawView() const { return m_raw; }
    TextView* polishedView() const { return m_polished; }
    ChipFlow* chips() const { return m_chips; }
    bool emptyStateShown() const;
    ProgressRing* busyRing() const { return m_ring; }

private:
    void render();
    void showSettingsDialog();

    DictationState* m_state;
    TextView* m_status;
    ProgressRing* m_ring;
    ErrorBox* m_error;
    QWidget* m_empty;
    QWidget* m_rawBlock;
    TextView* m_raw;
    QWidget* m_polishedBlock;
    TextView* m_polished;
    ChipFlow* m_chips;
    QPushButton* m_copyButton;
    MicButton* m_mic;
    TextView* m_hint;
};
