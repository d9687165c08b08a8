/*
 * Builds the account page as one scrolling column of cards (user, service status, desktop
 * settings, links, version, footer) and leaves all asynchronous work to AccountPageState. The
 * state runs three coroutine flows: a health refresh through the container's current API client, a
 * package-info load, and an update check that shows dialogs and snack bars. Each flow updates the
 * state's fields and emits changed(). The page connects changed() to redraw(), which rebuilds
 * every visible text, icon and visibility from the state's getters alone. After each await, every
 * flow tests the guard it took earlier and stops when the guard is false, so it never touches a
 * state that has gone away.
 */
#include "features/account/account_page.h"

#include "common/coro.h"
#include "shell/shell_state.h"
#include "features/onboarding/onboarding.h"
#include "features/common/glyph.h"
#include "features/common/page_state.h"
#include "providers/providers.h"
#include "widgets/navigator.h"
#include "api/api_client.h"
#include "api/api_json.h"
#include "api/app_update_service.h"
#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/modal_overlay.h"
#include "widgets/progress_ring.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"
#include "widgets/tap_target.h"
#include "widgets/text.h"
#include "widgets/titled_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <array>

QString accountAdminAddress() {
    const QUrl base(builtInApiBaseUrl());
    return base.scheme() + QStringLiteral("://") + base.authority() + QStringLiteral("/admin");
}

// Gives the same address without the scheme, as printed inside the mock-mode note in redraw(). For
// the base above it yields "host:8443/admin".
QString accountAdminAddressWithoutScheme() {
    return QUrl(builtInApiBaseUrl()).authority() + QStringLiteral("/admin");
}

// Names the health address in the connection error. Like the admin address, it keeps only the
// scheme and authority of the base address.
QString accountHealthAddress() {
    const QUrl base(builtInApiBaseUrl());
    return base.scheme() + QStringLiteral("://") + base.authority() + QStringLiteral("/health");
}

// ---------------------------------------------------------------------------------------------------------------

AccountPageState::AccountPageState(ProviderContainer& container, AccountPageOptions options, QWidget* view)
    : m_container(&container),
      m_updates(options.updateService ? std::move(options.updateService)
                                      : std::make_shared<AppUpdateService>(std::make_shared<HttpClient>())),
      m_packageInfoService(options.packageInfo ? std::move(options.packageInfo)
                                               : std::make_shared<PackageInfoService>()),
      m_view(view) {}

// Reads one key of the last health reply. It gives "—" when no reply is held, when the key is
// absent or when its value is JSON null; otherwise it gives jsonTextForm of the value, so a number
// or boolean also comes out as text.
QString AccountPageState::providerName(const char* key) const {
    if (!m_health)
        return QStringLiteral("—");
    const auto it = m_health->find(key);
    if (it == m_health->end() || it->is_null())
        return QStringLiteral("—");
    return jsonTextForm(*it);
}

QString AccountPageState::asrName() const {
    return providerName("asr_provider");
}

QString AccountPageState::llmName() const {
    return providerName("llm_provider");
}

// Mock mode holds when either provider name is exactly "mock". The comparison is case-sensitive,
// so "Mock" does not count.
bool AccountPageState::mock() const {
    return asrName() == QLatin1String("mock") || llmName() == QLatin1String("mock");
}

// Shows the loading text until loadPackageInfoFlow succeeds. After that it shows "v", the version
// and the build in full-width parentheses: version 1.2.0 with build 45 gives "v1.2.0（45）".
QString AccountPageState::versionText() const {
    if (!m_packageInfo)
        return QStringLiteral("读取中…");
    return QStringLiteral("v") + m_packageInfo->version + QStringLiteral("（") + m_packageInfo->buildNumber +
           QStringLiteral("）");
}

// Each of these three wrappers only hands its flow to launch() and returns. The flow reports its
// progress and result later through changed().
void AccountPageState::_refreshHealth() {
    launch(refreshHealthFlow());
}
void AccountPageState::_loadPackageInfo() {
    launch(loadPackageInfoFlow());
}
void AccountPageState::_checkForUpdate() {
    launch(checkForUpdateFlow());
}

// Sets the refreshing flag and clears the old error before any waiting, so redraw() can show the
// ring and hide the refresh button at once.
QCoro::Task<> AccountPageState::refreshHealthFlow() {
    m_refreshing = true;
    m_healthError.reset();
    Q_EMIT changed();
    // Takes the guard after the first emission and before any await; every later step depends on
    // it to know the state still exists.
    const auto self = guard();
    // The client of the address in force now: a new 服务地址 replaces the container's client, so it is read at
    // every request rather than kept from when the page opened.
    if (!m_container)
        co_return;
    const auto api = m_container->readShared(apiClientProvider);
    // Yields no value when the service cannot be reached. The empty optional is then both the new
    // m_health and the trigger for the error text.
    std::optional<Json> answer = co_await api->health();
    if (!self)
        co_return;
    m_refreshing = false;
    // Stores the reply even when it is empty. After a failed refresh, the provider names from an
    // earlier success are gone and both show "—".
    m_health = std::move(answer);
    if (!m_health)
        m_healthError = QStringLiteral("无法连接 ") + accountHealthAddress();
    Q_EMIT changed();
}

// Copies the service pointer into the coroutine frame, so the service stays alive across the await
// even if the state does not.
QCoro::Task<> AccountPageState::loadPackageInfoFlow() {
    const auto self = guard();
    const auto service = m_packageInfoService;
    try {
        const PackageInfo info = co_await service->fromPlatform();
        if (!self)
            co_return;
        m_packageInfo = info;
        Q_EMIT changed();
    } catch (...) {
        // The badge keeps "读取中…".
    }
}

// The flag stays set until the flow ends, so a second click is ignored for the whole check,
// including while its dialog is open.
QCoro::Task<> AccountPageState::checkForUpdateFlow() {
    if (m_checking)
        co_return;
    m_checking = true;
    Q_EMIT changed();
    const auto self = guard();
    const auto updates = m_updates;
    // Every message of this run goes to the snack bars of the window the page is in now.
    QPointer<SnackBarHost> snacks = m_view ? SnackBarHost::of(m_view) : nullptr;
    try {
        const UpdateCheckResult result = co_await updates->checkForUpdate();
        if (!self)
            co_return;
        const QString current = QStringLiteral("v") + result.currentVersion + QStringLiteral("（") +
                                result.currentBuild + QStringLiteral("）");
        std::optional<RemoteAppVersion> open;
        bool confirmed = false;
        // Handles three outcomes. When the version is current, a snack bar appears. When an update
        // is available with remote details, a dialog appears and the remote version is kept in
        // `open`. Any other result, including updateAvailable without remote details, shows the
        // failure dialog and leaves `open` empty.
        if (result.status == UpdateAvailability::upToDate) {
            if (snacks)
                snacks->showSnackBar(QStringLiteral("已是最新版本 ") + current);
        } else if (result.status == UpdateAvailability::updateAvailable && result.remote) {
            const RemoteAppVersion& remote = *result.remote;
            // Builds the dialog text from the current and remote versions. For example,
            // "当前：v1.2.0（45）" is followed on the next line by "最新：v1.3.0（50）". Release notes are
            // added only when they are present and not empty.
            QString body = QStringLiteral("当前：") + current + QStringLiteral("\n最新：v") + remote.version +
                           QStringLiteral("（") + QString::number(remote.build) + QStringLiteral("）");
            if (remote.notes && !remote.notes->isEmpty())
                body += QStringLiteral("\n\n") + *remote.notes;
            body += QStringLiteral("\n\n将打开官方 APK 下载链接。");
            // Keeps the dialog's boolean answer in confirmed. The remote version is stored in
            // `open` whatever the answer, but it is used only when confirmed is true.
            confirmed = co_await showAlertDialog(m_view, QStringLiteral("发现新版本"), body, QStringLiteral("稍后"),
                                                 QStringLiteral("前往更新"));
            open = remote;
        } else {
            const QString body = result.message.value_or(QStringLiteral("网络异常")) +
                                 QStringLiteral("\n\n仍可前往官方渠道检查：下载 APK。");
            confirmed = co_await showAlertDialog(m_view, QStringLiteral("无法获取版本信息"), body,
                                                 QStringLiteral("取消"), QStringLiteral("打开官方渠道"));
        }
        // Tests self again because the dialog's await can outlast the state.
        if (confirmed && self) {
            const bool opened = co_await updates->openUpdateChannel(open);
            // Shows the failure message only when opening the update channel failed and both the
            // state and the snack-bar host still exist.
            if (self && !opened && snacks)
                snacks->showSnackBar(QStringLiteral("无法打开更新链接，请稍后重试"));
        }
    } catch (...) {
        // Package info unavailable: the button simply comes back.
    }
    // The catch above also falls through to here, so after an exception the button returns to its
    // normal state, unless the state is gone.
    if (!self)
        co_return;
    m_checking = false;
    Q_EMIT changed();
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// A list row: leading icon, title (and subtitle), optional chevron; the whole row is a tap target.
class ListRow : public TapTarget {
public:
    // Sets the title and subtitle as the accessible name and description too, so screen readers
    // see the row as one control. An empty subtitle adds no second label.
    ListRow(const QString& glyph, const QString& title, const QString& subtitle, bool chevron,
            std::function<void()> action, QWidget* parent)
        : TapTarget(std::move(action), parent) {
        setObjectName(QStringLiteral("listRow"));
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 10, 4, 10);
        row->setSpacing(14);
        row->addWidget(new GlyphView(glyph, 24, palette::ink(), this), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(makeText(title, 15, 700, palette::ink(), 0, this));
        if (!subtitle.isEmpty())
            texts->addWidget(makeText(subtitle, 12, 500, palette::mutedInk(), 0, this));
        row->addLayout(texts, 1);
        if (chevron)
            row->addWidget(new GlyphView(QStringLiteral("chevron_right"), 24, palette::mutedInk(), this), 0,
                           Qt::AlignVCenter);
        // Runs after every child has been added to the row.
        makeChildrenTransparent();
    }
};

// Returns a new body widget with no parent and hands its zero-margin column back through `col`.
// The caller wraps the body in a SectionCard, which takes it over.
QWidget* cardBody(QVBoxLayout*& col, int spacing = 10) {
    auto* body = new QWidget();
    col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    return body;
}

// Styled through the "divider" property rather than an object name, with a fixed height of 2
// pixels.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("divider", true);
    line->setFixedHeight(2);
    return line;
}

// Every ring starts hidden; redraw() shows it only while its flow is running.
ProgressRing* smallRing(int size, QWidget* parent) {
    auto* ring = new ProgressRing(parent);
    ring->setFixedSize(size, size);
    ring->setAccessibleName(QStringLiteral("加载中"));
    ring->hide();
    return ring;
}

} // namespace

AccountPage::AccountPage(ProviderContainer& container, AccountPageOptions options, QWidget* parent)
    : QWidget(parent) {
    setAutoFillBackground(true);
    // Passes this page as the state's view, so dialogs and snack bars of the flows are placed in
    // the window the page is in. The page deletes the state in its destructor.
    m_state = new AccountPageState(container, std::move(options), this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* page = new TitledPage(QStringLiteral("账户"), false, this);
    outer->addWidget(page);
    auto* scroll = new QScrollArea(page);
    scroll->setAccessibleName(QStringLiteral("账户"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->bodyLayout()->addWidget(scroll);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("accountContent"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 16, 20, 24);
    col->setSpacing(14);

    // 1. User.
    {
        auto* body = new QWidget();
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        auto* avatar = new QWidget(body);
        avatar->setFixedSize(56, 56);
        avatar->setObjectName(QStringLiteral("avatar"));
        avatar->setAccessibleName(QStringLiteral("头像"));
        avatar->setStyleSheet(QStringLiteral("#avatar { background: %1; border-radius: 28px; }")
                                  .arg(palette::cream().name()));
        avatar->setAttribute(Qt::WA_StyledBackground);
        auto* al = new QVBoxLayout(avatar);
        al->setContentsMargins(0, 0, 0, 0);
        al->addWidget(new GlyphView(QStringLiteral("person"), 32, palette::brandOrange(), avatar), 0, Qt::AlignCenter);
        row->addWidget(avatar);
        row->addWidget(makeText(QStringLiteral("访客用户"), 18, 700, palette::ink(), 0, body), 1);
        col->addWidget(new SectionCard(body));
    }

    // 2. Service status.
    {
        QVBoxLayout* c = nullptr;
        QWidget* body = cardBody(c, 8);
        auto* header = new QHBoxLayout();
        header->addWidget(makeText(QStringLiteral("服务状态"), 16, 700, palette::ink(), 0, body), 1);
        m_refreshRing = smallRing(18, body);
        header->addWidget(m_refreshRing, 0, Qt::AlignVCenter);
        m_refresh = new QToolButton(body);
        m_refresh->setObjectName(QStringLiteral("refreshHealth"));
        m_refresh->setToolTip(QStringLiteral("刷新"));
        m_refresh->setAccessibleName(QStringLiteral("刷新"));
        m_refresh->setIcon(glyphIcon(QStringLiteral("refresh"), 22, palette::ink()));
        m_refresh->setIconSize(QSize(22, 22));
        m_refresh->setAutoRaise(true);
        m_refresh->setCursor(Qt::PointingHandCursor);
        m_refresh->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 6px; }"
                                                "QToolButton:hover { background: rgba(25, 21, 17, 20); }"));
        header->addWidget(m_refresh, 0, Qt::AlignVCenter);
        c->addLayout(header);
        m_backends = makeText(QString(), 14, 600, palette::ink(), 0, body);
        m_backends->setObjectName(QStringLiteral("backendLine"));
        m_backendNote = makeText(QString(), 13, 500, palette::mutedInk(), 0, body);
        m_backendNote->setObjectName(QStringLiteral("backendNote"));
        m_healthError = makeText(QString(), 13, 600, palette::dangerRed(), 0, body);
        m_healthError->setObjectName(QStringLiteral("healthError"));
        c->addWidget(m_backends);
        c->addWidget(m_backendNote);
        c->addWidget(m_healthError);
        auto* admin = makeText(QStringLiteral("管理说明：") + accountAdminAddress(), 12, 500, palette::mutedInk(), 0, body);
        admin->setObjectName(QStringLiteral("adminLine"));
        admin->setTextInteractionFlags(Qt::TextSelectableByMouse);
        c->addWidget(admin);
        col->addWidget(new SectionCard(body));
        connect(m_refresh, &QToolButton::clicked, this, [this] { m_state->_refreshHealth(); });
    }

    // 3. Desktop settings.
    {
        QVBoxLayout* c = nullptr;
        QWidget* body = cardBody(c, 10);
        c->addWidget(makeText(QStringLiteral("桌面端设置"), 16, 700, palette::ink(), 0, body));
        c->addWidget(makeText(QStringLiteral("新人指引讲解快捷键、点按开停、托盘常驻、权限与光标插入。首次安装后会自动弹"
                                             "出一次，也可随时在此重看。"),
                              13, 600, palette::mutedInk(), 0, body));
        auto* guide = new QPushButton(QStringLiteral("查看新人指引"), body);
        guide->setObjectName(QStringLiteral("openGuide"));
        guide->setAccessibleName(QStringLiteral("查看新人指引"));
        guide->setIcon(glyphIcon(QStringLiteral("school"), 18, palette::white()));
        guide->setIconSize(QSize(18, 18));
        guide->setCursor(Qt::PointingHandCursor);
        c->addWidget(guide, 0, Qt::AlignLeft);
        // The lambda keeps a reference to the shell state read at construction, so that object
        // must stay alive as long as this button can be clicked.
        connect(guide, &QPushButton::clicked, this, [this, &shell = container.read(shellStateProvider)] {
            fireAndForget(showDesktopOnboarding(this, shell), QStringLiteral("AccountPage guide failed: "));
        });
        // The preferences and the personal dictionary, each a page of its own.
        const std::pair<const char*, std::array<QString, 4>> rows[] = {
            {"settingsRow",
             {QStringLiteral("settings"), QStringLiteral("设置"), QStringLiteral("麦克风、快捷键、提示音、开机启动、历史记录、服务地址"),
              QStringLiteral("/settings")}},
            {"dictionaryRow",
             {QStringLiteral("menu_book"), QStringLiteral("个人词典"), QStringLiteral("人名、术语和专有名词的正确写法"),
              QStringLiteral("/dictionary")}}};
        // Puts a divider before every row, the first included, which separates the settings link
        // from the guide button above it.
        for (const auto& [name, row] : rows) {
            c->addWidget(divider(body));
            auto* link = new ListRow(row[0], row[1], row[2], true,
                                     [this, path = row[3]] {
                                         if (auto* navigator = Navigator::of(this))
                                             navigator->push(path);
                                     },
                                     body);
            link->setObjectName(QString::fromLatin1(name));
            c->addWidget(link);
        }
        col->addWidget(new SectionCard(body));
    }

    // 4. Links.
    {
        QVBoxLayout* c = nullptr;
        QWidget* body = cardBody(c, 0);
        auto* privacy = new ListRow(QStringLiteral("policy"), QStringLiteral("隐私政策"), QString(), true,
                                    [this] {
                                        if (auto* navigator = Navigator::of(this))
                                            navigator->push(QStringLiteral("/privacy"));
                                    },
                                    body);
        privacy->setObjectName(QStringLiteral("privacyRow"));
        c->addWidget(privacy);
        c->addWidget(divider(body));
        auto* help = new ListRow(QStringLiteral("help_outline"), QStringLiteral("帮助与反馈"),
                                 QStringLiteral("口述：按住说话 → 复制粘贴到其他 App"), false,
                                 [this] {
                                     SnackBarHost::of(this)->showSnackBar(
                                         QStringLiteral("应用内口述 + 剪贴板；Android 可启用系统输入法（账户页有步骤）。"
                                                        "反馈：") +
                                             makerDomain(),
                                         4000);
                                 },
                                 body);
        help->setObjectName(QStringLiteral("helpRow"));
        c->addWidget(help);
        col->addWidget(new SectionCard(body, 8));
    }

    // 5. Version.
    {
        QVBoxLayout* c = nullptr;
        QWidget* body = cardBody(c, 10);
        c->addWidget(makeText(QStringLiteral("软件版本"), 16, 700, palette::ink(), 0, body));
        auto* row = new QHBoxLayout();
        m_version = new QLabel(body);
        m_version->setObjectName(QStringLiteral("versionBadge"));
        m_version->setStyleSheet(QStringLiteral("#versionBadge { background: %1; color: %2; border: 2px solid %3;"
                                                " padding: 4px 10px; font-size: 14px; font-weight: 800; }")
                                     .arg(palette::cream().name(), palette::ink().name(), palette::brandOrange().name()));
        row->addWidget(m_version, 0, Qt::AlignVCenter);
        row->addStretch(1);
        m_checkRing = smallRing(16, body);
        row->addWidget(m_checkRing, 0, Qt::AlignVCenter);
        m_check = new QPushButton(QStringLiteral("检查更新"), body);
        m_check->setObjectName(QStringLiteral("checkUpdate"));
        m_check->setFlat(true);
        m_check->setProperty("flat", true);
        m_check->setCursor(Qt::PointingHandCursor);
        m_check->setIconSize(QSize(18, 18));
        row->addWidget(m_check, 0, Qt::AlignVCenter);
        c->addLayout(row);
        c->addWidget(makeText(QStringLiteral("Android：官方渠道下载安装包；iOS：跳转 App Store。"), 12, 500,
                              palette::mutedInk(), 0, body));
        connect(m_check, &QPushButton::clicked, this, [this] { m_state->_checkForUpdate(); });
        col->addWidget(new SectionCard(body));
    }

    // 6. Footer: fixed texts.
    {
        auto* brand = makeText(QStringLiteral("芦汐输入法 · 芦汐文化"), 12, 700, palette::mutedInk(), 0, content);
        brand->setAlignment(Qt::AlignHCenter);
        auto* api = makeText(QStringLiteral("API: ") + builtInApiBaseUrl(), 10, 500, palette::mutedInk(), 0, content);
        api->setObjectName(QStringLiteral("footerApi"));
        api->setAlignment(Qt::AlignHCenter);
        col->addSpacing(6);
        col->addWidget(brand);
        col->addWidget(api);
    }
    col->addStretch(1);
    scroll->setWidget(content);

    // Makes this connection before the first redraw and before the flows start. QCoro tasks run at
    // once up to their first suspension, so refreshHealthFlow emits changed() inside
    // _refreshHealth and redraw must already be connected to show the ring.
    connect(m_state, &AccountPageState::changed, this, &AccountPage::redraw);
    redraw();
    m_state->_refreshHealth();
    m_state->_loadPackageInfo();
}

// The page owns the state and deletes it here.
AccountPage::~AccountPage() {
    delete m_state;
}

// Reads only the state and sets every field each time, so calling it again after any changed()
// emission repeats the same result.
void AccountPage::redraw() {
    const AccountPageState& s = *m_state;
    // The refresh button and its ring swap places; the button is also disabled, so a hidden button
    // cannot be triggered while a refresh runs.
    m_refresh->setVisible(!s.refreshing());
    m_refresh->setEnabled(!s.refreshing());
    m_refreshRing->setVisible(s.refreshing());

    // A failed refresh shows only the red error line. The provider lines still get their text,
    // showing "—", but stay hidden.
    const bool failed = s.healthError().has_value();
    m_backends->setVisible(!failed);
    m_backendNote->setVisible(!failed);
    m_healthError->setVisible(failed);
    m_healthError->setText(s.healthError().value_or(QString()));
    m_backends->setText(QStringLiteral("ASR：") + s.asrName() + QStringLiteral(" · LLM：") + s.llmName());
    // Shows the mock-mode setup note with the admin address when either provider is "mock", and a
    // short confirmation otherwise.
    m_backendNote->setText(
        s.mock() ? QStringLiteral("生产未配置 KEY：口述会提示「服务未配置」。在服务器 .env 配火山/豆包 KEY 并 systemctl "
                                  "restart 后即真识别（见 ") +
                       accountAdminAddressWithoutScheme() + QStringLiteral("）。")
                 : QStringLiteral("已接入真实识别 / 模型。"));

    m_version->setText(s.versionText());
    m_check->setEnabled(!s.checking());
    m_check->setText(s.checking() ? QStringLiteral("检查中…") : QStringLiteral("检查更新"));
    m_check->setAccessibleName(m_check->text());
    // Removes the icon while checking, since the ring beside the button shows the progress
    // instead; the accessible name above follows the changing button text.
    m_check->setIcon(s.checking() ? QIcon() : glyphIcon(QStringLiteral("system_update"), 18, palette::brandOrange()));
    m_checkRing->setVisible(s.checking());
}
