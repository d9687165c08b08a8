#pragma once

// The page at /speak-edit: rewrites the text of one field by the instruction in another through the service,
// shows the rewritten text with a copy button, and keeps every non-empty result in the local history (with the
// instruction as its raw text).

#include "features/common/text_tool.h"

class QLineEdit;
class QPlainTextEdit;

class SpeakEditState : public TextToolState {
    Q_OBJECT
public:
    using TextToolState::TextToolState;

    QString selectedText = QStringLiteral("咱们下周把评审搞定，OK 的话就发钉钉。");
    QString instruction = QStringLiteral("改成更正式的语气");

    QCoro::Task<> _run();
};

class SpeakEditPage : public TextToolPage {
    Q_OBJECT
public:
    explicit SpeakEditPage(ProviderContainer& container, QWidget* parent = nullptr);

    SpeakEditState* state() const { return m_state; }
    QPlainTextEdit* selectedField() const { return m_selected; }
    QLineEdit* instructionField() const { return m_instruction; }

private:
    void render();

    SpeakEditState* m_state;
    QPlainTextEdit* m_selected;
    QLineEdit* m_instruction;
};
