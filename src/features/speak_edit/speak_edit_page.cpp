/*
 * Wires the speak-edit tool into the shared TextToolPage frame. SpeakEditState holds the selected
 * text and the spoken or typed instruction, and _run checks both and sends them through
 * runRequest. The page adds a multi-line field and a single-line field to the frame's input
 * layout. Every edit is copied into the state, and the run action starts _run unless a run is
 * already busy. The page re-renders on each changed signal, locking both fields while busy.
 */
#include "features/speak_edit/speak_edit_page.h"

#include "features/common/text_view.h"
#include "api/api_client.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

QCoro::Task<> SpeakEditState::_run() {
    // Both values are trimmed only for the check and the request; the state fields keep exactly
    // what the user typed.
    const QString selected = selectedText.trimmed();
    const QString order = instruction.trimmed();
    if (selected.isEmpty() || order.isEmpty()) {
        refuse(QStringLiteral("请填写选中文本与改写指令。"));
        co_return;
    }
    // The instruction is what the user said; it is the record's raw text.
    auto request = [order, selected](std::shared_ptr<ApiClient> api) { return api->speakEdit(order, selected); };
    auto running = runRequest(request, "result", QStringLiteral("speak_edit"), order);
    co_await std::move(running);
}

SpeakEditPage::SpeakEditPage(ProviderContainer& container, QWidget* parent)
    : TextToolPage({QStringLiteral("说话编辑"), QStringLiteral("按指令改写"), QStringLiteral("record_voice_over"),
                    QStringLiteral("处理中…"), QStringLiteral("改写结果"), QColor::fromRgba(0xFF7C5CFC)},
                   new SpeakEditState(container), parent) {
    setObjectName(QStringLiteral("speakEditPage"));
    m_state = static_cast<SpeakEditState*>(toolState());

    inputLayout()->addWidget(fieldCaption(QStringLiteral("选中文本"), this));
    m_selected = new QPlainTextEdit(this);
    m_selected->setObjectName(QStringLiteral("selectedField"));
    m_selected->setAccessibleName(QStringLiteral("选中文本"));
    m_selected->setPlainText(m_state->selectedText);
    m_selected->setTabChangesFocus(true);
    m_selected->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Up to four visible lines.
    m_selected->setFixedHeight(m_selected->fontMetrics().lineSpacing() * 4 + 2 * (4 + 8) + 8);
    inputLayout()->addWidget(m_selected);
    inputLayout()->addSpacing(6);
    inputLayout()->addWidget(fieldCaption(QStringLiteral("改写指令（语音转写或手输）"), this));
    m_instruction = new QLineEdit(m_state->instruction, this);
    m_instruction->setObjectName(QStringLiteral("instructionField"));
    m_instruction->setAccessibleName(QStringLiteral("改写指令（语音转写或手输）"));
    m_instruction->setPlaceholderText(QStringLiteral("例如：缩短一点 / 改成正式语气 / 翻译成英文"));
    inputLayout()->addWidget(m_instruction);

    // Edits flow one way only, from the widgets into the state. render never writes the text back,
    // so there is no update loop and the cursor is never reset.
    connect(m_selected, &QPlainTextEdit::textChanged, m_state,
            [this] { m_state->selectedText = m_selected->toPlainText(); });
    connect(m_instruction, &QLineEdit::textChanged, m_state, [this](const QString& t) { m_state->instruction = t; });
    // The busy check keeps a repeated trigger from starting a second request while one is running.
    setRunAction([this] {
        if (!m_state->busy)
            m_state->launch(m_state->_run());
    });
    connect(m_state, &PageState::changed, this, &SpeakEditPage::render);
    render();
}

void SpeakEditPage::render() {
    renderCommon();
    // Both fields are locked while busy, so the inputs cannot change under a running request.
    m_selected->setEnabled(!m_state->busy);
    m_instruction->setEnabled(!m_state->busy);
}
