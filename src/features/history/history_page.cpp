/*
 * Shows the locally stored dictation history as one of three body pages: a spinner, a centred
 * message (empty list or load error), or the list. The page never loads anything itself. It reads
 * historyProvider through the container and re-renders on every change. Reload, delete and clear
 * all end by invalidating that provider, which starts a new load and leads back into render. Both
 * coroutines hold a QPointer to the page, because it can be destroyed while they wait on the store
 * or the confirmation overlay.
 */
#include "features/history/history_page.h"

#include "common/coro.h"
#include "features/common/alert_overlay.h"
#include "features/common/glyph.h"
#include "features/common/text_view.h"
#include "history_list_view.h"
#include "history_model.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "store/local_store.h"
#include "theme/theme.h"
#include "widgets/app_bar.h"
#include "widgets/progress_ring.h"

#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds a 48×48 borderless tool button that shows a 24-pixel ink glyph. The tooltip is set only
// when one is given, so the reload button has none.
QToolButton* makeAction(const QString& glyph, const QString& name, const QString& tooltip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setIcon(glyphIcon(glyph, 24, palette::ink()));
    b->setIconSize(QSize(24, 24));
    b->setFixedSize(48, 48);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(name);
    if (!tooltip.isEmpty())
        b->setToolTip(tooltip);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                    "QToolButton:hover { background: rgba(25, 21, 17, 20); }"));
    return b;
}

// A page of the body with one widget in its middle; a text takes the full width and centres its own lines.
QWidget* centred(QWidget* child, Qt::Alignment alignment) {
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(24, 24, 24, 24);
    // Equal stretches above and below keep the child vertically centred at any page height.
    col->addStretch(1);
    col->addWidget(child, 0, alignment);
    col->addStretch(1);
    return page;
}

} // namespace

HistoryPage::HistoryPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("历史记录"), false, parent), m_container(container) {
    setObjectName(QStringLiteral("historyPage"));
    m_clear = makeAction(QStringLiteral("delete_sweep"), QStringLiteral("清空本地"), QStringLiteral("清空本地"), this);
    m_clear->setObjectName(QStringLiteral("historyClear"));
    m_reload = makeAction(QStringLiteral("refresh"), QStringLiteral("刷新"), QString(), this);
    m_reload->setObjectName(QStringLiteral("historyReload"));
    appBar()->addAction(m_clear);
    appBar()->addAction(m_reload);

    // render and bodyState rely on the order pages are added here: index 0 is the spinner, 1 is
    // the message and 2 is the list.
    m_body = new QStackedWidget(this);
    m_spinner = new ProgressRing();
    m_spinner->setAccessibleName(QStringLiteral("加载中"));
    m_body->addWidget(centred(m_spinner, Qt::AlignHCenter));
    m_message = new TextView(15, 600, palette::mutedInk(), 1.6);
    m_message->setObjectName(QStringLiteral("historyMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_body->addWidget(centred(m_message, {}));
    m_model = new HistoryListModel(this);
    m_list = new HistoryListView();
    m_list->setModel(m_model);
    auto* listPage = new QWidget();
    auto* listCol = new QVBoxLayout(listPage);
    listCol->setContentsMargins(16, 12, 16, 0);
    listCol->addWidget(m_list);
    m_body->addWidget(listPage);
    bodyLayout()->addWidget(m_body, 1);

    // fireAndForget starts the coroutine without awaiting it, so the click handler returns at
    // once.
    connect(m_clear, &QToolButton::clicked, this, [this] { fireAndForget(_confirmClear()); });
    connect(m_reload, &QToolButton::clicked, this, [this] { _reload(); });
    connect(m_list, &HistoryListView::deleteRequested, this, [this](const QString& id) { fireAndForget(_delete(id)); });

    // Watching the entry is what starts its first load; afterwards every invalidation reloads it, whether this
    // tab is shown or not.
    m_container.listen(historyProvider, this, [this] { render(); });
    render();
}

// While loading, only a first load with neither data nor error switches to the spinner. Once
// settled, data fills the model and shows either the empty message or the list. Without data, the
// model is emptied and the error text is shown, so no stale rows stay behind the message.
void HistoryPage::render() {
    const auto& value = m_container.read(historyProvider);
    if (value.isLoading) {
        // First load: the spinner. A reload: the rows stay exactly as they are (a row swiped away stays away)
        // until the new list arrives.
        if (!value.hasData() && !value.hasError())
            m_body->setCurrentIndex(0);
        return;
    }
    if (value.hasData()) {
        m_model->setItems(*value.data);
        if (value.data->isEmpty()) {
            m_message->setPlainText(QStringLiteral("暂无记录\n完成一次口述后将保存在本机，刷新后仍在。"));
            m_body->setCurrentIndex(1);
        } else {
            m_body->setCurrentIndex(2);
        }
    } else {
        m_model->setItems({});
        m_message->setPlainText(QStringLiteral("加载失败：") + value.errorText());
        m_body->setCurrentIndex(1);
    }
}

// The message page serves two states, so index 1 is told apart by re-reading the provider: an
// error gives "error", and an empty list gives "empty".
QString HistoryPage::bodyState() const {
    const auto& value = m_container.read(historyProvider);
    switch (m_body->currentIndex()) {
    case 0:
        return QStringLiteral("loading");
    case 1:
        return value.hasError() ? QStringLiteral("error") : QStringLiteral("empty");
    default:
        return QStringLiteral("list");
    }
}

QString HistoryPage::messageText() const {
    return m_message->plainText();
}

// Invalidating is enough here, because the listener registered in the constructor renders each
// state the provider passes through.
void HistoryPage::_reload() {
    m_container.invalidate(historyProvider);
}

QCoro::Task<> HistoryPage::_delete(QString id) {
    QPointer<HistoryPage> self(this);
    // The row goes at once; the reload that follows confirms it (or brings it back when the service still lists
    // it).
    m_model->removeId(id);
    // The store is fetched as a shared pointer before the await, which keeps it alive for the call
    // even if the page goes away.
    const auto store = m_container.readShared(localStoreProvider);
    ProviderContainer* container = &m_container;
    try {
        co_await store->deleteHistoryItem(id);
    } catch (const std::exception& e) {
        // Not shown, and no reload: the row comes back with the next one.
        debugLogError(QStringLiteral("HistoryPage delete failed: "), e);
        co_return;
    }
    // The page may have been destroyed while the delete was awaited; the reload is skipped in that
    // case.
    if (!self)
        co_return;
    container->invalidate(historyProvider);
}

QCoro::Task<> HistoryPage::_confirmClear() {
    QPointer<HistoryPage> self(this);
    // The overlay is awaited as a task that resolves to whether the user chose the confirming
    // button.
    auto asking = AlertOverlay::askToConfirm(this, QStringLiteral("清空历史？"),
                                             QStringLiteral("将删除本机全部历史记录（不可恢复）。"), QStringLiteral("清空"));
    const bool confirmed = co_await std::move(asking);
    // If the page is gone or the user declined, nothing is deleted and no reload follows.
    if (!self || !confirmed)
        co_return;
    const auto store = m_container.readShared(localStoreProvider);
    try {
        co_await store->clearHistory();
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("HistoryPage clear failed: "), e);
        co_return;
    }
    if (!self)
        co_return;
    // The reload shows the now-empty list, and with it the "暂无记录" message.
    m_container.invalidate(historyProvider);
}
