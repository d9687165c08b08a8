#pragma once

// The history tab: every record, newest first, from historyProvider (the local records merged with the
// service's copy). The app bar has the clear button (with a confirmation) and the reload button; a row swiped
// away is deleted at once. The first load shows a spinner; a reload leaves the current list on screen until the
// new one arrives.

#include "widgets/titled_page.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

class HistoryListModel;
class HistoryListView;
class ProgressRing;
class ProviderContainer;
class QLabel;
class QStackedWidget;
class QToolButton;
class TextView;

class HistoryPage : public TitledPage {
    Q_OBJECT
public:
    explicit HistoryPage(ProviderContainer& container, QWidget* parent = nullptr);

    HistoryListView* listView() const { return m_list; }
    HistoryListModel* model() const { return m_model; }
    QToolButton* clearButton() const { return m_clear; }
    QToolButton* reloadButton() const { return m_reload; }
    // What the body shows: "loading", "error", "empty" or "list".
    QString bodyState() const;
    QString messageText() const;

    // The clear button's run: confirm, clear, reload. Waits for the dialog.
    QCoro::Task<> _confirmClear();
    QCoro::Task<> _delete(QString id);
    void _reload();

private:
    void render();

    ProviderContainer& m_container;
    HistoryListModel* m_model;
    HistoryListView* m_list;
    QStackedWidget* m_body;
    ProgressRing* m_spinner;
    TextView* m_message;
    QToolButton* m_clear;
    QToolButton* m_reload;
};
