/*
 * Runs the AI recording workbench. WorkbenchPageState records from the microphone or imports a
 * picked file, uploads the audio, then polls the session until it is ready, has failed or runs out
 * of time. The flags _pending, _recording, _busy and m_cancelling gate which flow may start. After
 * every await a flow checks guard() and stops quietly if the state is gone. WorkbenchPage builds
 * action, status and result cards and redraws them all on changed. The ticked signal only
 * refreshes the elapsed time while recording.
 */
#include "features/workbench/workbench_page.h"

#include "common/coro.h"
#include "common/errors.h"
#include "features/common/glyph.h"
#include "features/common/page_state.h"
#include "platform/file_picker.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "audio/audio_recorder_service.h"
#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/app_bar.h"
#include "widgets/breakpoint_row.h"
#include "widgets/logo_tile.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"
#include "widgets/text.h"

#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>
#include <qcoro/qcorotimer.h>

namespace {

// A text under `key` (absent and null give nothing). The client has already checked that it is a string.
std::optional<QString> optionalString(const Json& json, const char* key) {
    // Absent and null both give nullopt. A non-string value throws TypeError, which _processFlow
    // reports like any other failure.
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw TypeError(QStringLiteral("\"%1\" is not a String").arg(QLatin1String(key)));
    return fromStd(it->get_ref<const std::string&>());
}

bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(alpha);
    return c;
}

} // namespace

const Provider<WorkbenchTimings> workbenchTimingsProvider{
    [](ProviderContainer&) { return std::make_shared<WorkbenchTimings>(); }};

const Provider<FilePicker> filePickerProvider{[](ProviderContainer&) { return std::make_shared<FilePicker>(); }};

QString formatWorkbenchElapsed(qint64 ms) {
    // For example, 125,000 ms gives 125 s and "02:05". Negative input shows "00:00". Minutes do
    // not roll into hours, so one hour reads "60:00".
    const qint64 seconds = qMax<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

double workbenchBusyProgress(const QString& status) {
    // The statuses set by the flows map as follows: "正在上传 x…" and "上传并排队转写…" give 0.25 because the
    // upload test comes first, and "转写中…" gives 0.55. "正在生成纪要…" gives 0.82, and only the exact
    // "完成" gives 1.0.
    if (status.contains(QStringLiteral("上传")) || status.contains(QStringLiteral("排队")))
        return 0.25;
    if (status.contains(QStringLiteral("转写")))
        return 0.55;
    if (status.contains(QStringLiteral("纪要")))
        return 0.82;
    if (status == QStringLiteral("完成"))
        return 1.0;
    return 0.4;
}

QString workbenchMimeTypeForFileName(const QString& fileName) {
    // Matching ignores case. An empty name is treated as "audio.wav", and any unrecognised
    // extension also falls back to audio/wav.
    const QString name = fileName.isEmpty() ? QStringLiteral("audio.wav") : fileName.toLower();
    if (name.endsWith(QLatin1String(".mp3")))
        return QStringLiteral("audio/mpeg");
    if (name.endsWith(QLatin1String(".m4a")) || name.endsWith(QLatin1String(".mp4")))
        return QStringLiteral("audio/mp4");
    if (name.endsWith(QLatin1String(".aac")))
        return QStringLiteral("audio/aac");
    // WebM audio is Opus or Vorbis like Ogg; the service takes it under the Ogg type.
    if (name.endsWith(QLatin1String(".ogg")) || name.endsWith(QLatin1String(".webm")))
        return QStringLiteral("audio/ogg");
    return QStringLiteral("audio/wav");
}

QString workbenchStatusText(const QString& status) {
    if (status == QLatin1String("queued"))
        return QStringLiteral("排队中…");
    if (status == QLatin1String("transcribing"))
        return QStringLiteral("正在转写…");
    if (status == QLatin1String("summarizing"))
        return QStringLiteral("正在生成纪要…");
    if (status == QLatin1String("ready"))
        return QStringLiteral("完成");
    if (status == QLatin1String("partial_ready"))
        return QStringLiteral("转写完成（纪要部分失败）");
    if (status == QLatin1String("failed"))
        return QStringLiteral("失败");
    // Unknown statuses are shown as they come, after a prefix, rather than hidden.
    return QStringLiteral("状态：") + status;
}

// ---------------------------------------------------------------------------------------------------------------
// State

WorkbenchPageState::WorkbenchPageState(ProviderContainer& container, std::shared_ptr<FilePicker> picker,
                                       WorkbenchTimings timings, QWidget* view)
    : m_api(container.readShared(apiClientProvider)), m_recorder(container.readShared(audioRecorderProvider)),
      m_picker(picker ? std::move(picker) : std::make_shared<FilePicker>()), m_timings(timings), m_view(view) {
    // The timer is kept running only while recording (see _ensureTick), and the check here drops
    // any timeout that arrives just after recording stops.
    _tick.setInterval(m_timings.tickMs);
    connect(&_tick, &QTimer::timeout, this, [this] {
        if (_recording)
            Q_EMIT ticked();
    });
}

WorkbenchPageState::~WorkbenchPageState() {
    // The recorder pointer is copied into the coroutine's argument, so it stays alive after this
    // state is destroyed. A cancel already in flight is not started a second time.
    _tick.stop();
    // Nothing could stop a recording once its page is gone, and the microphone would stay open with no sign of
    // it on screen: discard it.
    if (_recording && !m_cancelling) {
        auto recorder = m_recorder;
        fireAndForget([](std::shared_ptr<AudioRecorderService> r) -> QCoro::Task<> { co_await r->cancel(); }(recorder),
                      QStringLiteral("WorkbenchPage.dispose cancel failed: "));
    }
}

QString WorkbenchPageState::_elapsed() const {
    // The clock reads 00:00 whenever not recording, even if an old start time is still stored.
    if (!_recording || !_startedAt)
        return QStringLiteral("00:00");
    return formatWorkbenchElapsed(_startedAt->elapsed());
}

double WorkbenchPageState::_busyProgress() const {
    // Progress is 0 when idle; while busy it is estimated from the status text.
    return _busy ? workbenchBusyProgress(_status) : 0;
}

void WorkbenchPageState::_startRec() {
    // Each action only launches its flow; the flow itself checks the flags and ignores the request
    // when another flow is active.
    launch(startRecFlow());
}
void WorkbenchPageState::_stopRecAndProcess() {
    launch(stopRecFlow());
}
void WorkbenchPageState::_cancelRec() {
    launch(cancelRecFlow());
}
void WorkbenchPageState::_importFile() {
    launch(importFlow());
}

void WorkbenchPageState::_ensureTick() {
    // Stopping before restarting also restarts the interval, so the first tick comes a full
    // interval after recording begins.
    _tick.stop();
    if (_recording)
        _tick.start();
}

bool WorkbenchPageState::_beginRun() {
    // Nothing starts while another run, a recording or a pending start or pick is active. A new
    // run clears the last error, results and session id, so stale output never sits beside a new
    // run.
    if (_busy || _recording || _pending)
        return false;
    _error.reset();
    _transcript.clear();
    _summary.clear();
    _sessionId.reset();
    _pending = true;
    return true;
}

QCoro::Task<> WorkbenchPageState::startRecFlow() {
    // While the recorder starts neither flag is on; the pending flag keeps a second start or an import out.
    if (!_beginRun())
        co_return;
    _status = QStringLiteral("正在请求麦克风…");
    Q_EMIT changed();

    const auto self = guard();
    const auto recorder = m_recorder;
    std::optional<QString> failure;
    try {
        // Permission and other start errors are both caught and kept as text, so control always
        // reaches the code below that clears _pending.
        co_await recorder->start();
    } catch (const AudioPermissionException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QStringLiteral("启动录音失败：") + errorText(e);
    }
    if (!self) {
        // The page went away while the microphone was opening: nobody is left to stop it.
        if (!failure)
            co_await recorder->cancel();
        co_return;
    }
    _pending = false;
    if (failure) {
        _error = failure;
        _status = QStringLiteral("无法录音");
    } else {
        // The stopwatch starts only after the recorder has actually started, so the time spent
        // asking for the microphone is not counted.
        _recording = true;
        _startedAt.emplace();
        _startedAt->start();
        _status = QStringLiteral("录音进行中…");
        _ensureTick();
    }
    Q_EMIT changed();
}

QCoro::Task<> WorkbenchPageState::stopRecFlow() {
    // Stop applies only to a recording that is not already being processed or cancelled.
    if (!_recording || _busy || m_cancelling)
        co_return;
    _tick.stop();
    // With _busy set and _recording cleared, redraw shows the start card as processing and makes
    // it ignore taps.
    _busy = true;
    _recording = false;
    _status = QStringLiteral("正在保存录音…");
    _error.reset();
    Q_EMIT changed();
    // A failure while stopping or uploading a recording shows the status "失败".
    auto processing = _processFlow(&WorkbenchPageState::_recordedAudio, QStringLiteral("失败"));
    co_await std::move(processing);
}

QCoro::Task<> WorkbenchPageState::cancelRecFlow() {
    if (!_recording || _busy || m_cancelling)
        co_return;
    // While this flag is set, stop is refused and the destructor does not issue a second cancel.
    m_cancelling = true;
    _tick.stop();
    const auto self = guard();
    const auto recorder = m_recorder;
    // If the state is destroyed during the cancel, its flags are left as they are; they die with
    // it.
    co_await recorder->cancel();
    if (!self)
        co_return;
    m_cancelling = false;
    _recording = false;
    _startedAt.reset();
    _status = QStringLiteral("已取消录音");
    Q_EMIT changed();
}

QCoro::Task<> WorkbenchPageState::importFlow() {
    if (!_beginRun())
        co_return;
    // No status is set yet: the page keeps its previous status until the file picker returns.
    Q_EMIT changed();
    auto processing = _processFlow(&WorkbenchPageState::_pickedAudio, QStringLiteral("导入失败"));
    co_await std::move(processing);
}

QCoro::Task<std::optional<WorkbenchPageState::Upload>> WorkbenchPageState::_recordedAudio() {
    const auto recorder = m_recorder;
    // The recorder stops with the kMaxDurationMs limit; an error it throws reaches _processFlow's
    // handlers.
    auto stopping = recorder->stop(kMaxDurationMs);
    AudioCapture capture = co_await std::move(stopping);
    // The bytes move into the request: the page keeps no copy of the audio while it is being sent.
    Upload upload{std::move(capture.bytes), capture.durationMs, capture.mimeType, QStringLiteral("microphone"),
                  std::nullopt};
    co_return upload;
}

QCoro::Task<std::optional<WorkbenchPageState::Upload>> WorkbenchPageState::_pickedAudio() {
    const auto self = guard();
    const auto picker = m_picker;
    auto picking = picker->pickAudioFile(m_view.data());
    std::optional<PickedFile> picked = co_await std::move(picking);
    if (!self)
        co_return std::nullopt;
    // _pending is cleared as soon as the picker returns. A cancel then returns nullopt, and
    // _processFlow just resets the flags and redraws.
    _pending = false;
    // Cancelled: the page goes back to where it was.
    if (!picked)
        co_return std::nullopt;
    // An empty file sets an error without ever setting _busy, so no upload is attempted and the
    // page returns to idle showing the error.
    if (picked->bytes.isEmpty()) {
        _error = QStringLiteral("无法读取文件内容（网页请允许读取文件，或换 Chrome）。");
        _status = QStringLiteral("导入失败");
        co_return std::nullopt;
    }
    const QString name = picked->name;
    // _busy is set before the upload starts, so the action cards lock before the first network
    // call.
    _busy = true;
    _importName = name;
    _status = QStringLiteral("正在上传 ") + name + QStringLiteral("…");
    Q_EMIT changed();
    Upload upload{std::move(picked->bytes), std::nullopt, workbenchMimeTypeForFileName(name),
                  QStringLiteral("imported_file"), name};
    co_return upload;
}

QCoro::Task<> WorkbenchPageState::_processFlow(AudioSource source, QString failedStatus) {
    const auto self = guard();
    try {
        // The member function pointer picks where the audio comes from; exceptions from the source
        // and from the upload are caught below alike.
        auto fetching = (this->*source)();
        std::optional<Upload> upload = co_await std::move(fetching);
        if (!self)
            co_return;
        if (upload) {
            auto sending = _uploadAndWait(std::move(*upload));
            const bool alive = co_await std::move(sending);
            // false means the state was destroyed while waiting, so nothing below may touch it.
            if (!alive)
                co_return;
        }
    } catch (const AudioCaptureException& e) {
        if (!self)
            co_return;
        _error = e.message();
        _status = QStringLiteral("录音失败");
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _error = describeApiError(e);
        _status = failedStatus;
    }
    if (!self)
        co_return;
    // Every path that reaches this point with a live state clears both flags, so the page always
    // returns to idle.
    _pending = false;
    _busy = false;
    Q_EMIT changed();
}

QCoro::Task<bool> WorkbenchPageState::_uploadAndWait(Upload upload) {
    const auto self = guard();
    const auto api = m_api;
    // The loop reads a local copy of the timings, which does not depend on this object.
    const WorkbenchTimings timings = m_timings;
    _status = QStringLiteral("上传并排队转写…");
    Q_EMIT changed();
    // Only an upload without its own title takes the stored import name.
    if (!upload.title && !_importName.isEmpty())
        upload.title = _importName;

    const Json reply = co_await api->recordingProcess(std::move(upload.bytes), upload.durationMs, upload.mimeType,
                                                      upload.source, upload.title);
    if (!self)
        co_return false;
    const std::optional<QString> id = optionalString(reply, "id");
    // A reply without an id throws ServiceError, which _processFlow shows as a failure.
    if (!id)
        throw ServiceError(QStringLiteral("服务器未返回会话 id"));
    _sessionId = id;
    _status = QStringLiteral("转写中…");
    Q_EMIT changed();

    // Monotonic: a clock change cannot stretch or cut the wait.
    QElapsedTimer clock;
    clock.start();
    // The first pass always polls, even with a zero deadline, and each pass sleeps before asking.
    // With a 2,000 ms interval and a 10,000 ms deadline there are about five polls, near 2, 4, 6,
    // 8 and 10 seconds, depending on how long each request takes.
    for (bool first = true; first || clock.elapsed() < timings.pollDeadlineMs; first = false) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(timings.pollIntervalMs));
        // A page that was left sends nothing more.
        if (!self)
            co_return false;
        const Json session = co_await api->recordingSession(*id);
        if (!self)
            co_return false;
        const QString status = optionalString(session, "status").value_or(QString());
        const QString transcript = optionalString(session, "transcript").value_or(QString());
        const QString summary = optionalString(session, "summary").value_or(QString());
        const std::optional<QString> error = optionalString(session, "error");
        // Transcript and summary are replaced on every poll, so partial text appears while the
        // session is still processing.
        _transcript = transcript;
        _summary = summary;
        if (status == QLatin1String("ready") || status == QLatin1String("partial_ready")) {
            _status = workbenchStatusText(status);
            // A partial result shows the service's error only when it is non-empty; a full result
            // clears any earlier error.
            if (status == QLatin1String("partial_ready") && error && !error->isEmpty())
                _error = error;
            else
                _error.reset();
            Q_EMIT changed();
            co_return true;
        }
        if (status == QLatin1String("failed")) {
            // A failure without an error text gets a generic message. It still returns true,
            // because the state is alive and must be reset by _processFlow.
            _error = error ? *error : QStringLiteral("处理失败");
            _status = QStringLiteral("失败");
            Q_EMIT changed();
            co_return true;
        }
        _status = workbenchStatusText(status);
        Q_EMIT changed();
    }
    // Timing out does not stop the session on the service; only the page stops polling.
    _error = QStringLiteral("处理超时，请稍后重试或缩短音频");
    _status = QStringLiteral("超时");
    Q_EMIT changed();
    co_return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Views

namespace {

// A square tile of `size` in `fill` with a glyph in `color`, optionally round.
class GlyphTile : public QWidget {
public:
    // The glyph starts empty and white; set() supplies the real glyph, colours and shape.
    GlyphTile(int size, int glyphSize, QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_glyph = new GlyphView(QString(), glyphSize, palette::white(), this);
        layout->addWidget(m_glyph, 0, Qt::AlignCenter);
    }
    void set(const QString& glyph, const QColor& glyphColor, const QColor& fill, bool round, QColor border = {}) {
        m_glyph->setGlyph(glyph);
        m_glyph->setColor(glyphColor);
        m_fill = fill;
        m_round = round;
        m_border = border;
        update();
    }
    QString glyph() const { return m_glyph->glyph(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Any valid border colour gives a 2-pixel stroke. The rect is inset by half the stroke so
        // the outline stays inside the widget.
        const int bw = m_border.isValid() ? 2 : 0;
        const QRectF r = QRectF(rect()).adjusted(bw / 2.0, bw / 2.0, -bw / 2.0, -bw / 2.0);
        p.setPen(bw ? QPen(m_border, bw) : Qt::NoPen);
        p.setBrush(m_fill);
        if (m_round)
            p.drawEllipse(r);
        else
            p.drawRect(r);
    }

private:
    GlyphView* m_glyph;
    QColor m_fill;
    QColor m_border;
    bool m_round = false;
};

QPushButton* makeTextButton(const QString& label, const QString& glyph, QWidget* parent) {
    auto* button = new QPushButton(label, parent);
    button->setFlat(true);
    // The "flat" dynamic property can be matched by style sheet selectors, in addition to setFlat.
    button->setProperty("flat", true);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(label);
    if (!glyph.isEmpty()) {
        button->setIcon(glyphIcon(glyph, 18, palette::brandOrange()));
        button->setIconSize(QSize(18, 18));
    }
    return button;
}

} // namespace

// One of the two big tap targets: start/stop recording, import a file.
class ActionCard : public BrutalCard {
public:
    // The base class is built with a fresh content widget and no parent; the parent is attached
    // afterwards with setParent.
    ActionCard(QWidget* parent = nullptr) : BrutalCard(new QWidget(), QMargins(16, 18, 16, 18), palette::ink()) {
        setParent(parent);
        auto* row = new QHBoxLayout(child());
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        m_tile = new GlyphTile(48, 26, child());
        row->addWidget(m_tile, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        m_title = makeText(QString(), 18, 900, palette::ink(), 0, child());
        m_subtitle = makeText(QString(), 13, 600, palette::mutedInk(), 0, child());
        texts->addWidget(m_title);
        texts->addWidget(m_subtitle);
        row->addLayout(texts, 1);
        m_opacity = new QGraphicsOpacityEffect(this);
        m_opacity->setOpacity(1.0);
        // The effect is created at full opacity but disabled, so normal drawing does not go
        // through it until the card is dimmed.
        m_opacity->setEnabled(false);
        setGraphicsEffect(m_opacity);
        setTappable(true);
    }

    void set(const QString& title, const QString& subtitle, const QColor& fill, const QColor& textColor) {
        m_title->setText(title);
        m_subtitle->setText(subtitle);
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        setFill(fill);
        for (QLabel* l : {m_title, m_subtitle}) {
            QPalette pal = l->palette();
            // On a white card with ink text the subtitle is muted; on a coloured fill with white
            // text, both lines use the given colour.
            pal.setColor(QPalette::WindowText, l == m_subtitle && textColor == palette::ink() ? palette::mutedInk()
                                                                                              : textColor);
            l->setPalette(pal);
        }
    }
    GlyphTile* tile() const { return m_tile; }
    QString title() const { return m_title->text(); }
    QString subtitle() const { return m_subtitle->text(); }
    // Drawn at 45 % and deaf to taps.
    void setDimmed(bool dimmed) {
        m_opacity->setOpacity(dimmed ? 0.45 : 1.0);
        m_opacity->setEnabled(dimmed);
    }
    // Dimmed means the opacity effect is enabled, which setDimmed ties to the dimmed flag.
    bool isDimmed() const { return m_opacity->isEnabled(); }

private:
    GlyphTile* m_tile;
    QLabel* m_title;
    QLabel* m_subtitle;
    QGraphicsOpacityEffect* m_opacity;
};

class StatusCard : public BrutalCard {
public:
    explicit StatusCard(QWidget* parent = nullptr)
        : BrutalCard(new QWidget(), QMargins(16, 16, 16, 16), palette::ink()) {
        setParent(parent);
        setObjectName(QStringLiteral("statusCard"));
        auto* col = new QVBoxLayout(child());
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(8);

        auto* top = new QHBoxLayout();
        top->setSpacing(14);
        m_tile = new GlyphTile(44, 24, child());
        top->addWidget(m_tile, 0, Qt::AlignTop);
        auto* middle = new QVBoxLayout();
        middle->setSpacing(4);
        m_headline = makeText(QString(), 16, 900, palette::ink(), 0, child());
        m_headline->setObjectName(QStringLiteral("statusHeadline"));
        m_big = makeText(QString(), 28, 900, palette::ink(), 0, child());
        m_big->setObjectName(QStringLiteral("statusElapsed"));
        m_hint = makeText(QString(), 13, 600, palette::mutedInk(), 0, child());
        m_hint->setObjectName(QStringLiteral("statusHint"));
        middle->addWidget(m_headline);
        middle->addWidget(m_big);
        middle->addWidget(m_hint);
        top->addLayout(middle, 1);

        m_right = new QWidget(child());
        m_right->setFixedWidth(150);
        auto* right = new QVBoxLayout(m_right);
        right->setContentsMargins(0, 0, 0, 0);
        right->setSpacing(6);
        m_figure = makeText(QString(), 20, 900, palette::brandOrange(), 0, m_right);
        m_figure->setObjectName(QStringLiteral("statusFigure"));
        m_figure->setAlignment(Qt::AlignRight);
        m_bar = new QProgressBar(m_right);
        m_bar->setObjectName(QStringLiteral("statusProgress"));
        m_bar->setAccessibleName(QStringLiteral("处理进度"));
        m_bar->setTextVisible(false);
        m_bar->setFixedHeight(10);
        m_bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: 2px solid %2; border-radius: 0px; }"
                                            "QProgressBar::chunk { background: %3; }")
                                 .arg(palette::cream().name(), palette::ink().name(), palette::brandOrange().name()));
        m_small = makeText(QString(), 11, 600, palette::mutedInk(), 0, m_right);
        m_small->setObjectName(QStringLiteral("statusSmall"));
        m_small->setAlignment(Qt::AlignRight);
        right->addWidget(m_figure);
        right->addWidget(m_bar);
        right->addWidget(m_small);
        right->addStretch(1);
        top->addWidget(m_right, 0, Qt::AlignTop);
        col->addLayout(top);

        m_session = makeText(QString(), 12, 600, palette::mutedInk(), 0, child());
        m_session->setObjectName(QStringLiteral("statusSession"));
        m_session->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_error = makeText(QString(), 13, 700, palette::dangerRed(), 1.4, child());
        m_error->setObjectName(QStringLiteral("statusError"));
        m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        col->addWidget(m_session);
        col->addWidget(m_error);
        m_cancel = makeTextButton(QStringLiteral("取消录音"), QString(), child());
        m_cancel->setObjectName(QStringLiteral("cancelRecording"));
        col->addWidget(m_cancel, 0, Qt::AlignLeft);
    }

    void update(const WorkbenchPageState& s) {
        const bool recording = s.recording();
        const bool busy = s.busy();
        // The tile has three looks: a red stop square while recording, an hourglass while busy,
        // and an equaliser otherwise.
        if (recording)
            m_tile->set(QStringLiteral("stop"), palette::dangerRed(), withAlpha(palette::dangerRed(), 0.12), false);
        else if (busy)
            m_tile->set(QStringLiteral("hourglass_top"), palette::brandOrange(), palette::cream(), false);
        else
            m_tile->set(QStringLiteral("graphic_eq"), palette::brandOrange(), palette::cream(), false);

        m_headline->setText(recording ? QStringLiteral("● 录音进行中…")
                            : busy    ? QStringLiteral("● 处理中…")
                                      : QStringLiteral("● ") + s.status());
        QPalette pal = m_headline->palette();
        pal.setColor(QPalette::WindowText, recording || busy ? palette::brandOrange() : palette::ink());
        m_headline->setPalette(pal);

        // The large elapsed time is shown only while recording, and the hint is hidden while busy.
        m_big->setVisible(recording);
        m_big->setText(s._elapsed());
        m_hint->setVisible(!busy);
        m_hint->setText(recording ? QStringLiteral("正在聆听并准备转写") : QStringLiteral("开始录音或导入音频文件"));

        // The right column with the figure and bar appears only while recording or busy.
        m_right->setVisible(recording || busy);
        if (busy) {
            m_figure->setText(QStringLiteral("%1%").arg(qRound(s._busyProgress() * 100)));
            m_bar->setRange(0, 1000);
            // The bar counts in tenths of a percent, with a minimum of 5 % so it is never empty.
            // For example, 0.25 gives the value 250 and the figure "25%".
            m_bar->setValue(qRound(qBound(0.05, s._busyProgress(), 1.0) * 1000));
            m_small->setText(s.status());
            m_small->show();
        } else if (recording) {
            m_figure->setText(s._elapsed());
            // A range of 0 to 0 makes QProgressBar show a busy indicator, because a recording has
            // no known end.
            m_bar->setRange(0, 0); // running
            m_small->hide();
        }
        m_session->setVisible(s.sessionId().has_value());
        // The session label stays hidden, and its text unused, until the service has returned an
        // id.
        m_session->setText(QStringLiteral("会话 ") + s.sessionId().value_or(QString()));
        m_error->setVisible(s.error().has_value());
        setErrorText(s.error().value_or(QString()));
        // Cancel is offered only during a live recording, not once processing has begun.
        m_cancel->setVisible(recording && !busy);
    }

    // Each tick updates only the two time labels, so the whole card is not rebuilt every interval.
    void tick(const WorkbenchPageState& s) {
        m_big->setText(s._elapsed());
        m_figure->setText(s._elapsed());
    }

    QPushButton* cancelButton() const { return m_cancel; }

private:
    void setErrorText(const QString& text) {
        // makeText's line-height form keeps the plain text as the accessible name.
        m_error->setText(QStringLiteral("<div style=\"line-height:18px;\">%1</div>")
                             .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
        m_error->setAccessibleName(text);
    }

    GlyphTile* m_tile;
    QLabel* m_headline;
    QLabel* m_big;
    QLabel* m_hint;
    QWidget* m_right;
    QLabel* m_figure;
    QProgressBar* m_bar;
    QLabel* m_small;
    QLabel* m_session;
    QLabel* m_error;
    QPushButton* m_cancel;
};

class ResultCard : public BrutalCard {
public:
    ResultCard(const QString& badge, const QString& title, const QString& subtitle, const QString& placeholder,
               QWidget* parent = nullptr)
        : BrutalCard(new QWidget(), QMargins(16, 16, 16, 16), palette::ink()), m_placeholder(placeholder) {
        setParent(parent);
        setAccessibleName(title);
        auto* col = new QVBoxLayout(child());
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);
        auto* header = new QHBoxLayout();
        header->setSpacing(10);
        auto* badgeLabel = new QLabel(badge, child());
        badgeLabel->setFixedSize(28, 28);
        badgeLabel->setAlignment(Qt::AlignCenter);
        badgeLabel->setFont(themeFont(14, 900));
        badgeLabel->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 2px solid %1;")
                                      .arg(palette::ink().name(), palette::white().name()));
        header->addWidget(badgeLabel, 0, Qt::AlignVCenter);
        auto* titles = new QVBoxLayout();
        titles->setSpacing(2);
        titles->addWidget(makeText(title, 16, 900, palette::ink(), 0, child()));
        titles->addWidget(makeText(subtitle, 12, 600, palette::mutedInk(), 0, child()));
        header->addLayout(titles, 1);
        m_copy = makeTextButton(QStringLiteral("复制"), QStringLiteral("content_copy"), child());
        m_copy->setAccessibleName(QStringLiteral("复制") + title);
        header->addWidget(m_copy, 0, Qt::AlignVCenter);
        col->addLayout(header);
        m_text = makeText(QString(), 14, 500, palette::ink(), 0, child());
        m_text->setObjectName(QStringLiteral("resultText"));
        m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        col->addWidget(m_text);
        col->addStretch(1);
        // A new card starts blank, which shows the placeholder and disables copy.
        setText(QString());
    }

    void setText(const QString& text) {
        m_value = text;
        // A text with only whitespace counts as blank: it shows the placeholder and disables copy.
        // value() still returns the raw text.
        const bool blank = isBlank(text);
        m_copy->setEnabled(!blank);
        m_text->setText(blank ? m_placeholder : text);
        m_text->setTextInteractionFlags(blank ? Qt::NoTextInteraction
                                              : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QPalette pal = m_text->palette();
        pal.setColor(QPalette::WindowText, blank ? palette::mutedInk() : palette::ink());
        m_text->setPalette(pal);
        m_text->setAccessibleName(blank ? m_placeholder : text);
    }
    const QString& value() const { return m_value; }
    QPushButton* copyButton() const { return m_copy; }
    QLabel* textLabel() const { return m_text; }

private:
    QString m_placeholder;
    QString m_value;
    QPushButton* m_copy;
    QLabel* m_text;
};

WorkbenchPage::WorkbenchPage(ProviderContainer& container, QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    m_state = new WorkbenchPageState(container, container.readShared(filePickerProvider),
                                     container.read(workbenchTimingsProvider), this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // 1. App bar: logo, product name, "AI录音", and the "极简实用" tag.
    m_appBar = new AppBar(QStringLiteral("AI录音"), true, this);
    auto* titleRow = new QWidget();
    titleRow->setAccessibleName(productName() + QStringLiteral(" · AI录音"));
    auto* tr = new QHBoxLayout(titleRow);
    tr->setContentsMargins(0, 0, 0, 0);
    tr->setSpacing(10);
    LogoTile::Look look;
    look.size = 32;
    look.radius = 8;
    look.borderWidth = 0;
    look.shadowOffset = QPoint(0, 0);
    look.letterPixelSize = 16;
    tr->addWidget(new LogoTile(look, QStringLiteral(":/assets/brand/logo.png"), titleRow));
    auto* name = makeText(productName(), 17, 900, palette::ink(), 0, titleRow);
    name->setWordWrap(false);
    auto* dot = makeText(QStringLiteral("  ·  "), 17, 900, palette::mutedInk(), 0, titleRow);
    dot->setWordWrap(false);
    auto* feature = makeText(QStringLiteral("AI录音"), 17, 900, palette::brandOrange(), 0, titleRow);
    feature->setWordWrap(false);
    tr->addWidget(name);
    tr->addWidget(dot);
    tr->addWidget(feature);
    m_appBar->setTitleWidget(titleRow);
    auto* tag = new QLabel(QStringLiteral("极简实用"));
    tag->setObjectName(QStringLiteral("workbenchTag"));
    tag->setStyleSheet(QStringLiteral("#workbenchTag { color: %1; border: 2px solid %1; padding: 1px 6px;"
                                      " font-size: 11px; font-weight: 800; margin-right: 12px; }")
                           .arg(palette::ink().name()));
    m_appBar->setTrailingWidget(tag);
    outer->addWidget(m_appBar);

    m_scroll = new QScrollArea(this);
    m_scroll->setAccessibleName(QStringLiteral("AI录音"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll, 1);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("workbenchContent"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 16, 20, 24);
    col->setSpacing(14);

    // 2. Action cards: 3 : 2 side by side from 520 pixels, else stacked.
    m_startCard = new ActionCard();
    m_startCard->setObjectName(QStringLiteral("startRecordCard"));
    m_importCard = new ActionCard();
    m_importCard->setObjectName(QStringLiteral("importAudioCard"));
    m_importCard->set(QStringLiteral("导入音频"), QStringLiteral("支持 mp3 / wav / m4a"), palette::white(),
                      palette::ink());
    m_importCard->tile()->set(QStringLiteral("upload_file"), palette::white(), palette::brandOrange(), false,
                              palette::ink());
    // The breakpoint is 520 pixels with 3 : 2 widths and 14-pixel spacing between the cards.
    auto* actions = new BreakpointRow(m_startCard, m_importCard, 520, 3, 2, 14, content);
    actions->setObjectName(QStringLiteral("actionRow"));
    col->addWidget(actions);

    // 3. Status.
    m_statusCard = new StatusCard(content);
    col->addWidget(m_statusCard);

    // 4. Results: equal halves from 640 pixels, else stacked.
    m_transcriptCard = new ResultCard(QStringLiteral("字"), QStringLiteral("逐字稿"), QStringLiteral("逐字转写，完整记录"),
                                      QStringLiteral("（转写完成后显示）"));
    m_transcriptCard->setObjectName(QStringLiteral("transcriptCard"));
    m_summaryCard = new ResultCard(QStringLiteral("纪"), QStringLiteral("纪要"), QStringLiteral("AI 提炼要点与待办"),
                                   QStringLiteral("（纪要生成后显示）"));
    m_summaryCard->setObjectName(QStringLiteral("summaryCard"));
    // Below 640 pixels the two result cards stack; from 640 up they sit side by side with equal
    // widths and 14-pixel spacing.
    auto* results = new BreakpointRow(m_transcriptCard, m_summaryCard, 640, 1, 1, 14, content);
    results->setObjectName(QStringLiteral("resultRow"));
    col->addWidget(results);

    // 5. Tip.
    auto* tip = new QWidget(content);
    tip->setObjectName(QStringLiteral("workbenchTip"));
    tip->setAttribute(Qt::WA_StyledBackground);
    tip->setStyleSheet(QStringLiteral("#workbenchTip { background: %1; border: 2px solid %2; }")
                           .arg(palette::cream().name(), palette::ink().name()));
    auto* tipRow = new QHBoxLayout(tip);
    tipRow->setContentsMargins(12, 10, 12, 10);
    tipRow->setSpacing(10);
    tipRow->addWidget(new GlyphView(QStringLiteral("lightbulb"), 20, palette::brandOrange(), tip), 0, Qt::AlignTop);
    tipRow->addWidget(makeText(QStringLiteral("小贴士：短口述请用首页「口述」；长会议 / 导入音频用「AI录音」。边录边转写，"
                                              "处理在云端完成。"),
                               13, 600, palette::mutedInk(), 1.45, tip),
                      1);
    col->addWidget(tip);
    col->addStretch(1);
    m_scroll->setWidget(content);

    // The start card toggles between starting and stopping; taps while busy do nothing, so a tap
    // cannot stop an upload.
    connect(m_startCard, &BrutalCard::tapped, this, [this] {
        if (m_state->busy())
            return;
        if (m_state->recording())
            m_state->_stopRecAndProcess();
        else
            m_state->_startRec();
    });
    // An import tap is forwarded without a check here; the state's _beginRun refuses it while any
    // other run is active.
    connect(m_importCard, &BrutalCard::tapped, this, [this] { m_state->_importFile(); });
    connect(m_statusCard->cancelButton(), &QPushButton::clicked, this, [this] { m_state->_cancelRec(); });
    connect(m_transcriptCard->copyButton(), &QPushButton::clicked, this,
            [this] { _copy(QStringLiteral("逐字稿"), m_state->transcript()); });
    connect(m_summaryCard->copyButton(), &QPushButton::clicked, this,
            [this] { _copy(QStringLiteral("纪要"), m_state->summary()); });
    connect(m_state, &WorkbenchPageState::changed, this, &WorkbenchPage::redraw);
    // Ticks skip the full redraw and update only the status card's time labels.
    connect(m_state, &WorkbenchPageState::ticked, this, [this] { m_statusCard->tick(*m_state); });
    redraw();
}

// The state goes first, while the views it might redraw still exist; its flows then end at their next step.
WorkbenchPage::~WorkbenchPage() {
    // Deleting the state stops its tick timer, and its destructor cancels a live recording.
    delete m_state;
}

void WorkbenchPage::redraw() {
    const WorkbenchPageState& s = *m_state;
    const bool recording = s.recording();
    const bool busy = s.busy();
    // The start card shows red stop wording while recording, and orange start wording otherwise,
    // with a processing subtitle while busy.
    m_startCard->set(recording ? QStringLiteral("结束并转写") : QStringLiteral("开始录音"),
                     recording ? QStringLiteral("再点一次停止 · 上传转写")
                     : busy    ? QStringLiteral("处理中，请稍候…")
                               : QStringLiteral("点击开始 · AI 转写与纪要"),
                     recording ? palette::dangerRed() : palette::brandOrange(), palette::white());
    m_startCard->tile()->set(recording ? QStringLiteral("stop") : QStringLiteral("mic"),
                             recording ? palette::dangerRed() : palette::brandOrange(), palette::white(), true);
    // Busy: the card ignores taps but keeps its look.
    m_startCard->setTappable(!busy && !s.starting());
    // Import is allowed only when fully idle: not busy, not recording and not starting. It is also
    // dimmed when not allowed, unlike the start card.
    const bool importable = !busy && !recording && !s.starting();
    m_importCard->setTappable(importable);
    m_importCard->setDimmed(!importable);
    m_statusCard->update(s);
    m_transcriptCard->setText(s.transcript());
    m_summaryCard->setText(s.summary());
}

void WorkbenchPage::_copy(const QString& label, const QString& text) {
    // Blank text is not copied, so the clipboard and the snack bar are never used for an empty
    // result.
    if (isBlank(text))
        return;
    QGuiApplication::clipboard()->setText(text);
    SnackBarHost::of(this)->showSnackBar(QStringLiteral("已复制") + label);
}
