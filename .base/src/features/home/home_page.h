#pragma once

// The first tab: the product header, entry tiles for dictation, translation and speak-edit, the AI recording
// card, a short explanation with a link to how it works, the place of the desktop banner, and the footer.
// The page holds no state of its own beyond its scroll position.

#include <QWidget>

class QScrollArea;
class QVBoxLayout;
class BrutalCard;

class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);

    QScrollArea* scrollArea() const { return m_scroll; }
    BrutalCard* aiRecordingCard() const { return m_aiCard; }
    // The place of the desktop hub banner, filled by the desktop shell's views.
    QVBoxLayout* bannerSlot() const { return m_bannerSlot; }

private:
    void push(const QString& path);

    QScrollArea* m_scroll;
    BrutalCard* m_aiCard;
    QVBoxLayout* m_bannerSlot;
};
