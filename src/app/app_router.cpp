/*
 * Builds the hub window's navigation around a root stacked widget: index 0 holds the shell page,
 * and each page of a non-tab route is pushed above it and recorded in m_stack as a (path, page)
 * pair. NavigationShell holds the tab branches; it builds each branch page through its route's
 * factory the first time it is shown and keeps it. AppRouter splits its route table into those
 * branches and connects the shell's index changes to the shell page and to locationChanged. At
 * construction it shows branch 0 and then pushes the default route unless that route is "/".
 * Pushing a tab path first pops every pushed page, so location() is always either the top pushed
 * path or the current tab's path.
 */
#include "app/app_router.h"

#include "features/account/account_page.h"
#include "features/dictation/dictation_page.h"
#include "features/home/hub_banner.h"
#include "features/history/history_page.h"
#include "features/home/home_page.h"
#include "features/how_it_works/how_it_works_page.h"
#include "features/dictionary/dictionary_page.h"
#include "features/privacy/privacy_page.h"
#include "features/settings/settings_page.h"
#include "features/hub/shell_page.h"
#include "features/speak_edit/speak_edit_page.h"
#include "features/translate/translate_page.h"
#include "features/workbench/workbench_page.h"
#include "widgets/app_bar.h"

#include <QVBoxLayout>

// A function-local static, created on the first call; the router and every other caller get the
// same object.
NavigatorKey& rootNavigatorKey() {
    static NavigatorKey key;
    return key;
}

NavigationShell::NavigationShell(ProviderContainer& container, std::vector<RouteDef> branches, QWidget* parent)
    : QStackedWidget(parent), m_container(container), m_branches(std::move(branches)),
      m_pages(m_branches.size(), nullptr) {}

void NavigationShell::goBranch(int index, bool initialLocation) {
    if (index < 0 || index >= branchCount())
        return;
    // Each branch has exactly one route, so going to its initial location keeps its one page as it is; there is
    // nothing above it to pop.
    Q_UNUSED(initialLocation);
    // A null slot means the branch has never been shown, so each branch's factory runs at most
    // once and the page then stays in this stack.
    if (!m_pages[index]) {
        m_pages[index] = m_branches[index].build(m_container);
        addWidget(m_pages[index]);
    }
    setCurrentWidget(m_pages[index]);
    // Only a real change emits, so selecting the current tab again sends nothing; the first call
    // changes m_current from -1 to 0 and emits.
    if (m_current != index) {
        m_current = index;
        Q_EMIT currentIndexChanged(index);
    }
}

QWidget* NavigationShell::branchPage(int index) const {
    return index >= 0 && index < branchCount() ? m_pages[index] : nullptr;
}

QString NavigationShell::branchLocation(int index) const {
    return index >= 0 && index < branchCount() ? m_branches[index].path : QString();
}

AppRouter::AppRouter(ProviderContainer& container, const QString& defaultRoute, QObject* parent)
    : Navigator(parent), m_container(container) {
    // In the router's order.
    m_routes = {
        {QStringLiteral("/home"), 0,
         [](ProviderContainer& c) -> QWidget* {
             auto* page = new HomePage();
             page->bannerSlot()->addWidget(new DesktopHubBanner(c));
             return page;
         }},
        {QStringLiteral("/history"), 1, [](ProviderContainer& c) -> QWidget* { return new HistoryPage(c); }},
        {QStringLiteral("/account"), 2, [](ProviderContainer& c) -> QWidget* { return new AccountPage(c); }},
        {QStringLiteral("/dictation"), -1, [](ProviderContainer& c) -> QWidget* { return new DictationPage(c); }},
        {QStringLiteral("/workbench"), -1, [](ProviderContainer& c) -> QWidget* { return new WorkbenchPage(c); }},
        {QStringLiteral("/translate"), -1, [](ProviderContainer& c) -> QWidget* { return new TranslatePage(c); }},
        {QStringLiteral("/speak-edit"), -1, [](ProviderContainer& c) -> QWidget* { return new SpeakEditPage(c); }},
        {QStringLiteral("/how-it-works"), -1, [](ProviderContainer&) -> QWidget* { return new HowItWorksPage(); }},
        {QStringLiteral("/privacy"), -1, [](ProviderContainer&) -> QWidget* { return new PrivacyPage(); }},
        {QStringLiteral("/dictionary"), -1, [](ProviderContainer& c) -> QWidget* { return new DictionaryPage(c); }},
        {QStringLiteral("/settings"), -1, [](ProviderContainer& c) -> QWidget* { return new SettingsPage(c); }},
    };

    // The shell indexes branches by their position in this vector. That position matches each
    // route's branch number only because the table lists the branches 0, 1, 2 in that order.
    std::vector<RouteDef> branches;
    for (const RouteDef& r : m_routes)
        if (r.branch >= 0)
            branches.push_back(r);

    m_root = new QStackedWidget();
    m_root->setObjectName(QStringLiteral("rootNavigator"));
    attachRoot(m_root);
    rootNavigatorKey().attach(m_root);

    m_shell = new NavigationShell(m_container, std::move(branches));
    m_shellPage = new ShellPage(m_shell);
    m_root->addWidget(m_shellPage);
    connect(m_shell, &NavigationShell::currentIndexChanged, m_shellPage, &ShellPage::setCurrentBranch);
    connect(m_shellPage, &ShellPage::branchRequested, m_shell, &NavigationShell::goBranch);
    // A tab change moves the location only while no pushed page covers the shell; otherwise the
    // top pushed path remains the location.
    connect(m_shell, &NavigationShell::currentIndexChanged, this, [this] {
        if (m_stack.isEmpty())
            Q_EMIT locationChanged(location());
    });

    // The desktop's default route is "/", which means the initial location. Another default route opens that
    // route: a tab directly, a pushed page over the home tab so that back leads somewhere.
    m_shell->goBranch(0);
    // An unknown default route gives null, and the home tab stays. A tab path such as "/history"
    // switches tabs through push instead of stacking a page.
    const RouteDef* initial = defaultRoute == QLatin1String("/") ? nullptr : find(defaultRoute);
    if (initial)
        push(initial->path);
}

AppRouter::~AppRouter() {
    // The root navigator is owned by whoever placed it; when nobody did, it goes with the router.
    if (m_root && !m_root->parent())
        delete m_root;
}

const RouteDef* AppRouter::find(const QString& path) const {
    for (const RouteDef& r : m_routes)
        if (r.path == path)
            return &r;
    return nullptr;
}

bool AppRouter::push(const QString& path) {
    const RouteDef* route = find(path);
    if (!route)
        return false;
    // Each back() here emits its own locationChanged while the stack unwinds; the final emit
    // reports the tab that was switched to.
    if (route->branch >= 0) {
        while (canPop())
            back();
        m_shell->goBranch(route->branch);
        Q_EMIT locationChanged(location());
        return true;
    }
    // A new page is built on every push, so pushing the same route twice stacks two separate
    // pages.
    QWidget* page = route->build(m_container);
    // The back arrow of the page's own app bar pops this page (and only this one, should it still be pressed
    // while a later page covers it).
    const QPointer<QWidget> guard(page);
    for (AppBar* bar : page->findChildren<AppBar*>())
        connect(bar, &AppBar::backPressed, this, [this, guard] {
            // The guard turns null once the page is deleted, and the comparison with the top entry
            // stops a covered page's arrow from popping the page above it.
            if (guard && !m_stack.isEmpty() && m_stack.last().second == guard)
                back();
        });
    m_stack.append({route->path, page});
    m_root->addWidget(page);
    m_root->setCurrentWidget(page);
    Q_EMIT locationChanged(location());
    return true;
}

bool AppRouter::canPop() const {
    return !m_stack.isEmpty();
}

void AppRouter::back() {
    if (m_stack.isEmpty())
        return;
    QWidget* page = m_stack.takeLast().second;
    // The new top is shown before the old page is removed; once the stack is empty, index 0 is the
    // shell page.
    m_root->setCurrentIndex(m_stack.isEmpty() ? 0 : m_root->indexOf(m_stack.last().second));
    m_root->removeWidget(page);
    page->hide();
    // Later, not now: back is usually called from inside the page (its back arrow).
    page->deleteLater();
    Q_EMIT locationChanged(location());
}

QString AppRouter::location() const {
    if (!m_stack.isEmpty())
        return m_stack.last().first;
    return m_shell->branchLocation(m_shell->currentIndex());
}

QList<QWidget*> AppRouter::pushedPages() const {
    QList<QWidget*> pages;
    for (const auto& entry : m_stack)
        pages.append(entry.second);
    return pages;
}

AppRouter* AppRouter::of(const QWidget* widget) {
    return qobject_cast<AppRouter*>(Navigator::of(widget));
}

std::unique_ptr<AppRouter> createRouter(ProviderContainer& container, const QString& defaultRoute) {
    return std::make_unique<AppRouter>(container, defaultRoute);
}

QString platformDefaultRoute(const QStringList& arguments) {
    // Scanning starts at 1 to skip the program name, and the first --route found wins. A bare
    // "--route" with nothing after it is skipped and the scan goes on.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--route") && i + 1 < arguments.size())
            return arguments[i + 1];
        if (a.startsWith(QLatin1String("--route=")))
            return a.mid(8);
    }
    return QStringLiteral("/");
}
