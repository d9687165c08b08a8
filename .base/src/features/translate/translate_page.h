#pragma once

// The page at /translate: translates a text between Chinese and English in the direction shown, shows the
// translation with a copy button, and keeps every non-empty translation in the local history.

#include "features/common/text_tool.h"

class QPlainTextEdit;
class QToolButton;

class TranslateState : public TextToolState {
    Q_OBJECT
public:
    using TextToolState::TextToolState;

    QString input = QStringLiteral("把这条发到钉钉群里，提醒大家提交周报。");
    bool zhToEn = true;

    QString directionLabel() const { return zhToEn ? QStringLiteral("中文 → 英文") : QStringLiteral("英文 → 中文"); }
    // Flips the direction; what is shown stays until the next run.
    void swapDirection();
    QCoro::Task<> _run();
};

class TranslatePage : public TextToolPage {
    Q_OBJECT
public:
    explicit TranslatePage(ProviderContainer& container, QWidget* parent = nullptr);

    TranslateState* state() const { return m_state; }
    QPlainTextEdit* inputField() const { return m_input; }
    QToolButton* swapButton() const { return m_swap; }
    TextView* directionView() const { return m_direction; }

private:
    void render();

    TranslateState* m_state;
    TextView* m_direction;
    QToolButton* m_swap;
    QPlainTextEdit* m_input;
};
