#pragma once

// The account tab at /account: the local guest, the service status from /health, the desktop guide, the privacy
// and help links, the running version with the update check, and the footer.

#include "features/common/page_state.h"
#include "models/models.h"
#include "platform/package_info.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiClient;
class AppUpdateService;
class ProviderContainer;
class QLabel;
class QPushButton;
class QToolButton;
class ProgressRing;

// What the page uses besides the container; tests substitute their own.
struct AccountPageOptions {
    std::shared_ptr<AppUpdateService> updateService; // null: one with a fresh default HTTP client
    std::shared_ptr<PackageInfoService> packageInfo; // null: the values of this build
};

// The fixed addresses of the production service the page names (from the build's base URL, not the run-time
// override): its admin page with and without the scheme, its health address.
QString accountAdminAddress();
QString accountAdminAddressWithoutScheme();
QString accountHealthAddress();

class AccountPageState : public PageState {
    Q_OBJECT
public:
    AccountPageState(ProviderContainer& container, AccountPageOptions options, QWidget* view);

    const std::optional<Json>& health() const { return m_health; }
    bool refreshing() const { return m_refreshing; }
    const std::optional<QString>& healthError() const { return m_healthError; }
    const std::optional<PackageInfo>& packageInfo() const { return m_packageInfo; }
    bool checking() const { return m_checking; }

    QString asrName() const;
    QString llmName() const;
    bool mock() const;
    QString versionText() const;

    void _refreshHealth();
    void _loadPackageInfo();
    void _checkForUpdate();

private:
    QCoro::Task<> refreshHealthFlow();
    QCoro::Task<> loadPackageInfoFlow();
    QCoro::Task<> checkForUpdateFlow();
    QString providerName(const char* key) const;

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<AppUpdateService> m_updates;
    std::shared_ptr<PackageInfoService> m_packageInfoService;
    QPointer<QWidget> m_view;

    std::optional<Json> m_health;
    bool m_refreshing = true;
    std::optional<QString> m_healthError;
    std::optional<PackageInfo> m_packageInfo;
    bool m_checking = false;
};

class AccountPage : public QWidget {
    Q_OBJECT
public:
    explicit AccountPage(ProviderContainer& container, AccountPageOptions options = {}, QWidget* parent = nullptr);
    ~AccountPage() override;

    AccountPageState* state() const { return m_state; }

private:
    void redraw();

    AccountPageState* m_state;
    QToolButton* m_refresh;
    ProgressRing* m_refreshRing;
    QLabel* m_backends;
    QLabel* m_backendNote;
    QLabel* m_healthError;
    QLabel* m_version;
    QPushButton* m_check;
    ProgressRing* m_checkRing;
};
