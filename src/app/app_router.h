#pragma once

// Routes of the hub window: a root stack of full-window pages pushed over the tab shell, whose three branches
// are built the first time they are shown and then kept alive.
//
//   /home, /history, /account                   shell branches 0, 1, 2 (tabs 首页, 历史, 账户); "/home" is initial
//   /dictation, /workbench, /translate,
//   /speak-edit, /how-it-works, /privacy,
//   /dictionary, /settings                      pushed on the root stack, covering the shell (and its rail)

#include "widgets/navigator.h"

#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class AppRouter;
class ProviderContainer;
class ShellPage;

// Identifies the root navigator: the widget on which pushed pages live. Dialogs that need a context for the
// whole hub window use its currentContext() (null while no router exists).
class NavigatorKey {
public:
    QWidget* currentContext() const { return m_navigator.data(); }
    void attach(QWidget* navigator) { m_navigator = navigator; }

private:
    QPointer<QWidget> m_navigator;
};

// Created on first use and shared by the router and whoever needs the root navigator.
NavigatorKey& rootNavigatorKey();

using PageFactory = std::function<QWidget*(ProviderContainer&)>;

struct RouteDef {
    QString path;
    int branch; // shell branch index, or -1 for a page pushed on the root navigator
    PageFactory build;
};

// The indexed stack of the stateful shell: one page per branch, built on first show and kept afterwards.
class NavigationShell : public QStackedWidget {
    Q_OBJECT
public:
    NavigationShell(ProviderContainer& container, std::vector<RouteDef> branches, QWidget* parent = nullptr);

    int currentIndex() const { return m_current; }
    int branchCount() const { return static_cast<int>(m_branches.size()); }
    // Shows branch `index`. With `initialLocation` the branch goes back to its initial location; each branch
    // holds exactly one route, so its page (and the page's state) stays as it is.
    void goBranch(int index, bool initialLocation = false);
    // The branch's page, or null when the branch has not been shown yet.
    QWidget* branchPage(int index) const;
    QString branchLocation(int index) const;

Q_SIGNALS:
    void currentIndexChanged(int index);

private:
    ProviderContainer& m_container;
    std::vector<RouteDef> m_branches;
    std::vector<QWidget*> m_pages;
    int m_current = -1;
};

// The router owns the pages it builds and their navigation: the pages and their app bars only ask, through
// Navigator (the back arrow of a pushed page's app bar pops that page).
class AppRouter : public Navigator {
    Q_OBJECT
public:
    static constexpr const char* kInitialLocation = "/home";

    // `defaultRoute` is the platform's default route: "/" (the desktop's) means the initial location "/home".
    explicit AppRouter(ProviderContainer& container, const QString& defaultRoute = QStringLiteral("/"),
                       QObject* parent = nullptr);
    ~AppRouter() override;

    // The widget to place in the window: the root navigator.
    QWidget* widget() const { return m_root; }
    ShellPage* shellPage() const { return m_shellPage; }
    NavigationShell* shell() const { return m_shell; }
    const std::vector<RouteDef>& routes() const { return m_routes; }

    // Shows `path`: a shell path switches to its tab (closing pushed pages); any other route is pushed over the
    // shell. Unknown paths are ignored and return false.
    bool push(const QString& path) override;
    bool canPop() const override;
    // Pops the top pushed page and destroys it; the tab that was active shows again.
    void back() override;

    // The location on screen: the top pushed route, or the current tab's path.
    QString location() const;
    // The pushed pages, bottom to top.
    QList<QWidget*> pushedPages() const;

    // The router whose root navigator holds `widget`, or null.
    static AppRouter* of(const QWidget* widget);

Q_SIGNALS:
    void locationChanged(const QString& location);

private:
    const RouteDef* find(const QString& path) const;

    ProviderContainer& m_container;
    std::vector<RouteDef> m_routes;
    // The root navigator: index 0 is the shell page, every pushed page sits above it.
    QStackedWidget* m_root;
    NavigationShell* m_shell;
    ShellPage* m_shellPage;
    QList<QPair<QString, QWidget*>> m_stack;
};

// The application's router (the root view creates it once and keeps it).
std::unique_ptr<AppRouter> createRouter(ProviderContainer& container,
                                        const QString& defaultRoute = QStringLiteral("/"));

// The platform's default route: "/" unless the program was started with `--route <path>` (or `--route=<path>`),
// which opens that route first (scripted screenshots use it).
QString platformDefaultRoute(const QStringList& arguments);
