/*
 * Keeps the desktop settings as text values in one box, one key per setting. Reads never throw
 * over bad data: before init they give defaults, and a stored value failing its check is logged
 * through rejected and replaced by the default. Setters check their input, throw StateError with a
 * user-facing message when it fails, write through _b, which throws before init, and emit changed
 * with the key. setOnboardingDone is the one setter that does nothing without a box.
 */
#include "store/desktop_prefs.h"

#include "common/errors.h"
#include "common/http_url.h"
#include "common/log.h"
#include "store/box_store.h"

#include <QKeySequence>
#include <QSet>
#include <QUrl>

namespace {
constexpr const char* kOnboardingDone = "onboarding_done";
constexpr const char* kMicDevice = "mic_device";
constexpr const char* kHotkey = "hotkey";
constexpr const char* kTrigger = "trigger";
constexpr const char* kSound = "sound";
constexpr const char* kAutostart = "autostart";
constexpr const char* kHistoryRetention = "history_retention_days";
constexpr const char* kAutoStop = "auto_stop_seconds";
constexpr const char* kServiceUrl = "service_url";
constexpr const char* kModelMirror = "model_mirror";
// A chord is stored as this prefix plus its portable text, for example "chord:Ctrl+Alt+D".
const QString kChordPrefix = QStringLiteral("chord:");

bool validChord(const QString& text) {
    return hotkeyChordProblem(text).isEmpty();
}
} // namespace

// Returns an empty string for an acceptable chord, otherwise the user-facing reason.
QString hotkeyChordProblem(const QString& text) {
    const QKeySequence seq = QKeySequence::fromString(text, QKeySequence::PortableText);
    // The round trip demands the canonical spelling: "ctrl+d" parses but prints as "Ctrl+D" and is
    // refused, as are a two-key sequence and a key without modifiers.
    if (seq.count() != 1 || seq[0].key() == Qt::Key_unknown || seq[0].keyboardModifiers() == Qt::NoModifier ||
        seq.toString(QKeySequence::PortableText) != text)
        return QStringLiteral("快捷键需要一个按键加至少一个修饰键：") + text;
    const Qt::Key key = seq[0].key();
    // Keypad keys count as the same key with the same modifiers.
    const Qt::KeyboardModifiers mods = seq[0].keyboardModifiers() & ~Qt::KeypadModifier;
    // With Shift alone the key is simply typed in capitals (or as its upper sign): every such letter would start a
    // dictation.
    if (mods == Qt::ShiftModifier)
        return QStringLiteral("「%1」只带 Shift，打字时每个大写字母都会开始听写：请加上 Ctrl、Alt 或 Win").arg(text);
    // Copy, paste, cut, undo and select-all, also as terminals and Windows' clipboard history know them: a grab on
    // them takes them from every application, and swallows the paste that inserts our own text.
    static const QSet<Qt::Key> editing{Qt::Key_C, Qt::Key_V, Qt::Key_X, Qt::Key_Z, Qt::Key_A};
    // Ctrl+Shift+C and Ctrl+Shift+V, the terminal copy and paste.
    const bool terminalKey =
        (key == Qt::Key_C || key == Qt::Key_V) && mods == (Qt::ControlModifier | Qt::ShiftModifier);
    const bool editingKey =
        terminalKey || (editing.contains(key) && (mods == Qt::ControlModifier || mods == Qt::MetaModifier));
    // Ctrl+Insert and Shift+Insert; Ctrl+Alt+V, for example, matches none of these checks and
    // passes.
    const bool insertKey = key == Qt::Key_Insert && (mods == Qt::ControlModifier || mods == Qt::ShiftModifier);
    if (editingKey || insertKey)
        return QStringLiteral("「%1」是复制、粘贴、剪切、撤销或全选的按键，用作快捷键会让所有程序失去它（包括本程序"
                              "插入文字时的粘贴）：请换一个")
            .arg(text);
    return QString();
}

DesktopPrefs& DesktopPrefs::instance() {
    static DesktopPrefs prefs(&BoxStore::instance());
    return prefs;
}

DesktopPrefs::DesktopPrefs(BoxStore* store) : m_store(store) {}

QString DesktopPrefs::boxName() {
    return QStringLiteral("desktop_prefs_v1");
}

QCoro::Task<> DesktopPrefs::init() {
    // openBox may throw, also an error kept from a background opening; m_box then stays null and
    // init can be called again.
    if (!m_box)
        m_box = &m_store->openBox(boxName());
    co_return;
}

Box& DesktopPrefs::_b() const {
    if (!m_box)
        throw StateError(QStringLiteral("DesktopPrefs 未 init（仅桌面端）"));
    return *m_box;
}

bool DesktopPrefs::onboardingDone() const {
    // Before init onboarding counts as done; afterwards only a stored "1" does, and any other
    // value is false.
    if (!m_box)
        return true;
    return m_box->get(kOnboardingDone) == std::optional<std::string>("1");
}

QCoro::Task<> DesktopPrefs::setOnboardingDone() {
    if (m_box)
        _b().put(kOnboardingDone, "1");
    co_return;
}

QString DesktopPrefs::read(const char* key) const {
    // Before init and for a missing key alike the result is an empty string.
    if (!m_box)
        return QString();
    const auto value = m_box->get(key);
    return value ? QString::fromStdString(*value) : QString();
}

void DesktopPrefs::write(const char* key, const QString& value) {
    // put throws first on failure, so changed is emitted only for a value that was stored.
    _b().put(key, value.toStdString());
    Q_EMIT changed(QString::fromLatin1(key));
}

void DesktopPrefs::rejected(const char* key, const QString& value) const {
    // Only the first 80 characters of the bad value reach the log.
    debugLog(QStringLiteral("DesktopPrefs: unreadable value for ") + QString::fromLatin1(key) + QStringLiteral(" (") +
             value.left(80) + QStringLiteral("), using the default"));
}

QString DesktopPrefs::micDevice() const {
    return read(kMicDevice);
}

void DesktopPrefs::setMicDevice(const QString& id) {
    write(kMicDevice, id);
}

HotkeyChoice DesktopPrefs::hotkey() const {
    const QString v = read(kHotkey);
    // An empty value is the unset default and is not logged.
    if (v.isEmpty() || v == QLatin1String("rightAlt"))
        return HotkeyChoice::rightAlt;
    if (v == QLatin1String("ctrlWinSpace"))
        return HotkeyChoice::ctrlWinSpace;
    // A stored chord is checked again on reading, so one that the current rules refuse falls back
    // to Right Alt and is logged.
    if (v.startsWith(kChordPrefix) && validChord(v.mid(kChordPrefix.size())))
        return HotkeyChoice::chord;
    rejected(kHotkey, v);
    return HotkeyChoice::rightAlt;
}

QString DesktopPrefs::hotkeyChord() const {
    return hotkey() == HotkeyChoice::chord ? read(kHotkey).mid(kChordPrefix.size()) : QString();
}

void DesktopPrefs::setHotkey(HotkeyChoice choice, const QString& chord) {
    switch (choice) {
    case HotkeyChoice::rightAlt:
        return write(kHotkey, QStringLiteral("rightAlt"));
    case HotkeyChoice::ctrlWinSpace:
        return write(kHotkey, QStringLiteral("ctrlWinSpace"));
    case HotkeyChoice::chord:
        // Only the chord choice reads `chord`; it is checked before anything is written.
        if (const QString problem = hotkeyChordProblem(chord); !problem.isEmpty())
            throw StateError(problem);
        return write(kHotkey, kChordPrefix + chord);
    }
}

TriggerMode DesktopPrefs::trigger() const {
    const QString v = read(kTrigger);
    if (v == QLatin1String("hold"))
        return TriggerMode::hold;
    // Unset and "toggle" are silent; any other value is logged and read as toggle.
    if (!v.isEmpty() && v != QLatin1String("toggle"))
        rejected(kTrigger, v);
    return TriggerMode::toggle;
}

void DesktopPrefs::setTrigger(TriggerMode mode) {
    write(kTrigger, mode == TriggerMode::hold ? QStringLiteral("hold") : QStringLiteral("toggle"));
}

namespace {
// Only "1" is true; "" and "0" are false without complaint, while "true", for example, sets `bad`
// and reads as false.
bool readFlag(const QString& v, bool& bad) {
    bad = !v.isEmpty() && v != QLatin1String("0") && v != QLatin1String("1");
    return v == QLatin1String("1");
}
} // namespace

bool DesktopPrefs::sound() const {
    bool bad = false;
    const bool on = readFlag(read(kSound), bad);
    if (bad)
        rejected(kSound, read(kSound));
    return on;
}

void DesktopPrefs::setSound(bool on) {
    write(kSound, on ? QStringLiteral("1") : QStringLiteral("0"));
}

bool DesktopPrefs::autostart() const {
    bool bad = false;
    const bool on = readFlag(read(kAutostart), bad);
    if (bad)
        rejected(kAutostart, read(kAutostart));
    return on;
}

void DesktopPrefs::setAutostart(bool on) {
    write(kAutostart, on ? QStringLiteral("1") : QStringLiteral("0"));
}

int DesktopPrefs::historyRetentionDays() const {
    const QString v = read(kHistoryRetention);
    if (v.isEmpty() || v == QLatin1String("0"))
        return 0;
    // Exact strings only: "07" or " 7" is logged and read as 0.
    if (v == QLatin1String("7") || v == QLatin1String("30") || v == QLatin1String("90"))
        return v.toInt();
    rejected(kHistoryRetention, v);
    return 0;
}

void DesktopPrefs::setHistoryRetentionDays(int days) {
    if (days != 0 && days != 7 && days != 30 && days != 90)
        throw StateError(QStringLiteral("历史记录只能保留 7、30、90 天或全部"));
    write(kHistoryRetention, QString::number(days));
}

const QList<int>& DesktopPrefs::autoStopChoices() {
    // Shared by the getter and the setter, so both accept the same second counts.
    static const QList<int> choices{2, 3, 5, 10};
    return choices;
}

int DesktopPrefs::autoStopSeconds() const {
    const QString v = read(kAutoStop);
    if (v.isEmpty() || v == QLatin1String("0"))
        return 0;
    bool ok = false;
    const int seconds = v.toInt(&ok);
    // The round trip refuses other spellings of a valid count: "05" parses as 5, but
    // QString::number gives "5", so it is logged and read as 0.
    if (ok && autoStopChoices().contains(seconds) && QString::number(seconds) == v)
        return seconds;
    rejected(kAutoStop, v);
    return 0;
}

void DesktopPrefs::setAutoStopSeconds(int seconds) {
    // 0 is accepted besides the listed choices; it is also what the getter returns when unset.
    if (seconds != 0 && !autoStopChoices().contains(seconds))
        throw StateError(QStringLiteral("自动结束只能是 2、3、5、10 秒静音或关闭"));
    write(kAutoStop, QString::number(seconds));
}

bool DesktopPrefs::validServiceUrl(const QString& url) {
    return isHttpBaseUrl(url);
}

QString DesktopPrefs::serviceUrl() const {
    const QString v = read(kServiceUrl);
    // A value failing isHttpBaseUrl is logged and an empty string returned.
    if (validServiceUrl(v))
        return v;
    rejected(kServiceUrl, v);
    return QString();
}

void DesktopPrefs::setServiceUrl(const QString& url) {
    // The input goes through trimmedBaseUrl before the check, and that form is what gets stored.
    const QString u = trimmedBaseUrl(url);
    if (!validServiceUrl(u))
        throw StateError(QStringLiteral("服务地址应以 http:// 或 https:// 开头，例如 https://api.example.com"));
    write(kServiceUrl, u);
}

QString DesktopPrefs::modelMirror() const {
    const QString v = read(kModelMirror);
    // Same rule as serviceUrl, checked with isHttpBaseUrl directly.
    if (isHttpBaseUrl(v))
        return v;
    rejected(kModelMirror, v);
    return QString();
}

void DesktopPrefs::setModelMirror(const QString& url) {
    const QString u = trimmedBaseUrl(url);
    if (!isHttpBaseUrl(u))
        throw StateError(QStringLiteral("镜像地址应以 http:// 或 https:// 开头，例如 https://hf-mirror.com/…"));
    write(kModelMirror, u);
}
