/*
 * Builds the settings page as a scrolling column of cards, where each control writes its change
 * straight into the DesktopPrefs the page was given. The m_loading flag links the parts: load,
 * loadHotkey and refreshDevices raise it while they set controls from the prefs, and every change
 * handler returns early while it is raised, so filling a control never writes the same value back.
 * Hotkey changes go out through storeHotkey, and their outcome comes back later through the prefs'
 * hotkeyReported signal. The connection test and history clearing run as coroutines that check a
 * QPointer after each await, because the page may be deleted while they wait.
 */
#include "features/settings/settings_page.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/log.h"
#include "store/desktop_prefs.h"
#include "features/common/alert_overlay.h"
#include "features/settings/desktop_shortcut.h"
#include "features/settings/speech_section.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "api/api_json.h"
#include "api/local_service.h"
#include "store/local_store.h"
#include "theme/theme.h"
#include "widgets/section_card.h"
#include "widgets/text.h"

#include <QAudioDevice>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Microphone poll period in milliseconds. The timer runs for the page's whole life, and
// refreshDevices returns before touching the combo box when the device list is unchanged, so each
// tick costs only a comparison.
constexpr int kDevicePollMs = 2000;

// A card with a bold title and a muted line under it; `rows` is where its controls go.
QWidget* card(QVBoxLayout* page, const QString& title, const QString& note, QVBoxLayout*& rows) {
    // The caller's `rows` is overwritten with the new card's layout, so the section's later
    // addWidget calls land in this card until the next card() call replaces it. The body is
    // returned so that the section's controls can be parented to it.
    auto* body = new QWidget();
    rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    rows->addWidget(makeText(title, 16, 700, palette::ink(), 0, body));
    if (!note.isEmpty()) {
        QLabel* n = makeText(note, 13, 600, palette::mutedInk(), 1.45, body);
        n->setWordWrap(true);
        rows->addWidget(n);
    }
    page->addWidget(new SectionCard(body));
    return body;
}

// An empty, muted, word-wrapped label for results and errors. It carries an accessible name so a
// screen reader can announce it, and its text is selectable so the user can copy an error message.
QLabel* statusLine(const QString& name, QWidget* parent) {
    QLabel* l = makeText(QString(), 13, 600, palette::mutedInk(), 1.45, parent);
    l->setWordWrap(true);
    l->setAccessibleName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return l;
}

} // namespace

// Uses the shared DesktopPrefs instance. The other constructor accepts any DesktopPrefs, so the
// page can be built against a separate prefs object.
SettingsPage::SettingsPage(ProviderContainer& container, QWidget* parent)
    : SettingsPage(container, DesktopPrefs::instance(), parent) {}

SettingsPage::SettingsPage(ProviderContainer& container, DesktopPrefs& prefs, QWidget* parent)
    : TitledPage(QStringLiteral("设置"), true, parent), m_container(container), m_prefs(prefs) {
    setObjectName(QStringLiteral("settingsPage"));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAccessibleName(QStringLiteral("设置项"));
    auto* content = new QWidget(scroll);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 24);
    col->setSpacing(16);
    // Reassigned by each card() call, so it always points at the controls layout of the section
    // being built.
    QVBoxLayout* rows = nullptr;

    // Drop-down lists in the page's look: white, ink outline, ink text (the theme leaves them to the platform).
    content->setStyleSheet(QStringLiteral(
        "QComboBox { background: white; color: #191511; border: 2px solid #191511; padding: 6px 10px; font-size: 14px; }"
        "QComboBox:focus { border-color: #FA7C20; }"
        "QComboBox QAbstractItemView { background: white; color: #191511; selection-background-color: #FFF4EB; "
        "selection-color: #191511; }"));
    // 语音识别
    QWidget* c = card(col, QStringLiteral("语音识别"),
                      QStringLiteral("口述由语音服务识别：本机的离线模型，或服务配置的云端识别。"), rows);
    // The speech section gets the same container and prefs, so its mirror setting is stored in the
    // same place as this page's settings.
    m_speech = new SpeechSection(container, prefs, c);
    rows->addWidget(m_speech);

    // 麦克风
    c = card(col, QStringLiteral("麦克风"), QStringLiteral("从下一次录音起使用所选设备；“系统默认”跟随系统设置。"), rows);
    m_mic = new QComboBox(c);
    m_mic->setAccessibleName(QStringLiteral("麦克风"));
    rows->addWidget(m_mic);
    // QComboBox::activated is emitted only for a choice the user makes, not for setCurrentIndex;
    // the m_loading check is an extra guard. The stored value is the item's data: the device id,
    // or an empty string for 系统默认.
    connect(m_mic, &QComboBox::activated, this, [this] {
        if (!m_loading)
            m_prefs.setMicDevice(m_mic->currentData().toString());
    });
    // Both the timer and the QMediaDevices signal call refreshDevices. Because it compares the
    // lists before rebuilding, two calls for the same change leave the list as it is.
    m_devicePoll = new QTimer(this);
    m_devicePoll->setInterval(kDevicePollMs);
    connect(m_devicePoll, &QTimer::timeout, this, &SettingsPage::refreshDevices);
    m_devicePoll->start();
    auto* devices = new QMediaDevices(this);
    connect(devices, &QMediaDevices::audioInputsChanged, this, &SettingsPage::refreshDevices);

    // 快捷键 and 触发方式
    c = card(col, QStringLiteral("快捷键"), QStringLiteral("新快捷键先生效，旧的才释放；被其他程序占用的组合键会在这里说明。"), rows);
    // A Wayland session reads no global keys: the desktop's own binding runs us. The choice below still serves:
    // held to talk through fcitx5, on KDE a combination through its global-shortcut service, and otherwise while an
    // X window has the focus.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // Built only when WAYLAND_DISPLAY is set, so m_desktopShortcut stays null in other
        // sessions. The section receives the desktop name and this executable's path, which it
        // uses to form the --toggle command.
        m_desktopShortcut = new DesktopShortcutSection(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                                       QCoreApplication::applicationFilePath(), c);
        rows->addWidget(m_desktopShortcut);
    }
    m_hotkey = new QComboBox(c);
    m_hotkey->setAccessibleName(QStringLiteral("快捷键"));
    // Each item's data is the HotkeyChoice as an int. storeHotkey and loadHotkey convert between
    // the two through currentData and findData.
    m_hotkey->addItem(QStringLiteral("Right Alt（单按）"), int(HotkeyChoice::rightAlt));
    m_hotkey->addItem(QStringLiteral("Ctrl+Win+Space"), int(HotkeyChoice::ctrlWinSpace));
    m_hotkey->addItem(QStringLiteral("自定义组合键"), int(HotkeyChoice::chord));
    rows->addWidget(m_hotkey);
    m_chord = new QKeySequenceEdit(c);
    m_chord->setAccessibleName(QStringLiteral("录入组合键"));
    m_chord->setToolTip(QStringLiteral("点这里后按下组合键，例如 Ctrl+Shift+K"));
    // The editor's inner QLineEdit is reached with findChild so a screen reader hears the same
    // name. If there is no such child, the name is simply not set.
    if (auto* line = m_chord->findChild<QLineEdit*>())
        line->setAccessibleName(QStringLiteral("录入组合键"));
    rows->addWidget(m_chord);
    m_hotkeyStatus = statusLine(QStringLiteral("快捷键状态"), c);
    rows->addWidget(m_hotkeyStatus);
    // If the user picks 自定义组合键 and no chord is recorded yet, only the editor is focused and
    // nothing is stored; the editingFinished connection below stores the choice once a chord is
    // recorded. Any other choice, or a chord that already exists, is stored at once.
    connect(m_hotkey, &QComboBox::activated, this, [this] {
        m_chord->setEnabled(HotkeyChoice(m_hotkey->currentData().toInt()) == HotkeyChoice::chord);
        if (m_chord->isEnabled() && m_chord->keySequence().isEmpty())
            m_chord->setFocus();
        else
            storeHotkey();
    });
    connect(m_chord, &QKeySequenceEdit::editingFinished, this, &SettingsPage::storeHotkey);
    // The hotkey layer reports through the prefs whether the new key took effect or why it was
    // refused. showHotkeyStatus shows that report and, on refusal, resets the controls.
    connect(&m_prefs, &DesktopPrefs::hotkeyReported, this, &SettingsPage::showHotkeyStatus);

    // The two choices in a group named 触发方式, so that a screen reader says what they choose between.
    auto* triggerGroup = new QGroupBox(c);
    triggerGroup->setObjectName(QStringLiteral("triggerGroup"));
    triggerGroup->setAccessibleName(QStringLiteral("触发方式"));
    triggerGroup->setFlat(true);
    triggerGroup->setStyleSheet(QStringLiteral("QGroupBox#triggerGroup { border: 0; margin: 0; padding: 0; }"));
    auto* triggerRows = new QVBoxLayout(triggerGroup);
    triggerRows->setContentsMargins(0, 0, 0, 0);
    triggerRows->setSpacing(rows->spacing());
    triggerRows->addWidget(makeText(QStringLiteral("触发方式"), 14, 700, palette::ink(), 0, triggerGroup));
    m_toggle = new QRadioButton(QStringLiteral("按一下开始、再按一下结束"), triggerGroup);
    m_hold = new QRadioButton(QStringLiteral("按住说话、松开结束"), triggerGroup);
    m_toggle->setAccessibleName(QStringLiteral("按一下开始、再按一下结束"));
    m_hold->setAccessibleName(QStringLiteral("按住说话、松开结束"));
    // The button group makes the two radio buttons exclusive, so checking one unchecks the other.
    auto* group = new QButtonGroup(this);
    group->addButton(m_toggle);
    group->addButton(m_hold);
    triggerRows->addWidget(m_toggle);
    triggerRows->addWidget(m_hold);
    rows->addWidget(triggerGroup);
    // Only m_hold is watched. Checking m_toggle unchecks m_hold, which emits toggled(false), so
    // this one handler stores both modes.
    connect(m_hold, &QRadioButton::toggled, this, [this](bool on) {
        if (!m_loading)
            m_prefs.setTrigger(on ? TriggerMode::hold : TriggerMode::toggle);
    });

    // 自动结束: a silence after speech ends the dictation as the key would.
    rows->addWidget(makeText(QStringLiteral("自动结束"), 14, 700, palette::ink(), 0, c));
    // Data 0 means off. The other items carry their value in seconds from autoStopChoices, which
    // is the number setAutoStopSeconds receives.
    m_autoStop = new QComboBox(c);
    m_autoStop->setAccessibleName(QStringLiteral("自动结束"));
    m_autoStop->addItem(QStringLiteral("关闭（按快捷键结束）"), 0);
    for (int seconds : DesktopPrefs::autoStopChoices())
        m_autoStop->addItem(QStringLiteral("说完后静音 %1 秒自动结束").arg(seconds), seconds);
    rows->addWidget(m_autoStop);
    connect(m_autoStop, &QComboBox::activated, this, [this] {
        if (!m_loading)
            m_prefs.setAutoStopSeconds(m_autoStop->currentData().toInt());
    });

    // 提示音 and 开机启动
    c = card(col, QStringLiteral("提示音与开机启动"), QString(), rows);
    m_sound = new QCheckBox(QStringLiteral("提示音：开始和结束录音时播放短音"), c);
    m_sound->setAccessibleName(QStringLiteral("提示音"));
    rows->addWidget(m_sound);
    // toggled also fires when load calls setChecked, so without the m_loading check loading would
    // write each value back into the prefs.
    connect(m_sound, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_loading)
            m_prefs.setSound(on);
    });
    m_autostart = new QCheckBox(QStringLiteral("开机启动：登录后在托盘待命，不弹出窗口"), c);
    m_autostart->setAccessibleName(QStringLiteral("开机启动"));
    rows->addWidget(m_autostart);
    connect(m_autostart, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_loading)
            m_prefs.setAutostart(on);
    });

    // 历史记录
    c = card(col, QStringLiteral("历史记录"), QStringLiteral("只影响本机保存的记录。"), rows);
    // Data 0 keeps every record; 7, 30 or 90 is the age in days past which records are deleted.
    m_retention = new QComboBox(c);
    m_retention->setAccessibleName(QStringLiteral("历史记录保留时间"));
    m_retention->addItem(QStringLiteral("全部保留"), 0);
    for (int days : {7, 30, 90})
        m_retention->addItem(QStringLiteral("删除 %1 天前的记录").arg(days), days);
    rows->addWidget(m_retention);
    connect(m_retention, &QComboBox::activated, this, [this] {
        if (!m_loading)
            m_prefs.setHistoryRetentionDays(m_retention->currentData().toInt());
    });
    m_clear = new QPushButton(QStringLiteral("清空本地历史"), c);
    m_clear->setAccessibleName(QStringLiteral("清空本地历史"));
    m_clear->setObjectName(QStringLiteral("clearHistory"));
    rows->addWidget(m_clear, 0, Qt::AlignLeft);
    m_historyStatus = statusLine(QStringLiteral("历史记录状态"), c);
    rows->addWidget(m_historyStatus);
    // fireAndForget starts the coroutine without awaiting it; the string is the prefix used when a
    // failure is logged.
    connect(m_clear, &QPushButton::clicked, this,
            [this] { fireAndForget(clearLocalHistory(), QStringLiteral("SettingsPage clear failed: ")); });

    // 服务地址
    c = card(col, QStringLiteral("服务地址"), QStringLiteral("留空使用内置地址 ") + builtInApiBaseUrl(), rows);
    // The placeholder shows the built-in address, because an empty field means that address is
    // used.
    m_url = new QLineEdit(c);
    m_url->setAccessibleName(QStringLiteral("服务地址"));
    m_url->setPlaceholderText(builtInApiBaseUrl());
    m_url->setClearButtonEnabled(true);
    rows->addWidget(m_url);
    m_test = new QPushButton(QStringLiteral("测试连接"), c);
    m_test->setAccessibleName(QStringLiteral("测试连接"));
    m_test->setObjectName(QStringLiteral("testConnection"));
    rows->addWidget(m_test, 0, Qt::AlignLeft);
    m_serviceStatus = statusLine(QStringLiteral("连接结果"), c);
    rows->addWidget(m_serviceStatus);
    // Our own service on a local address: started, kept, or why it is not there.
    m_localService = statusLine(QStringLiteral("本机语音服务"), c);
    rows->addWidget(m_localService);
    // The status line is filled once now so it is right from the start, then again on each
    // LocalService::changed.
    LocalService& local = m_container.read(localServiceProvider);
    connect(&local, &LocalService::changed, this, &SettingsPage::showLocalService);
    showLocalService();
    connect(m_url, &QLineEdit::editingFinished, this, &SettingsPage::storeServiceUrl);
    connect(m_test, &QPushButton::clicked, this,
            [this] { fireAndForget(testConnection(), QStringLiteral("SettingsPage test failed: ")); });

    // The stretch keeps the cards packed at the top when the page is taller than its content.
    col->addStretch(1);
    scroll->setWidget(content);
    bodyLayout()->addWidget(scroll);
    // Runs last, after every control exists, because load touches all of them.
    load();
}

// Every control is set from the prefs while m_loading is raised. findData returns -1 for a stored
// value that is not in the list, and std::max turns that into the first item: a retention of 14
// days, for example, shows as 全部保留.
void SettingsPage::load() {
    m_loading = true;
    refreshDevices();
    loadHotkey();
    m_sound->setChecked(m_prefs.sound());
    m_autostart->setChecked(m_prefs.autostart());
    m_retention->setCurrentIndex(std::max(0, m_retention->findData(m_prefs.historyRetentionDays())));
    m_autoStop->setCurrentIndex(std::max(0, m_autoStop->findData(m_prefs.autoStopSeconds())));
    m_url->setText(m_prefs.serviceUrl());
    m_loading = false;
}

// The caller's m_loading value is saved and restored rather than cleared. load calls this function
// with the flag raised, and clearing it here would leave the rest of load unguarded. It is also
// called from storeHotkey's error path and from showHotkeyStatus.
void SettingsPage::loadHotkey() {
    const bool loading = m_loading;
    m_loading = true;
    m_hotkey->setCurrentIndex(m_hotkey->findData(int(m_prefs.hotkey())));
    m_chord->setKeySequence(QKeySequence::fromString(m_prefs.hotkeyChord(), QKeySequence::PortableText));
    m_chord->setEnabled(m_prefs.hotkey() == HotkeyChoice::chord);
    (m_prefs.trigger() == TriggerMode::hold ? m_hold : m_toggle)->setChecked(true);
    // Set after the key sequence: setting one puts the toolkit's own (English) placeholder back.
    if (auto* line = m_chord->findChild<QLineEdit*>())
        line->setPlaceholderText(QStringLiteral("点这里后按下组合键，例如 Ctrl+Shift+K"));
    m_loading = loading;
}

void SettingsPage::refreshDevices() {
    const QString chosen = m_prefs.micDevice();
    // The list always starts with 系统默认, whose id is empty. For that reason `present` starts true
    // when no device is chosen.
    QList<QPair<QString, QString>> items{{QStringLiteral("系统默认"), QString()}};
    bool present = chosen.isEmpty();
    for (const QAudioDevice& d : QMediaDevices::audioInputs()) {
        // QAudioDevice::id is a QByteArray. It is converted from UTF-8 so it can be stored in the
        // prefs and compared with the chosen id.
        items.append({d.description(), QString::fromUtf8(d.id())});
        present |= QString::fromUtf8(d.id()) == chosen;
    }
    // A chosen device that is unplugged stays chosen (and shown) until the user picks another.
    if (!present)
        items.append({QStringLiteral("%1（未连接）").arg(chosen), chosen});
    // Texts and ids are compared pair by pair. If every pair matches, the function returns without
    // clearing the combo box, so the user's selection is not reset on every poll tick.
    bool same = m_mic->count() == items.size();
    for (int i = 0; same && i < items.size(); ++i)
        same = m_mic->itemText(i) == items[i].first && m_mic->itemData(i).toString() == items[i].second;
    if (same)
        return;
    // clear and addItem change the current index, so the flag is raised for the rebuild. It is
    // then restored to the caller's value, so a call from load keeps it raised.
    const bool loading = m_loading;
    m_loading = true;
    m_mic->clear();
    for (const auto& [text, id] : items)
        m_mic->addItem(text, id);
    // If the chosen id is not found, std::max falls back to 系统默认 at index 0.
    m_mic->setCurrentIndex(std::max(0, m_mic->findData(chosen)));
    m_loading = loading;
}

// The chord is written in PortableText, the same form loadHotkey reads back with fromString. A
// chord choice with an empty chord returns before anything is stored.
void SettingsPage::storeHotkey() {
    if (m_loading)
        return;
    const auto choice = HotkeyChoice(m_hotkey->currentData().toInt());
    const QString chord = m_chord->keySequence().toString(QKeySequence::PortableText);
    try {
        if (choice == HotkeyChoice::chord && chord.isEmpty())
            return;
        // setHotkey may throw AppError. On success, 正在切换… stays in place until the hotkey layer's
        // report reaches showHotkeyStatus.
        m_prefs.setHotkey(choice, chord);
        say(m_hotkeyStatus, QStringLiteral("正在切换…"), false);
    } catch (const AppError& e) {
        // The controls go back to the key in force; the reason stays on the line below them.
        loadHotkey();
        say(m_hotkeyStatus, e.message(), true);
    }
}

// The trimmed text is compared with the stored address. Leaving the field unchanged therefore
// stores nothing and clears no earlier message.
void SettingsPage::storeServiceUrl() {
    if (m_loading || m_url->text().trimmed() == m_prefs.serviceUrl())
        return;
    try {
        m_prefs.setServiceUrl(m_url->text());
        // The message is based on the stored address read back, not on the field: an empty stored
        // value means the built-in address is in use.
        say(m_serviceStatus, m_prefs.serviceUrl().isEmpty() ? QStringLiteral("已改用内置地址")
                                                            : QStringLiteral("已保存，下一次请求起生效"),
            false);
    } catch (const AppError& e) {
        say(m_serviceStatus, e.message(), true);
    }
}

// A problem turns the label red. Otherwise the style sheet is emptied so the red does not remain
// from an earlier error.
void SettingsPage::say(QLabel* label, const QString& text, bool problem) {
    label->setText(text);
    label->setStyleSheet(problem ? QStringLiteral("color: #E11D48;") : QString());
}

void SettingsPage::showHotkeyStatus(const QString& text, bool problem) {
    // A refused key has gone back to the one in force in the settings: the controls show that one.
    if (problem)
        loadHotkey();
    say(m_hotkeyStatus, text, problem);
}

// The line is red when LocalService reports a problem, and hidden while its status text is empty.
void SettingsPage::showLocalService() {
    const LocalService& local = m_container.read(localServiceProvider);
    say(m_localService, local.statusText(), !local.problem().isEmpty());
    m_localService->setVisible(!m_localService->text().isEmpty());
}

QString SettingsPage::serviceStatus() const {
    return m_serviceStatus->text();
}
QString SettingsPage::historyStatus() const {
    return m_historyStatus->text();
}
QString SettingsPage::hotkeyStatus() const {
    return m_hotkeyStatus->text();
}

QCoro::Task<> SettingsPage::testConnection() {
    const QPointer<SettingsPage> self(this);
    QString url = m_url->text().trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    if (url.isEmpty())
        url = effectiveServiceUrl();
    if (!DesktopPrefs::validServiceUrl(url)) {
        say(m_serviceStatus, QStringLiteral("服务地址应以 http:// 或 https:// 开头"), true);
        co_return;
    }
    // The button stays disabled through any restart and the health request. It is enabled again
    // only after the answer arrives and the page still exists.
    m_test->setEnabled(false);
    // A test after our own service failed is also the way to start it again.
    if (LocalService& local = m_container.read(localServiceProvider);
        url == effectiveServiceUrl() && local.active() && !local.problem().isEmpty()) {
        // The restart happens only when the address under test is the one in use, our own service
        // is active, and it reports a problem. ensure and then settled(10000) are both awaited
        // before /health is asked.
        say(m_serviceStatus, QStringLiteral("正在重新启动本机语音服务…"), false);
        auto ensuring = local.ensure();
        co_await std::move(ensuring);
        // The page may be deleted during any await. Using members after that would touch a freed
        // object, so each await is followed by this check.
        if (!self)
            co_return;
        auto settling = local.settled(10000);
        co_await std::move(settling);
        if (!self)
            co_return;
    }
    say(m_serviceStatus, QStringLiteral("正在连接 ") + url + QStringLiteral("/health …"), false);
    // The request uses a client built for the address under test, so an address that has not been
    // saved can still be tried.
    const ApiClient client(url);
    auto asking = client.health();
    const std::optional<Json> health = co_await std::move(asking);
    if (!self)
        co_return;
    m_test->setEnabled(true);
    if (!health) {
        say(m_serviceStatus, QStringLiteral("无法连接 ") + url + QStringLiteral("/health"), true);
        co_return;
    }
    // A key missing from the JSON answer is shown as "—". Other values are shown in their JSON
    // text form.
    auto text = [&](const char* key) {
        const auto it = health->find(key);
        return it == health->end() ? QStringLiteral("—") : jsonTextForm(*it);
    };
    say(m_serviceStatus,
        QStringLiteral("连接成功 · 状态 %1 · 版本 %2 · ASR：%3 · LLM：%4")
            .arg(text("status"), text("version"), text("asr_provider"), text("llm_provider")),
        false);
}

// The history is cleared only if the user confirms in the overlay. A cancelled dialog, or a page
// deleted while it was open, ends the coroutine without doing anything.
QCoro::Task<> SettingsPage::clearLocalHistory() {
    const QPointer<SettingsPage> self(this);
    auto asking = AlertOverlay::askToConfirm(
        this, QStringLiteral("清空本地历史？"),
        QStringLiteral("将删除本机保存的全部历史记录，无法恢复。服务端的记录不受影响。"), QStringLiteral("清空"));
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed)
        co_return;
    try {
        auto clearing = m_container.readShared(localStoreProvider)->clearHistory();
        co_await std::move(clearing);
        if (!self)
            co_return;
        // Invalidating historyProvider makes views that read the history load it again instead of
        // showing the cleared records.
        m_container.invalidate(historyProvider);
        say(m_historyStatus, QStringLiteral("已清空本地历史"), false);
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("SettingsPage clear failed: "), e);
        // The error is always logged, but it is shown only if the page still exists, because the
        // exception may come after an await during which the page was deleted.
        if (self)
            say(m_historyStatus, QStringLiteral("清空失败：") + errorText(e), true);
    }
}
