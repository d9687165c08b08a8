/*
 * Builds the dictation screen and keeps it in step with a DictationState that the constructor
 * creates and parents to the page. The top is a scrolling card with a status line, a busy ring, an
 * inline error, empty-state text, the recognised text and the polished text with its change chips.
 * Below it sit a copy button, the microphone button, a hint and the product name. Microphone
 * pointer signals, retry and copy are forwarded to the state. Each changed signal from the state
 * calls render, which rewrites every widget from the state's fields. The state can also have the
 * page clear or show snack bars through the nearest SnackBarHost, or show the microphone
 * permission dialog.
 */
#include "features/dictation/dictation_page.h"

#include "features/common/alert_overlay.h"
#include "features/common/chip_flow.h"
#include "features/common/error_box.h"
#include "features/common/glyph.h"
#include "features/common/text_view.h"
#include "features/dictation/dictation_state.h"
#include "features/dictation/mic_button.h"
#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/progress_ring.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Shared by the three section titles so they look alike; the returned view belongs to parent and
// is deleted with it.
TextView* heading(const QString& text, const QColor& color, QWidget* parent) {
    auto* t = new TextView(15, 800, color, 0, parent);
    t->setPlainText(text);
    return t;
}

} // namespace

DictationPage::DictationPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("口述"), true, parent) {
    setObjectName(QStringLiteral("dictationPage"));
    // The state is a QObject child of the page, so its lifetime ends with the page's.
    m_state = new DictationState(container, this);

    auto* outer = new QVBoxLayout();
    outer->setContentsMargins(20, 16, 20, 16);
    outer->setSpacing(16);
    // Stretch 1 gives this layout the leftover height of the page body.
    bodyLayout()->addLayout(outer, 1);

    // 1. The card with the status, the error, and the texts.
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);

    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    m_status = new TextView(14, 600, palette::mutedInk(), 0, content);
    m_status->setObjectName(QStringLiteral("dictationStatus"));
    // The status text takes the spare width, which keeps the ring at the right edge.
    statusRow->addWidget(m_status, 1);
    m_ring = new ProgressRing(18, palette::brandOrange(), 2.5, content);
    // The ring shows busy only visually, so it gets an accessible name.
    m_ring->setAccessibleName(QStringLiteral("处理中"));
    statusRow->addWidget(m_ring, 0, Qt::AlignVCenter);
    col->addLayout(statusRow);

    m_error = new ErrorBox(ErrorBox::Look::Inline, content);
    col->addWidget(m_error);

    // Shown only when there is no text and no error; render decides this.
    m_empty = new QWidget(content);
    auto* emptyCol = new QVBoxLayout(m_empty);
    emptyCol->setContentsMargins(0, 0, 0, 0);
    emptyCol->setSpacing(6);
    emptyCol->addWidget(heading(QStringLiteral("空状态"), palette::ink(), m_empty));
    auto* emptyText = new TextView(14, 500, palette::ink(), 1.5, m_empty);
    emptyText->setPlainText(QStringLiteral("按住麦克风口述 → 上传识别 → 润色 → 复制。"));
    emptyCol->addWidget(emptyText);
    auto* privacy = new TextView(13, 500, palette::mutedInk(), 1.5, m_empty);
    privacy->setPlainText(QStringLiteral("语音仅在您主动录音时采集，详见隐私政策。"));
    emptyCol->addWidget(privacy);
    col->addWidget(m_empty);

    m_rawBlock = new QWidget(content);
    auto* rawCol = new QVBoxLayout(m_rawBlock);
    rawCol->setContentsMargins(0, 0, 0, 0);
    rawCol->setSpacing(6);
    rawCol->addWidget(heading(QStringLiteral("识别原文"), palette::ink(), m_rawBlock));
    m_raw = new TextView(14, 500, palette::ink(), 1.5, m_rawBlock);
    m_raw->setObjectName(QStringLiteral("rawText"));
    // Selectable so the user can copy part of the transcript by hand.
    m_raw->setSelectable(true);
    rawCol->addWidget(m_raw);
    col->addWidget(m_rawBlock);

    m_polishedBlock = new QWidget(content);
    auto* polCol = new QVBoxLayout(m_polishedBlock);
    polCol->setContentsMargins(0, 0, 0, 0);
    polCol->setSpacing(8);
    polCol->addWidget(heading(QStringLiteral("润色结果"), palette::brandOrange(), m_polishedBlock));
    m_polished = new TextView(20, 800, palette::ink(), 1.45, m_polishedBlock);
    m_polished->setObjectName(QStringLiteral("polishedText"));
    m_polished->setSelectable(true);
    polCol->addWidget(m_polished);
    m_chips = new ChipFlow(m_polishedBlock);
    polCol->addWidget(m_chips);
    col->addWidget(m_polishedBlock);

    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With widgetResizable and no horizontal bar, the card's width follows the viewport and long
    // text wraps instead of scrolling sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The card is as tall as what it holds; the scroll area takes the rest of the height.
    auto* holder = new QWidget();
    auto* holderCol = new QVBoxLayout(holder);
    holderCol->setContentsMargins(0, 0, 0, 0);
    holderCol->addWidget(new BrutalCard(content));
    holderCol->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    // 2. Copy.
    m_copyButton = new QPushButton(QStringLiteral("复制"));
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    m_copyButton->setIcon(glyphIcon(QStringLiteral("content_copy"), 18, palette::white()));
    m_copyButton->setIconSize(QSize(18, 18));
    m_copyButton->setFont(themeFont(14, 800));
    m_copyButton->setCursor(Qt::PointingHandCursor);
    // Hidden by render until there is polished text.
    outer->addWidget(m_copyButton);

    // 3. to 5. The microphone, its hint and the product name.
    m_mic = new MicButton();
    outer->addWidget(m_mic, 0, Qt::AlignHCenter);
    m_hint = new TextView(12, 600, palette::mutedInk(), 0);
    m_hint->setObjectName(QStringLiteral("dictationHint"));
    m_hint->setAlignment(Qt::AlignHCenter);
    outer->addWidget(m_hint);
    auto* product = new TextView(12, 600, palette::mutedInk(), 0);
    product->setPlainText(productName());
    product->setAlignment(Qt::AlignHCenter);
    outer->addWidget(product);

    // Press starts recording, release finishes it and cancel abandons it; the state ignores
    // presses while busy.
    connect(m_mic, &MicButton::pointerDown, m_state, &DictationState::_onMicPointerDown);
    connect(m_mic, &MicButton::pointerUp, m_state, &DictationState::_onMicPointerUp);
    connect(m_mic, &MicButton::pointerCancelled, m_state, &DictationState::_onMicPointerCancel);
    // Retry polishes the kept transcript again; render enables the button only when a transcript
    // exists and nothing is running, and _retryPolishOnly checks the same.
    connect(m_error, &ErrorBox::retryPressed, m_state, [this] { m_state->launch(m_state->_retryPolishOnly()); });
    // Using m_state as the context object drops this connection if the state is destroyed first.
    connect(m_copyButton, &QPushButton::clicked, m_state, [this] { m_state->launch(m_state->_copy()); });
    connect(m_state, &DictationState::snackBarsCleared, this, [this] { SnackBarHost::of(this)->clearSnackBars(); });
    connect(m_state, &PageState::snackBarRequested, this,
            [this](const QString& text) { SnackBarHost::of(this)->showSnackBar(text, 4000); });
    connect(m_state, &DictationState::settingsDialogRequested, this, &DictationPage::showSettingsDialog);
    // Every change to the state repaints the whole page; render has no other trigger except the
    // direct call below.
    connect(m_state, &PageState::changed, this, &DictationPage::render);
    // Draws the initial state once, before the state has emitted anything.
    render();
}

bool DictationPage::emptyStateShown() const {
    // isHidden reports what render decided even while the page itself is off screen, where
    // isVisible would be false.
    return !m_empty->isHidden();
}

void DictationPage::render() {
    // render only reads the state and sets every widget, so repeated calls give the same screen.
    const DictationState& s = *m_state;
    m_status->setPlainText(s.statusText);
    m_ring->setVisible(s.busy);

    m_error->setError(s.errorText);
    if (s.retryOffered) {
        const bool hasRaw = !s.rawText.trimmed().isEmpty();
        // With a transcript, the retry polishes it and is enabled unless busy; without one, for
        // example after a failure before transcription, the label asks for a new recording and the
        // button is disabled.
        m_error->setRetry(hasRaw ? QStringLiteral("重试润色") : QStringLiteral("请重新按住口述"), !s.busy && hasRaw);
    } else {
        m_error->clearRetry();
    }

    // The empty state needs all three: no raw text, no polished text and no error set.
    m_empty->setVisible(s.rawText.isEmpty() && s.polishedText.isEmpty() && !s.errorText);
    m_rawBlock->setVisible(!s.rawText.isEmpty());
    m_raw->setPlainText(s.rawText);
    m_polishedBlock->setVisible(!s.polishedText.isEmpty());
    m_polished->setPlainText(s.polishedText);
    m_chips->setChips(s.changes);
    // Chips are always replaced, but hidden while the list of changes is empty.
    m_chips->setVisible(!s.changes.isEmpty());
    m_copyButton->setVisible(!s.polishedText.isEmpty());

    // Also active while pressing, before the recorder has started, so the press gets immediate
    // feedback.
    m_mic->setActive(s.pressing || s.recording);
    // Busy takes precedence over recording, and recording over idle; the hint below uses the same
    // order.
    m_mic->setGlyph(s.busy        ? MicButton::Glyph::Hourglass
                    : s.recording ? MicButton::Glyph::Filled
                                  : MicButton::Glyph::Outlined);
    m_hint->setPlainText(s.busy        ? QStringLiteral("处理中，请稍候…")
                         : s.recording ? QStringLiteral("松开结束并上传")
                                       : QStringLiteral("按住说话 · 真录音上传"));
}

void DictationPage::showSettingsDialog() {
    auto* alert = AlertOverlay::confirm(this, QStringLiteral("需要麦克风权限"),
                                        QStringLiteral("请在系统设置中允许「芦汐输入法」使用麦克风，以便口述转写。"),
                                        QStringLiteral("打开设置"));
    // The guarded pointer lets the handler skip the call if the state is gone by the time the
    // alert finishes.
    QPointer<DictationState> state = m_state;
    connect(alert, &AlertOverlay::finished, this, [state](std::optional<int> choice) {
        // Only the confirm choice opens the settings; an empty optional or any other choice does
        // nothing.
        if (state && choice == AlertOverlay::kGoAhead)
            state->openAppSettings();
    });
}
