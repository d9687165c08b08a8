#pragma once

// What the speak-edit and translate screens share: one request to the service with the texts of the page, the
// result in a card with a copy button, a failure card with a retry button, and a history record for every
// non-empty result.
//
// TextToolState runs the request (`runRequest`) and the copy; TextToolPage lays out the scrolling column
//   [input card (the subclass fills inputLayout())] [main button] [failure card] [result card]
// and redraws the shared parts from the state. Subclasses add their fields and their own _run.

#include "features/common/page_state.h"
#include "models/models.h"
#include "widgets/titled_page.h"

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class ApiClient;
class ErrorBox;
class ImeChannel;
class LocalStore;
class ProgressRing;
class ProviderContainer;
class QPushButton;
class QVBoxLayout;
class TextView;

class TextToolState : public PageState {
    Q_OBJECT
public:
    explicit TextToolState(ProviderContainer& container, QObject* parent = nullptr);

    QString result;              // never absent; the result card shows while it is not empty
    std::optional<QString> error; // the failure card shows while it is present
    bool busy = false;

    // Hands the result on through the text-commit channel, then shows "已复制到剪贴板".
    QCoro::Task<> _copy();

protected:
    // An input check that failed: the message in the failure card, no result, nothing sent.
    void refuse(const QString& message);
    // Sends `request`, takes the text under `key` of its answer as the result (absent or null: empty; another
    // type: a failure) and, when it is not empty, saves a record of `mode` with `raw` as its raw text.
    QCoro::Task<> runRequest(std::function<QCoro::Task<Json>(std::shared_ptr<ApiClient>)> request, const char* key,
                             QString mode, QString raw);

private:
    QPointer<ProviderContainer> m_container;
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<LocalStore> m_store;
    std::shared_ptr<ImeChannel> m_ime;
};

class TextToolPage : public TitledPage {
    Q_OBJECT
public:
    struct Look {
        QString title;           // app bar
        QString runLabel;        // main button, idle
        QString runGlyph;        // its icon, or empty for none
        QString busyLabel;       // main button, busy
        QString resultTitle;     // result card
        QColor resultTitleColor;
    };

    QPushButton* runButton() const { return m_run; }
    ErrorBox* errorCard() const { return m_error; }
    QWidget* resultCard() const { return m_resultCard; }
    TextView* resultView() const { return m_result; }
    QPushButton* copyButton() const { return m_copy; }
    TextToolState* toolState() const { return m_state; }

protected:
    TextToolPage(const Look& look, TextToolState* state, QWidget* parent);
    // Where the subclass puts its fields (inside the input card).
    QVBoxLayout* inputLayout() const { return m_input; }
    // Redraws the shared parts; subclasses call it from their own render and enable their fields by !busy.
    void renderCommon();
    // Connects the main and retry buttons to `run`.
    void setRunAction(std::function<void()> run);

private:
    Look m_look;
    TextToolState* m_state;
    QVBoxLayout* m_input;
    QPushButton* m_run;
    ProgressRing* m_runRing;
    ErrorBox* m_error;
    QWidget* m_resultCard;
    TextView* m_result;
    QPushButton* m_copy;
    std::function<void()> m_runAction;
};

// A caption above a field: semi-bold ink.
TextView* fieldCaption(const QString& text, QWidget* parent);
