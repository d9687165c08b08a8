/*
 * Wires the translation tool into the shared TextToolPage frame. TranslateState holds the input
 * and a zh→en or en→zh flag, and _run turns them into a translate request through runRequest. The
 * page adds a direction line with a swap button and a five-line input to the frame's input layout.
 * The swap button and every edit go straight to the state. render runs on each changed signal and
 * redraws the direction label and the busy lock.
 */
#include "features/translate/translate_page.h"

#include "features/common/glyph.h"
#include "features/common/text_view.h"
#include "api/api_client.h"
#include "theme/theme.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

void TranslateState::swapDirection() {
    // While a request runs, the direction stays fixed; that request was built from the old
    // direction, and the label keeps matching it.
    if (busy)
        return;
    zhToEn = !zhToEn;
    notifyChanged();
}

QCoro::Task<> TranslateState::_run() {
    const QString text = input.trimmed();
    if (text.isEmpty()) {
        refuse(QStringLiteral("请先输入要翻译的内容。"));
        co_return;
    }
    // The direction is the one shown, never guessed from the text.
    const QString source = zhToEn ? QStringLiteral("zh") : QStringLiteral("en");
    const QString target = zhToEn ? QStringLiteral("en") : QStringLiteral("zh");
    // The text and codes are captured by value, so editing or swapping during the request does not
    // affect it.
    auto request = [text, source, target](std::shared_ptr<ApiClient> api) {
        return api->translate(text, source, target);
    };
    auto running = runRequest(request, "translated", QStringLiteral("translate"), text);
    co_await std::move(running);
}

TranslatePage::TranslatePage(ProviderContainer& container, QWidget* parent)
    : TextToolPage({QStringLiteral("翻译"), QStringLiteral("开始翻译"), QString(), QStringLiteral("翻译中…"),
                    QStringLiteral("结果"), QColor::fromRgba(0xFF0D9488)},
                   new TranslateState(container), parent) {
    setObjectName(QStringLiteral("translatePage"));
    m_state = static_cast<TranslateState*>(toolState());

    auto* row = new QHBoxLayout();
    m_direction = new TextView(15, 600, palette::ink(), 0, this);
    m_direction->setObjectName(QStringLiteral("directionLabel"));
    row->addWidget(m_direction, 1);
    m_swap = new QToolButton(this);
    m_swap->setObjectName(QStringLiteral("swapButton"));
    m_swap->setAccessibleName(QStringLiteral("切换方向"));
    m_swap->setToolTip(QStringLiteral("切换方向"));
    m_swap->setIcon(glyphIcon(QStringLiteral("swap_horiz"), 24, palette::ink()));
    m_swap->setIconSize(QSize(24, 24));
    // The button is 44 × 44 around a 24-pixel icon, which gives a larger tap target than the icon
    // itself.
    m_swap->setFixedSize(44, 44);
    m_swap->setAutoRaise(true);
    m_swap->setCursor(Qt::PointingHandCursor);
    m_swap->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                         "QToolButton:hover { background: rgba(25, 21, 17, 20); }"));
    row->addWidget(m_swap);
    inputLayout()->addLayout(row);

    m_input = new QPlainTextEdit(this);
    m_input->setObjectName(QStringLiteral("inputField"));
    m_input->setAccessibleName(QStringLiteral("要翻译的内容"));
    m_input->setPlaceholderText(QStringLiteral("输入或粘贴要翻译的内容"));
    m_input->setPlainText(m_state->input);
    m_input->setTabChangesFocus(true);
    m_input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Up to five visible lines.
    m_input->setFixedHeight(m_input->fontMetrics().lineSpacing() * 5 + 2 * (4 + 8) + 8);
    inputLayout()->addWidget(m_input);

    connect(m_input, &QPlainTextEdit::textChanged, m_state, [this] { m_state->input = m_input->toPlainText(); });
    // The swap goes straight to the state; the label changes only when the state reports a change
    // and render runs.
    connect(m_swap, &QToolButton::clicked, m_state, &TranslateState::swapDirection);
    setRunAction([this] {
        if (!m_state->busy)
            m_state->launch(m_state->_run());
    });
    connect(m_state, &PageState::changed, this, &TranslatePage::render);
    render();
}

void TranslatePage::render() {
    renderCommon();
    // The label is rebuilt from the state on every render, so it always shows the direction the
    // next request will use.
    m_direction->setPlainText(m_state->directionLabel());
    // The swap button and the input are locked together while busy, matching the state's own busy
    // check in swapDirection.
    m_swap->setEnabled(!m_state->busy);
    m_input->setEnabled(!m_state->busy);
}
