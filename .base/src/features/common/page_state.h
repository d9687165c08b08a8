#pragma once

// The state of a screen, kept apart from its widgets.
//
// A screen is a page widget plus a PageState subclass that the page owns (as a QObject child). The state holds
// the screen's flags and texts, runs its operations and emits changed() after each change; the page forwards
// input to it and redraws everything from it in one render function. Leaving the page destroys the widget and
// with it the state: that is what "the page is gone" means.
//
// Operations that wait are coroutines on the state. They may outlive it, so each one keeps a guard and returns
// quietly after any wait once the state is gone, touching nothing of it:
//
//     QCoro::Task<> TranslateState::_run() {
//         const auto self = guard();
//         const auto api = m_api;               // what the wait needs, held by the coroutine itself
//         busy = true;
//         notifyChanged();
//         Json reply = co_await api->translate(...);
//         if (!self)
//             co_return;                        // the page is gone: no text, no record, no request
//         ...
//     }
//
// Taps start them with launch(), which never lets an exception escape (a detached task that throws would end
// the process): a failure the operation did not handle itself goes to the debug log.

#include <QObject>
#include <QPointer>
#include <memory>
#include <qcoro/qcorotask.h>

class ImeChannel;

class PageState : public QObject {
    Q_OBJECT
public:
    explicit PageState(QObject* parent = nullptr) : QObject(parent) {}

    // Starts an operation of this state without waiting for it.
    void launch(QCoro::Task<> operation);

Q_SIGNALS:
    void changed();
    // A short message for the page's snack bar.
    void snackBarRequested(const QString& text);

protected:
    void notifyChanged() { Q_EMIT changed(); }
    // Null once the state (and so the page) is gone.
    QPointer<PageState> guard() { return QPointer<PageState>(this); }
    // The copy buttons: hands `text` to the text-commit channel, waits, then (page still there) says `done`.
    QCoro::Task<> commitText(std::shared_ptr<ImeChannel> ime, QString text, QString done);
};
