#pragma once

// How a screen shows a failure: the message in danger red and, when the screen offers one, a button that tries
// again. It hides itself while there is no message, so a page only hands it its current error:
//
//     m_error = new ErrorBox(ErrorBox::Look::Card, this);
//     connect(m_error, &ErrorBox::retryPressed, state, [state] { state->launch(state->_run()); });
//     // in render():
//     m_error->setError(state->error);                            // std::nullopt hides the box
//     m_error->setRetry(QStringLiteral("重试"), !state->busy);    // or clearRetry()
//
// Two looks:
//  - Inline: a full-width box with a pale red fill and a thin danger-red outline around the message (the
//    dictation card's error box).
//  - Card: a white card with the 4-pixel brand-orange outline, the title "失败" in the heaviest danger-red type
//    above the message in semi-bold danger red at line height 1.4 (the failure card of speak-edit and translate).
// The retry button is an outlined button with an 18-pixel refresh icon; like every button of the theme it keeps
// its look when disabled. The message is the box's accessible description and the label's accessible name.

#include <QWidget>
#include <optional>

class QPushButton;
class TextView;

class ErrorBox : public QWidget {
    Q_OBJECT
public:
    enum class Look { Inline, Card };
    static constexpr QRgb kInlineFill = 0xFFFFF1F2;

    explicit ErrorBox(Look look, QWidget* parent = nullptr);

    // Shows the box with `message`, or hides it when there is none.
    void setError(const std::optional<QString>& message);
    QString message() const;
    // Shows the retry button with `label`; `enabled` false keeps it visible but ignores presses.
    void setRetry(const QString& label, bool enabled);
    void clearRetry();
    QPushButton* retryButton() const { return m_retry; }
    TextView* messageView() const { return m_message; }

Q_SIGNALS:
    void retryPressed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
    TextView* m_message;
    QPushButton* m_retry;
};
