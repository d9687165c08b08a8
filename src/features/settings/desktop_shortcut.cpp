/*
 * Helps the user bind the application's toggle command to a desktop key where it cannot read
 * global keys itself. desktopOf picks the desktop from a colon-separated list, and toggleCommand
 * and swayLine quote the executable path for that desktop. The section widget shows the command, a
 * hint for each desktop and, on GNOME only, a button. That button runs addGnomeShortcut, which
 * drives gsettings in several steps that share one deadline. It returns an empty string on success
 * or an error message on failure.
 */
#include "features/settings/desktop_shortcut.h"

#include "theme/theme.h"
#include "widgets/text.h"

#include "common/coro.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <qcoro/qcoroprocess.h>

namespace desktop_shortcut {

namespace {

const QString kListSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString kListKey = QStringLiteral("custom-keybindings");
// A path of our own: adding again updates our entry instead of making a second one.
const QString kOurPath = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/mirelo/");

// A shell word: the path as it is when it holds nothing a shell reads, else in single quotes. GNOME splits the
// command like a shell, and sway hands it to one.
QString shellWord(const QString& word) {
    // Example: /usr/bin/app is returned as is, while /opt/My App/app becomes '/opt/My App/app'. A
    // quote inside the path is closed, escaped and reopened as '\''.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// A string in GVariant's text form, which is how gsettings reads a value.
QString gvariantString(const QString& text) {
    QString escaped = text;
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslash just added before each quote.
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + escaped + u'\'';
}

struct Gsettings {
    bool ok = false;
    QString out;
    QString error;
};

// One run of gsettings, waited for in the event loop: dconf behind it can hang, and the window must not.
QCoro::Task<Gsettings> gsettings(QStringList args, QDeadlineTimer deadline) {
    QProcess process;
    Gsettings result;
    // qMax keeps each wait at 1 ms or more. An expired deadline reports 0 and a forever deadline
    // reports -1, and waitForFinished treats -1 as no timeout.
    const auto left = [&] { return int(qMax<qint64>(1, deadline.remainingTime())); };
    const bool started = co_await qCoro(process).start(QStringLiteral("gsettings"), args, QIODevice::ReadOnly);
    if (!started) {
        result.error = QStringLiteral("找不到 gsettings");
        co_return result;
    }
    if (!co_await qCoro(process).waitForFinished(left())) {
        // On timeout, the process is killed and given one more second to exit, so it has ended
        // before the QProcess in this frame is destroyed.
        process.kill();
        (void)co_await qCoro(process).waitForFinished(1000);
        result.error = QStringLiteral("gsettings 没有响应（桌面的设置服务 dconf 可能卡住了），请稍后再试");
        co_return result;
    }
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // Success needs a normal exit with code 0. Stdout is kept either way, and stderr becomes the
    // error text.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.ok)
        result.error = QString::fromUtf8(process.readAllStandardError()).trimmed();
    co_return result;
}

} // namespace

Desktop desktopOf(const QString& currentDesktop) {
    // Entries are checked in order and case-insensitively, and the first known one wins.
    // "ubuntu:GNOME" skips ubuntu and gives gnome, and an empty string gives other.
    for (const QString& name : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
        const QString n = name.trimmed().toLower();
        if (n == QLatin1String("gnome") || n == QLatin1String("gnome-classic") || n == QLatin1String("gnome-flashback"))
            return Desktop::gnome;
        if (n == QLatin1String("kde"))
            return Desktop::kde;
        if (n == QLatin1String("sway"))
            return Desktop::sway;
    }
    return Desktop::other;
}

QString toggleCommand(const QString& executable) {
    return shellWord(executable) + QStringLiteral(" --toggle");
}

QString swayLine(const QString& executable) {
    // sway reads quotes itself before its shell sees the command: a quoted path goes in double quotes whole.
    QString command = toggleCommand(executable);
    // Only a path that shellWord quoted needs this step. Example: "'/opt/My App/app' --toggle" is
    // wrapped whole in double quotes, with any backslash or double quote inside escaped.
    if (command.startsWith(u'\''))
        command = u'"' + command.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\"")) + u'"';
    return QStringLiteral("bindsym Ctrl+Mod4+space exec ") + command;
}

QCoro::Task<QString> addGnomeShortcut(QString executable, int deadlineMs) {
    // One deadline covers all the gsettings runs, so deadlineMs bounds the whole operation rather
    // than each step.
    const QDeadlineTimer deadline(deadlineMs);
    // A relocatable schema with its path after a colon, so the three keys land in this
    // application's own entry.
    const QString entry = kListSchema + QStringLiteral(".custom-keybinding:") + kOurPath;
    const QList<QPair<QString, QString>> values{{QStringLiteral("name"), QStringLiteral("芦汐输入法")},
                                                {QStringLiteral("command"), toggleCommand(executable)},
                                                {QStringLiteral("binding"), QString::fromLatin1(kGnomeBinding)}};
    // The entry is complete before GNOME learns of it from the list.
    for (const auto& [key, value] : values) {
        const QStringList args{QStringLiteral("set"), entry, key, gvariantString(value)};
        const Gsettings set = co_await gsettings(args, deadline);
        if (!set.ok)
            co_return set.error;
    }
    const QStringList getArgs{QStringLiteral("get"), kListSchema, kListKey};
    const Gsettings list = co_await gsettings(getArgs, deadline);
    if (!list.ok)
        co_return list.error;
    // "@as []" or "['/org/…/custom0/', '/org/…/mirelo/']": paths hold no quotes.
    QStringList paths;
    // Captures each single-quoted item. "@as []" matches nothing, so the list written back holds
    // only kOurPath.
    static const QRegularExpression item(QStringLiteral("'([^'\\\\]*)'"));
    for (auto it = item.globalMatch(list.out); it.hasNext();)
        paths << it.next().captured(1);
    // Already listed: the entry's keys were just rewritten, so this returns success without
    // touching the list.
    if (paths.contains(kOurPath))
        co_return QString();
    paths << kOurPath;
    QStringList quoted;
    for (const QString& p : paths)
        quoted << gvariantString(p);
    // Existing paths keep their order and kOurPath is appended, all re-quoted as a GVariant string
    // array.
    const QStringList setArgs{QStringLiteral("set"), kListSchema, kListKey,
                              u'[' + quoted.join(QStringLiteral(", ")) + u']'};
    const Gsettings set = co_await gsettings(setArgs, deadline);
    co_return set.ok ? QString() : set.error;
}

} // namespace desktop_shortcut

namespace {

// Plain text: a path or a message of gsettings is shown as it is, never read as markup.
QLabel* line(const QString& text, const QString& name, int weight, QWidget* parent) {
    // Weights of 700 and above are drawn in ink, as for the command line; lighter lines are muted.
    QLabel* l = makeText(text, 13, weight, weight >= 700 ? palette::ink() : palette::mutedInk(), 0, parent);
    l->setWordWrap(true);
    l->setAccessibleName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return l;
}

} // namespace

DesktopShortcutSection::DesktopShortcutSection(const QString& currentDesktop, const QString& executable,
                                               QWidget* parent)
    : QWidget(parent), m_executable(executable) {
    using namespace desktop_shortcut;
    setObjectName(QStringLiteral("desktopShortcut"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    rows->addWidget(
        line(QStringLiteral("当前是 Wayland 桌面，应用不能读取全局按键。请在桌面的快捷键设置里添加一个快捷键，"
                            "运行下面的命令：按一下开始口述，再按一下结束并写入。「按住说话」不经过桌面快捷键："
                            "它只在使用 fcitx5 输入法的输入框里有效（需要芦汐的 fcitx5 插件）。"),
             QStringLiteral("Wayland 快捷键说明"), 600, this));
    const Desktop desktop = desktopOf(currentDesktop);
    // sway gets a full config line, and other desktops get the bare command.
    m_command =
        line(desktop == Desktop::sway ? swayLine(executable) : toggleCommand(executable),
             desktop == Desktop::sway ? QStringLiteral("sway 配置行") : QStringLiteral("快捷键命令"), 700, this);
    m_command->setObjectName(QStringLiteral("shortcutCommand"));
    rows->addWidget(m_command);
    QString hint;
    switch (desktop) {
    case Desktop::gnome:
        hint = QStringLiteral("点下面的按钮即可添加快捷键 Ctrl+Super+Space（名称“芦汐输入法”），之后可在"
                              "「设置 → 键盘 → 键盘快捷键 → 自定义快捷键」里修改按键。");
        break;
    case Desktop::kde:
        hint = QStringLiteral("在「系统设置 → 快捷键」里点「添加命令」（旧版为「自定义快捷键」），填入上面的命令，"
                              "再为它设置按键。也可以在下面的「快捷键」里选一个组合键（如 Ctrl+Win+Space）："
                              "芦汐会通过 KDE 的全局快捷键服务直接注册它，点按切换和按住说话都可用。");
        break;
    case Desktop::sway:
        hint = QStringLiteral("把上面这一行加入 sway 的配置文件（~/.config/sway/config），再运行 swaymsg reload；"
                              "按键可以换成自己习惯的。");
        break;
    case Desktop::other:
        hint = QStringLiteral("在桌面的键盘快捷键设置里新建自定义快捷键，命令填写上面的内容。");
        break;
    }
    m_hint = line(hint, QStringLiteral("快捷键添加方法"), 600, this);
    rows->addWidget(m_hint);
    // Only GNOME gets the button, so m_add is set only there, and addShortcut runs only through
    // its click.
    if (desktop == Desktop::gnome) {
        m_add = new QPushButton(QStringLiteral("添加到 GNOME 快捷键"), this);
        m_add->setAccessibleName(QStringLiteral("添加到 GNOME 快捷键"));
        m_add->setObjectName(QStringLiteral("addGnomeShortcut"));
        rows->addWidget(m_add, 0, Qt::AlignLeft);
        connect(m_add, &QPushButton::clicked, this,
                [this] { fireAndForget(addShortcut(), QStringLiteral("DesktopShortcut add failed: ")); });
    }
    m_status = line(QString(), QStringLiteral("快捷键添加结果"), 600, this);
    m_status->hide();
    rows->addWidget(m_status);
}

QCoro::Task<> DesktopShortcutSection::addShortcut() {
    QPointer<DesktopShortcutSection> self(this);
    // The button stays disabled while the steps run, so a second press cannot start another
    // sequence alongside.
    m_add->setEnabled(false);
    m_status->setText(QStringLiteral("正在添加…"));
    m_status->show();
    QString error;
    try {
        error = co_await desktop_shortcut::addGnomeShortcut(m_executable, m_deadlineMs);
    } catch (const std::exception& e) {
        // An exception becomes the error text, so the button is enabled again and the status shows
        // the failure either way.
        error = QString::fromLocal8Bit(e.what());
    }
    if (!self) // the page went while gsettings ran
        co_return;
    m_add->setEnabled(true);
    m_status->setText(error.isEmpty() ? QStringLiteral("已添加快捷键 Ctrl+Super+Space，按它即可开始或结束口述。")
                                      : QStringLiteral("添加失败：") + error);
    // Emits true only when the error is empty.
    Q_EMIT addFinished(error.isEmpty());
}
