/*
 * Shows the speech engine that the configured service reports and, when the service address is
 * local, the controls for downloading the offline model. The ModelDownloader is shared from the
 * container; if reading it throws, the reason is kept in m_catalogError and only that reason is
 * shown. showDownload rebuilds the button visibility and the status text from the downloader's
 * state on each progress signal and each time the section is shown. refreshEngine asks the service
 * for /health on show, after a local service change while the section is visible, and after a
 * download or removal ends. Before either action, prepareDownloader passes in the current mirror
 * and service address.
 */
#include "features/settings/speech_section.h"

#include "api/api_client.h"
#include "api/local_service.h"
#include "api/model_catalog.h"
#include "api/model_downloader.h"
#include "common/coro.h"
#include "common/errors.h"
#include "common/typed_read.h"
#include "providers/providers.h"
#include "store/desktop_prefs.h"
#include "theme/theme.h"
#include "widgets/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Below 1 MiB the size is shown in whole KB, with a minimum of 1: 300 bytes → "1 KB", 500000 →
// "488 KB". At 1 MiB and above it is shown in MB with one decimal: 5242880 → "5.0 MB".
QString sizeText(qint64 bytes) {
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(std::max<qint64>(1, bytes / 1024));
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// Example: 75 → "1 分 15 秒". From one hour up the seconds are dropped: 3725 → "1 小时 2 分".
QString durationText(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

// The button's text doubles as its accessible name.
QPushButton* button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    return b;
}

// Same form as the settings page's status lines: muted, wrapped, named and selectable.
QLabel* line(const QString& name, QWidget* parent) {
    QLabel* l = makeText(QString(), 13, 600, palette::mutedInk(), 1.45, parent);
    l->setWordWrap(true);
    l->setAccessibleName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return l;
}

void say(QLabel* label, const QString& text, bool problem) {
    label->setText(text);
    label->setStyleSheet(problem ? QStringLiteral("color: #E11D48;") : QString());
}

} // namespace

SpeechSection::SpeechSection(ProviderContainer& container, DesktopPrefs& prefs, QWidget* parent)
    : QWidget(parent), m_container(container), m_prefs(prefs) {
    setObjectName(QStringLiteral("speechSection"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    m_engine = line(QStringLiteral("识别引擎"), this);
    rows->addWidget(m_engine);

    // m_model groups everything about the offline model, so showDownload can hide it as a whole
    // and show m_remote instead when the service is not local.
    m_model = new QWidget(this);
    auto* model = new QVBoxLayout(m_model);
    model->setContentsMargins(0, 0, 0, 0);
    model->setSpacing(8);
    m_modelTitle = makeText(QString(), 14, 700, palette::ink(), 0, m_model);
    m_modelTitle->setWordWrap(true);
    model->addWidget(m_modelTitle);
    m_bar = new QProgressBar(m_model);
    m_bar->setAccessibleName(QStringLiteral("下载进度"));
    m_bar->setTextVisible(false);
    // The range 0–1000 shows progress in tenths of a percent. showDownload switches it to 0–0 when
    // the total size is unknown.
    m_bar->setRange(0, 1000);
    model->addWidget(m_bar);
    m_status = line(QStringLiteral("下载状态"), m_model);
    model->addWidget(m_status);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_download = button(QStringLiteral("下载离线模型"), m_model);
    m_pause = button(QStringLiteral("暂停"), m_model);
    m_resume = button(QStringLiteral("继续"), m_model);
    m_cancel = button(QStringLiteral("取消"), m_model);
    m_remove = button(QStringLiteral("删除"), m_model);
    for (QPushButton* b : {m_download, m_pause, m_resume, m_cancel, m_remove})
        buttons->addWidget(b);
    buttons->addStretch(1);
    model->addLayout(buttons);
    model->addWidget(makeText(QStringLiteral("镜像地址（可选，优先使用；公司可填自己的镜像）"), 13, 700, palette::ink(),
                              0, m_model));
    m_mirror = new QLineEdit(m_model);
    m_mirror->setAccessibleName(QStringLiteral("镜像地址"));
    m_mirror->setClearButtonEnabled(true);
    model->addWidget(m_mirror);
    m_mirrorStatus = line(QStringLiteral("镜像地址状态"), m_model);
    model->addWidget(m_mirrorStatus);
    rows->addWidget(m_model);
    m_remote = line(QStringLiteral("离线模型说明"), this);
    m_remote->setText(QStringLiteral("服务地址不在本机：离线模型由该服务的运行方安装。"));
    rows->addWidget(m_remote);

    connect(m_download, &QPushButton::clicked, this,
            [this] { fireAndForget(startDownload(), QStringLiteral("SpeechSection download failed: ")); });
    // Download and 继续 both run startDownload; any difference between the two cases is left to the
    // downloader's own state.
    connect(m_resume, &QPushButton::clicked, this,
            [this] { fireAndForget(startDownload(), QStringLiteral("SpeechSection download failed: ")); });
    // m_downloader is null when the model catalog could not be read. The buttons are hidden then,
    // but the check keeps a stray click harmless.
    connect(m_pause, &QPushButton::clicked, this, [this] {
        if (m_downloader)
            m_downloader->pause();
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_downloader)
            m_downloader->cancel();
    });
    connect(m_remove, &QPushButton::clicked, this,
            [this] { fireAndForget(removeModel(), QStringLiteral("SpeechSection remove failed: ")); });
    connect(m_mirror, &QLineEdit::editingFinished, this, &SpeechSection::storeMirror);

    // The field is filled before anything else can use it, so the storeMirror call in
    // prepareDownloader compares against the stored value and stores nothing new.
    m_mirror->setText(m_prefs.modelMirror());
    // readShared may throw. Any std::exception is turned into the reason shown by showDownload,
    // and the section continues without a downloader.
    try {
        m_downloader = m_container.readShared(modelDownloaderProvider);
    } catch (const std::exception& e) {
        m_catalogError = QStringLiteral("模型目录无法读取：") + errorText(e);
    }
    if (m_downloader) {
        const ModelEntry& entry = m_downloader->model();
        m_modelTitle->setText(QStringLiteral("%1 · %2").arg(entry.title, sizeText(entry.knownSize())));
        // The model's first listed mirror is shown as the placeholder.
        if (!entry.mirrors.isEmpty())
            m_mirror->setPlaceholderText(entry.mirrors.first());
        // The downloader's state is refreshed before the progress signal is connected.
        // showDownload at the end of the constructor draws the section whatever that refresh
        // reports.
        m_downloader->refresh();
        connect(m_downloader.get(), &ModelDownloader::progress, this, &SpeechSection::showDownload);
    }
    // Our own service coming up (or going) changes the answer.
    connect(&m_container.read(localServiceProvider), &LocalService::changed, this, [this] {
        // A hidden section skips the request. showEvent asks again when the section is shown.
        if (isVisible())
            fireAndForget(refreshEngine(), QStringLiteral("SpeechSection health failed: "));
    });
    m_engine->setText(QStringLiteral("正在读取语音服务的状态…"));
    showDownload();
}

// The offline model is offered only when the API client's base address is local by
// LocalService::isLocalAddress.
bool SpeechSection::offersModel() const {
    return LocalService::isLocalAddress(QUrl(m_container.read(apiClientProvider).baseUrl()));
}

QString SpeechSection::engineText() const {
    return m_engine->text();
}
QString SpeechSection::downloadText() const {
    return m_status->text();
}

// Each time the section is shown, the downloader's state is refreshed, the controls are redrawn
// and the engine is asked again, because these may have changed while the section was hidden.
void SpeechSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_downloader)
        m_downloader->refresh();
    showDownload();
    fireAndForget(refreshEngine(), QStringLiteral("SpeechSection health failed: "));
}

QCoro::Task<> SpeechSection::refreshEngine() {
    const QPointer<SpeechSection> self(this);
    // Holding the client by shared_ptr keeps it alive across the await, even if the container
    // replaces it in the meantime.
    const std::shared_ptr<ApiClient> api = m_container.readShared(apiClientProvider);
    auto asking = api->health();
    const std::optional<Json> health = co_await std::move(asking);
    if (!self)
        co_return;
    if (!health) {
        say(m_engine, QStringLiteral("未配置：无法连接语音服务 ") + api->baseUrl(), true);
        co_return;
    }
    // Missing keys become empty strings. asr_error takes precedence; then provider "local" shows
    // the model name, and "openai" shows 云端 with the model if one is given. Any other or missing
    // provider counts as not configured.
    const QString provider = optionalText(*health, "asr_provider").value_or(QString());
    const QString model = optionalText(*health, "asr_model").value_or(QString());
    const QString error = optionalText(*health, "asr_error").value_or(QString());
    if (!error.isEmpty())
        say(m_engine, QStringLiteral("未配置：") + error, true);
    else if (provider == QLatin1String("local"))
        say(m_engine, QStringLiteral("本地模型：") + model, false);
    else if (provider == QLatin1String("openai"))
        say(m_engine, model.isEmpty() ? QStringLiteral("云端") : QStringLiteral("云端：") + model, false);
    else
        say(m_engine, QStringLiteral("未配置：没有离线模型，也没有配置云端识别"), true);
}

void SpeechSection::showDownload() {
    const bool local = offersModel();
    m_remote->setVisible(!local);
    m_model->setVisible(local);
    // Without a downloader, only the status line is left visible, and it shows the catalog error
    // in red.
    if (!m_downloader) {
        for (QWidget* w : std::initializer_list<QWidget*>{m_download, m_pause, m_resume, m_cancel, m_remove, m_bar})
            w->setVisible(false);
        say(m_status, m_catalogError, true);
        return;
    }
    using S = ModelDownloader::State;
    const S state = m_downloader->state();
    const qint64 done = m_downloader->bytesDone();
    const qint64 total = m_downloader->bytesTotal();
    // Example: a download that failed at 0 bytes offers 下载 again, while one that failed after 12
    // MB offers 继续 and 取消 like a paused one.
    const bool staged = state == S::paused || (state == S::failed && done > 0);
    m_download->setVisible(state == S::absent || (state == S::failed && done == 0));
    m_pause->setVisible(state == S::downloading);
    m_resume->setVisible(staged);
    m_cancel->setVisible(state == S::downloading || staged);
    m_remove->setVisible(state == S::installed);
    m_bar->setVisible(state != S::absent);
    // Without a known total the bar only says that something is happening.
    m_bar->setRange(0, total > 0 ? 1000 : 0);
    // Example: 30 MB of 120 MB gives 250 per mille. The value is capped at 1000 in case done
    // exceeds total.
    if (total > 0)
        m_bar->setValue(int(std::min<qint64>(1000, done * 1000 / total)));
    QString amount = sizeText(done);
    if (total > 0)
        amount += QStringLiteral(" / ") + sizeText(total);
    switch (state) {
    case S::absent:
        // A note from the downloader, when present, replaces the default text both here and in the
        // installed state.
        say(m_status, m_downloader->note().isEmpty() ? QStringLiteral("未安装") : m_downloader->note(), false);
        break;
    case S::downloading: {
        QString text = QStringLiteral("正在下载 ") + amount;
        if (m_downloader->bytesPerSecond() > 0)
            text += QStringLiteral(" · ") + sizeText(qint64(m_downloader->bytesPerSecond())) + QStringLiteral("/秒");
        // The time left is appended only when it is not negative.
        if (m_downloader->secondsLeft() >= 0)
            text += QStringLiteral(" · 还需 ") + durationText(m_downloader->secondsLeft());
        say(m_status, text, false);
        break;
    }
    case S::paused:
        say(m_status, QStringLiteral("已暂停 · ") + amount, false);
        break;
    case S::installing:
        say(m_status, QStringLiteral("正在安装，请稍候…"), false);
        break;
    case S::installed:
        say(m_status,
            m_downloader->note().isEmpty() ? QStringLiteral("已安装 · ") + sizeText(done) : m_downloader->note(),
            false);
        break;
    case S::failed:
        say(m_status, m_downloader->error(), true);
        break;
    }
}

// As with the service address, an unchanged trimmed value stores nothing. setModelMirror may throw
// AppError, and its message is shown in red.
void SpeechSection::storeMirror() {
    if (m_mirror->text().trimmed() == m_prefs.modelMirror())
        return;
    try {
        m_prefs.setModelMirror(m_mirror->text());
        say(m_mirrorStatus,
            m_prefs.modelMirror().isEmpty() ? QStringLiteral("已改用内置镜像")
                                            : QStringLiteral("已保存，下次下载时先用它"),
            false);
    } catch (const AppError& e) {
        say(m_mirrorStatus, e.message(), true);
    }
}

// The mirror field and the service address as they are now, for the next request.
void SpeechSection::prepareDownloader() {
    // This stores a mirror the user typed but never confirmed (no editingFinished yet), so the
    // request uses what the field shows. modelMirrors then builds the list from the model's entry
    // and that stored mirror.
    storeMirror();
    m_downloader->setMirrors(modelMirrors(m_downloader->model(), m_prefs.modelMirror()));
    m_downloader->setServiceUrl(m_container.read(apiClientProvider).baseUrl());
}

// The local shared_ptr keeps the downloader alive until start finishes, even if the section is
// deleted meanwhile. refreshEngine then runs only if the section still exists.
QCoro::Task<> SpeechSection::startDownload() {
    if (!m_downloader)
        co_return;
    prepareDownloader();
    const QPointer<SpeechSection> self(this);
    const std::shared_ptr<ModelDownloader> downloader = m_downloader;
    co_await downloader->start();
    if (self)
        co_await self->refreshEngine();
}

// Same pattern as startDownload: the downloader is held through the await, and the engine is
// refreshed afterwards only if the section still exists.
QCoro::Task<> SpeechSection::removeModel() {
    if (!m_downloader)
        co_return;
    prepareDownloader();
    const QPointer<SpeechSection> self(this);
    const std::shared_ptr<ModelDownloader> downloader = m_downloader;
    co_await downloader->remove();
    if (self)
        co_await self->refreshEngine();
}
