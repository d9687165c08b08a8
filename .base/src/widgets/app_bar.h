#pragma once

// The top bar of a page: white, no elevation, centred title in heavy ink type, and on pushed pages a back
// arrow. The bar only reports the arrow; whoever owns the page decides where back leads.

#include <QWidget>

class QLabel;
class QToolButton;

class AppBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 56;

    explicit AppBar(const QString& title, bool showBack, QWidget* parent = nullptr);

    QString title() const;
    void setTitle(const QString& title);
    QToolButton* backButton() const { return m_back; }
    // Adds an action button at the right end, after the ones added before. The left column grows by the same
    // width, so the title stays centred.
    void addAction(QWidget* action);
    // Replaces the centred title by `widget`, placed with `alignment` between the back arrow and the right end.
    void setTitleWidget(QWidget* widget, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
    // Places `widget` at the right end of the bar.
    void setTrailingWidget(QWidget* widget);

Q_SIGNALS:
    // The back arrow was pressed.
    void backPressed();

private:
    QLabel* m_title;
    class QHBoxLayout* m_actions = nullptr;
    QToolButton* m_back = nullptr;
};
