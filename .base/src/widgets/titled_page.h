#pragma once

// A page with an app bar and a body below it. Pages of screens still to be built are a TitledPage with only
// the route's title: they show nothing that could be taken for a working feature.

#include <QWidget>

class AppBar;
class QVBoxLayout;

class TitledPage : public QWidget {
    Q_OBJECT
public:
    TitledPage(const QString& title, bool showBack, QWidget* parent = nullptr);

    AppBar* appBar() const { return m_appBar; }
    // The area below the app bar; its layout is empty until a page fills it.
    QVBoxLayout* bodyLayout() const { return m_body; }

private:
    AppBar* m_appBar;
    QVBoxLayout* m_body;
};
