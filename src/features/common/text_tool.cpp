/*
 * Holds the shared state and layout of a page that sends text to the service and shows one text
 * reply. TextToolState keeps busy, error and result: runRequest fills them from the reply and
 * saves each non-empty result to local history. TextToolPage builds the input card, the run button
 * with its busy ring, the failure box and the result card with a copy button. Both the run button
 * and retry call the action given to setRunAction, and renderCommon copies the state's fields onto
 * these widgets.
 */
#include "features/common/text_tool.h"

#include "common/coro.h"
#include "common/typed_read.h"
#include "features/common/error_box.h"
#include "features/common/glyph.h"
#include "features/common/text_view.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "api/api_json.h"
#include "insert/ime_channel.h"
#include "store/local_store.h"
#include "theme/theme.h"
#include "widgets/progress_ring.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

TextToolState::TextToolState(ProviderContainer& container, QObject* parent)
    : PageState(parent), m_container(&container), m_api(container.readShared(apiClientProvider)),
      m_store(container.readShared(localStoreProvider)), m_ime(container.readShared(imeChannelProvider)) {}

// Rejects input without sending anything: busy is left as it is, and the message shows in place of
// any old result.
void TextToolState::refuse(const QString& message) {
    error = message;
    result.clear();
    notifyChanged();
}

// The caller picks the endpoint through `request`, which is handed the API client. `key` names the
// reply field to show, and `mode` and `raw` go into the history record.
QCoro::Task<> TextToolState::runRequest(std::function<QCoro::Task<Json>(std::shared_ptr<ApiClient>)> request,
                                        const char* key, QString mode, QString raw) {
    // Copies are taken before the first suspension, so the client and store stay usable even if
    // the state is destroyed while waiting. The container pointer turns null if the container goes
    // away.
    const auto self = guard();
    const auto api = m_api;
    const auto store = m_store;
    const QPointer<ProviderContainer> container = m_container;
    // Clearing first means the page shows the busy button with no stale result or error while the
    // request runs.
    busy = true;
    error.reset();
    result.clear();
    notifyChanged();
    try {
        // GCC 12 mishandles temporaries inside a co_await expression: every task is named before it is awaited.
        auto sending = request(api);
        const Json reply = co_await std::move(sending);
        if (!self)
            co_return;
        // A missing field gives an empty string, so no result card is shown and nothing is saved.
        const QString text = optionalText(reply, key).value_or(QString());
        result = text;
        notifyChanged();
        if (!text.isEmpty()) {
            const HistoryItem record = store->createLocalHistory(mode, raw, text);
            auto saving = store->saveHistoryItem(record);
            co_await std::move(saving);
            // Saved whether or not the page is still there: the history list has to learn of it.
            if (container)
                container->invalidate(historyProvider);
            // After saving, stop if the state went away, since the fields below belong to it.
            if (!self)
                co_return;
        }
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        // Failures land here with the message for the failure box. A state that is already gone
        // skips this and the busy reset.
        error = describeApiError(e);
        result.clear();
    }
    // The success and failure paths both end here, which re-enables the run button.
    busy = false;
    notifyChanged();
}

QCoro::Task<> TextToolState::_copy() {
    // With no result there is nothing to copy and no snack bar.
    if (result.isEmpty())
        co_return;
    auto copying = commitText(m_ime, result, QStringLiteral("已复制到剪贴板"));
    co_await std::move(copying);
}

TextView* fieldCaption(const QString& text, QWidget* parent) {
    auto* caption = new TextView(14, 600, palette::ink(), 0, parent);
    caption->setPlainText(text);
    return caption;
}

TextToolPage::TextToolPage(const Look& look, TextToolState* state, QWidget* parent)
    : TitledPage(look.title, true, parent), m_look(look), m_state(state) {
    // The page takes ownership of the state, so the state is deleted with the page.
    state->setParent(this);

    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 16, 20, 20);
    col->setSpacing(16);

    // 1. Input card.
    auto* input = new QWidget();
    m_input = new QVBoxLayout(input);
    m_input->setContentsMargins(0, 0, 0, 0);
    m_input->setSpacing(8);
    col->addWidget(new SectionCard(input));

    // 2. Main button: icon (or a small white ring while busy) and label.
    m_run = new QPushButton(look.runLabel);
    m_run->setObjectName(QStringLiteral("runButton"));
    m_run->setFont(themeFont(15, 800));
    m_run->setCursor(Qt::PointingHandCursor);
    if (!look.runGlyph.isEmpty()) {
        m_run->setIcon(glyphIcon(look.runGlyph, 18, palette::white()));
        m_run->setIconSize(QSize(18, 18));
    }
    // The layout makes the ring a child drawn over the button. Being mouse-transparent, it lets
    // clicks reach the button.
    auto* runLayout = new QHBoxLayout(m_run);
    runLayout->setContentsMargins(0, 0, 0, 0);
    m_runRing = new ProgressRing(18, palette::white(), 2.5, m_run);
    m_runRing->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_runRing->hide();
    col->addWidget(m_run);

    // 3. Failure card.
    m_error = new ErrorBox(ErrorBox::Look::Card);
    m_error->setRetry(QStringLiteral("重试"), true);
    col->addWidget(m_error);

    // 4. Result card.
    m_resultCard = new QWidget();
    auto* res = new QVBoxLayout(m_resultCard);
    res->setContentsMargins(0, 0, 0, 0);
    res->setSpacing(10);
    auto* resultTitle = new TextView(16, 600, look.resultTitleColor, 0, m_resultCard);
    resultTitle->setObjectName(QStringLiteral("resultTitle"));
    resultTitle->setPlainText(look.resultTitle);
    res->addWidget(resultTitle);
    m_result = new TextView(16, 500, palette::ink(), 1.5, m_resultCard);
    m_result->setObjectName(QStringLiteral("resultText"));
    m_result->setSelectable(true);
    res->addWidget(m_result);
    m_copy = new QPushButton(QStringLiteral("复制"), m_resultCard);
    m_copy->setObjectName(QStringLiteral("copyButton"));
    m_copy->setProperty("secondary", true);
    m_copy->setIcon(glyphIcon(QStringLiteral("content_copy"), 18, palette::ink()));
    m_copy->setIconSize(QSize(18, 18));
    m_copy->setCursor(Qt::PointingHandCursor);
    res->addWidget(m_copy, 0, Qt::AlignLeft);
    auto* resultBox = new BrutalCard(m_resultCard, QMargins(16, 16, 16, 16), palette::brandOrange(), palette::white(),
                                     false);
    resultBox->setObjectName(QStringLiteral("resultCard"));
    col->addWidget(resultBox);
    col->addStretch(1);
    // From here on m_resultCard is the outer framed card, so setVisible hides the frame as well,
    // not just its contents.
    m_resultCard = resultBox;

    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    bodyLayout()->addWidget(scroll, 1);

    // Run and retry share one action, and until setRunAction is called both do nothing.
    connect(m_run, &QPushButton::clicked, this, [this] {
        if (m_runAction)
            m_runAction();
    });
    connect(m_error, &ErrorBox::retryPressed, this, [this] {
        if (m_runAction)
            m_runAction();
    });
    // The state is the connection's context, so the connection ends when the state is destroyed.
    connect(m_copy, &QPushButton::clicked, m_state, [this] { m_state->launch(m_state->_copy()); });
    connect(m_state, &PageState::snackBarRequested, this,
            [this](const QString& text) { SnackBarHost::of(this)->showSnackBar(text, 4000); });
}

void TextToolPage::setRunAction(std::function<void()> run) {
    m_runAction = std::move(run);
}

void TextToolPage::renderCommon() {
    const TextToolState& s = *m_state;
    // Disabling while busy prevents a second request from starting.
    m_run->setEnabled(!s.busy);
    m_run->setText(s.busy ? m_look.busyLabel : m_look.runLabel);
    m_run->setAccessibleName(m_run->text());
    if (s.busy) {
        // The ring takes the icon's place, before the label.
        m_run->setIcon(QIcon());
        // For a 300-wide button and a 100-wide label, x = 100 − 26 = 74: the 18-wide ring ends 8
        // px before where the label starts. qMax keeps it 4 px inside narrow buttons.
        const int textWidth = m_run->fontMetrics().horizontalAdvance(m_run->text());
        const int x = (m_run->width() - textWidth) / 2 - 18 - 8;
        m_runRing->move(qMax(4, x), (m_run->height() - 18) / 2);
        // The leading spaces make room for the ring in the drawn text.
        m_run->setText(QStringLiteral("      ") + m_look.busyLabel);
        m_runRing->show();
    } else {
        m_runRing->hide();
        // The busy branch cleared the icon, so it is restored here.
        if (!m_look.runGlyph.isEmpty())
            m_run->setIcon(glyphIcon(m_look.runGlyph, 18, palette::white()));
    }
    m_error->setError(s.error);
    m_error->setRetry(QStringLiteral("重试"), !s.busy);
    m_resultCard->setVisible(!s.result.isEmpty());
    m_result->setPlainText(s.result);
}
