#pragma once

// A modal alert drawn inside the window: a dimmed barrier over the whole window and a square white card in its
// middle with a title, a text and a row of actions at the bottom right. Pressing an action closes it with that
// action's value; clicking the barrier outside the card or pressing Escape closes it with no value. Keyboard focus
// moves to the last action while it is open.
//
//     auto* alert = new AlertOverlay(page, QStringLiteral("清空历史？"), QStringLiteral("将删除……"));
//     alert->addAction(QStringLiteral("取消"), AlertOverlay::Kind::Text, 0);
//     alert->addAction(QStringLiteral("清空"), AlertOverlay::Kind::Filled, 1);
//     std::optional<int> choice = co_await alert->result();   // or connect to finished() without waiting
//
// confirm() builds exactly this cancel-or-go-ahead question, and askToConfirm() also waits for its answer.
//
// The overlay deletes itself once closed.

#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QPushButton;

class AlertOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Text, Filled };

    // Covers `anyWidget`'s window and shows at once.
    AlertOverlay(QWidget* anyWidget, const QString& title, const QString& text);

    QPushButton* addAction(const QString& label, Kind kind, int value);

    // The usual question: "取消" (value 0) and one filled action that goes ahead (value kGoAhead).
    static constexpr int kGoAhead = 1;
    static AlertOverlay* confirm(QWidget* anyWidget, const QString& title, const QString& text, const QString& action);
    // Asks confirm()'s question and waits: true when the action was chosen.
    static QCoro::Task<bool> askToConfirm(QWidget* anyWidget, QString title, QString text, QString action);

    // Waits until the alert closes: the chosen action's value, or nothing when it was dismissed.
    QCoro::Task<std::optional<int>> result();
    void dismiss() { close(std::nullopt); }
    QWidget* card() const { return m_card; }

    // The alert open on `anyWidget`'s window, if any.
    static AlertOverlay* openOn(QWidget* anyWidget);

Q_SIGNALS:
    void finished(std::optional<int> value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void close(std::optional<int> value);
    void placeCard();

    QWidget* m_card;
    QHBoxLayout* m_actions;
    bool m_closed = false;
};
