#pragma once

// The hub window's root view: installs the theme, creates the router once and keeps it for the window's life,
// and places the routed pages (tab shell and pushed pages) inside the page host.

#include <QMainWindow>
#include <memory>

class AppRouter;
class ProviderContainer;
class SnackBarHost;

class MireloApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MireloApp(ProviderContainer& container, QWidget* parent = nullptr);
    ~MireloApp() override;

    ProviderContainer& container() const { return m_container; }
    AppRouter& router() const { return *m_router; }
    // The widget that wraps every routed page.
    QWidget* pageHost() const { return m_pageHost; }
    SnackBarHost* snackBars() const { return m_snackBars; }

private:
    ProviderContainer& m_container;
    std::unique_ptr<AppRouter> m_router;
    QWidget* m_pageHost;
    SnackBarHost* m_snackBars;
};
