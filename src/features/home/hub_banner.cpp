/*
 * Builds the orange card about desktop hotkey dictation and keeps its lines in step with two
 * shared objects. ShellState supplies the hotkey mode and label and whether global keys are
 * unavailable; LocalService supplies its state and a problem text. refresh rewrites the lines that
 * depend on those two, on each of their changed signals. refreshEngine asks the API's health
 * endpoint, and shows the engine line and the settings button only when a service answers without
 * a usable engine. That check runs when the banner is shown, and when the local service changes to
 * external or running, in both cases only while the service is active.
 */
#include "features/home/hub_banner.h"

#include "api/api_client.h"
#include "common/coro.h"
#include "common/typed_read.h"
#include "api/local_service.h"
#include "providers/providers.h"
#include "shell/shell_state.h"
#include "shell/voice_bar.h"
#include "theme/theme.h"
#include "widgets/navigator.h"
#include "widgets/section_card.h"
#include "widgets/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A desktop computer: a monitor on a stand.
class DesktopGlyph : public QWidget {
public:
    explicit DesktopGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(26, 26); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Scaling lets the drawing use a 24-unit grid: at 26×26 pixels each unit is about 1.08
        // pixels.
        p.scale(width() / 24.0, height() / 24.0);
        p.setPen(QPen(palette::white(), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The monitor spans (2.5, 3.5) to (21.5, 16.5). The stem runs from its bottom edge at y
        // 16.5 down to the foot line at y 20.5.
        p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 1.5, 1.5);
        p.drawLine(QPointF(12, 16.5), QPointF(12, 20.5));
        p.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
    }
};

} // namespace

DesktopHubBanner::DesktopHubBanner(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_shell(container.read(shellStateProvider)),
      m_local(container.read(localServiceProvider)) {
    setObjectName(QStringLiteral("desktopHubBanner"));
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(new DesktopGlyph(content), 0, Qt::AlignVCenter);
    titleRow->addWidget(makeText(QStringLiteral("桌面端快捷键口述"), 18, 900, palette::white(), 0, content), 1);
    col->addLayout(titleRow);

    m_text = makeText(QString(), 13, 600, palette::white(), 1.5, content);
    m_text->setWordWrap(true);
    col->addWidget(m_text);

    m_wayland = makeText(QStringLiteral("当前桌面不允许应用读取全局按键：请在系统设置里添加一个快捷键，命令填写 mirelo "
                                        "--toggle，按它即可开始或结束口述。完整命令和添加方法见「设置 → 快捷键」。"),
                         13, 800, palette::white(), 1.5, content);
    m_wayland->setWordWrap(true);
    // Selectable text lets the user copy the mirelo --toggle command. Whether the line is visible
    // is decided by refresh.
    m_wayland->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(m_wayland);

    m_engine = makeText(QString(), 13, 800, palette::white(), 1.5, content);
    m_engine->setWordWrap(true);
    m_engine->setAccessibleName(QStringLiteral("语音识别状态"));
    // The engine line and its button start hidden; only refreshEngine shows them.
    m_engine->hide();
    col->addWidget(m_engine);
    m_toSettings = new QPushButton(QStringLiteral("去下载离线模型"), content);
    m_toSettings->setAccessibleName(QStringLiteral("去下载离线模型"));
    m_toSettings->setObjectName(QStringLiteral("toSpeechSettings"));
    m_toSettings->hide();
    col->addWidget(m_toSettings, 0, Qt::AlignLeft);
    connect(m_toSettings, &QPushButton::clicked, this, [this] {
        if (auto* navigator = Navigator::of(this))
            navigator->push(QStringLiteral("/settings"));
    });
    m_service = makeText(QString(), 13, 800, palette::white(), 1.5, content);
    m_service->setWordWrap(true);
    m_service->setAccessibleName(QStringLiteral("本机语音服务"));
    m_service->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(m_service);

    m_bar = new VoiceBar(container, content);
    col->addWidget(m_bar);

    auto* card = new BrutalCard(content, QMargins(16, 16, 16, 16), palette::ink(), palette::brandOrange());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    // Either object changing rewrites the hotkey text, the Wayland hint and the service problem
    // together.
    connect(&m_shell, &ShellState::changed, this, &DesktopHubBanner::refresh);
    connect(&m_local, &LocalService::changed, this, &DesktopHubBanner::refresh);
    // Our own service coming up (or going) changes whether an engine answers.
    connect(&m_local, &LocalService::changed, this, [this] {
        const LocalService::State state = m_local.state();
        if (isVisible() && m_local.active() &&
            (state == LocalService::State::external || state == LocalService::State::running))
            fireAndForget(refreshEngine(), QStringLiteral("DesktopHubBanner health failed: "));
    });
    // The first refresh fills the texts before any change signal arrives.
    refresh();
}

void DesktopHubBanner::refresh() {
    // Hold-to-talk gets press-and-release wording, and the other mode gets tap-to-start,
    // tap-to-stop wording. Both embed the current hotkey label.
    m_text->setText(m_shell.holdToTalk()
                        ? QStringLiteral("本机已启用托盘常驻。在任意 App 聚焦输入框后，按住「") +
                              m_shell.hotkeyLabel() + QStringLiteral("」说话，松开结束并写入。")
                        : QStringLiteral("本机已启用托盘常驻。在任意 App 聚焦输入框后，点按「") +
                              m_shell.hotkeyLabel() + QStringLiteral("」开始，再点按一次结束并写入。"));
    m_wayland->setVisible(m_shell.hotkeyUnavailable());
    m_service->setText(m_local.problem());
    // An empty problem text hides the service line entirely.
    m_service->setVisible(!m_local.problem().isEmpty());
}

void DesktopHubBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only once the application looks after its service (after the first frame): a banner shown before that, or in
    // a window without the shell, asks nothing of the service.
    if (m_local.active())
        fireAndForget(refreshEngine(), QStringLiteral("DesktopHubBanner health failed: "));
}

QCoro::Task<> DesktopHubBanner::refreshEngine() {
    const QPointer<DesktopHubBanner> self(this);
    const std::shared_ptr<ApiClient> api = m_container.readShared(apiClientProvider);
    // The health request is created first and then awaited by moving the task.
    auto asking = api->health();
    const std::optional<Json> health = co_await std::move(asking);
    // The banner can be destroyed while the request is in flight; its labels are not touched in
    // that case.
    if (!self)
        co_return;
    // No answer at all is the service supervisor's to word; here only a service that answers without an engine.
    QString why;
    // No answer leaves why empty, which hides the line and the button. An asr_error takes
    // precedence over the provider. A provider of "mock" or a missing one counts as no engine. For
    // example, {"asr_provider":"mock"} shows the offline-model message.
    if (health) {
        const QString error = optionalText(*health, "asr_error").value_or(QString());
        const QString provider = optionalText(*health, "asr_provider").value_or(QString());
        if (!error.isEmpty())
            why = QStringLiteral("语音识别不可用：") + error;
        else if (provider == QLatin1String("mock") || provider.isEmpty())
            why = QStringLiteral("还没有语音识别引擎：口述需要离线模型（下载一次即可）或云端识别。");
    }
    m_engine->setText(why);
    m_engine->setVisible(!why.isEmpty());
    m_toSettings->setVisible(!why.isEmpty());
}
