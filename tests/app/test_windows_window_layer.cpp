// The window layer on Windows, under wine: a shown window that changes shape (frameless, on top, no taskbar
// entry, another size and place, as the hub does for the voice bar and back) is never on screen at its new size
// or place with its old shape or content, and appears once, after its content has been swapped. And the
// overlay window is cut to the voice bar's outline, without a rectangle of background around the pill.
#include "shell/shell_state.h"
#include "shell/overlay_host.h"
#include "shell/voice_bar.h"
#include "shell/windows/windows_window_layer.h"
#include "providers/provider_container.h"

#include <QEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

namespace {

// What the screen showed of the window at one of its events.
struct Sight {
    QSize size;
    QPoint pos;
    bool frameless;
    QString content;
};

class Recorder : public QObject {
public:
    Recorder(QWidget* window, QLabel* content) : m_window(window), m_content(content) {
        window->installEventFilter(this);
    }
    QList<Sight> sights;
    int shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Show)
            ++shows;
        if ((type == QEvent::Show || type == QEvent::Resize || type == QEvent::Move) && m_window->isVisible())
            sights.append({m_window->size(), m_window->geometry().topLeft(),
                           bool(m_window->windowFlags() & Qt::FramelessWindowHint), m_content->text()});
        return false;
    }

private:
    QWidget* m_window;
    QLabel* m_content;
};

const QSize kHub(980, 720);
const QSize kBar(360, 72);
const QPoint kBarPlace(460, 650);

} // namespace

class TestWindowsWindowLayer : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> m_window;
    QLabel* m_content = nullptr;
    std::unique_ptr<WindowsWindowLayer> m_layer;

    // The hub: framed, in the taskbar, shown.
    void showHub() {
        m_window = std::make_unique<QWidget>();
        m_content = new QLabel(QStringLiteral("hub"), m_window.get());
        (new QVBoxLayout(m_window.get()))->addWidget(m_content);
        m_layer = std::make_unique<WindowsWindowLayer>(m_window.get());
        WindowOptions options;
        options.size = kHub;
        options.title = QStringLiteral("layer test");
        m_layer->waitUntilReadyToShow(options, nullptr);
        m_layer->setPosition(QPoint(100, 40));
        m_layer->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // As the window controller enters overlay mode; the caller then swaps the content.
    void toBar() {
        m_layer->setTitleBarHidden(true);
        m_layer->setSkipTaskbar(true);
        m_layer->setAlwaysOnTop(true);
        m_layer->setFocusable(false);
        m_layer->setSize(kBar);
        m_layer->setPosition(kBarPlace);
        m_layer->show();
        m_content->setText(QStringLiteral("bar"));
    }

private Q_SLOTS:
    void cleanup() {
        m_layer.reset();
        m_window.reset();
    }

    void toTheBarAndBack() {
        showHub();
        const QPoint hubPlace = m_layer->position();
        Recorder seen(m_window.get(), m_content);

        toBar();
        QVERIFY(m_layer->showPending());
        QTRY_VERIFY(m_window->isVisible() && m_window->size() == kBar);
        QTRY_COMPARE(m_layer->position(), kBarPlace);
        QCOMPARE(seen.shows, 1);
        for (const Sight& s : std::as_const(seen.sights)) {
            QVERIFY2(s.frameless && s.content == QLatin1String("bar"),
                     qPrintable(QStringLiteral("seen %1x%2 at %3,%4, %5, showing %6")
                                    .arg(s.size.width())
                                    .arg(s.size.height())
                                    .arg(s.pos.x())
                                    .arg(s.pos.y())
                                    .arg(s.frameless ? "frameless" : "framed", s.content)));
        }
        QVERIFY(!m_window->isActiveWindow());

        // Back to the hub, as the controller leaves overlay mode.
        seen.sights.clear();
        seen.shows = 0;
        m_layer->setAlwaysOnTop(false);
        m_layer->setSkipTaskbar(false);
        m_layer->setTitleBarHidden(false);
        m_layer->setFocusable(true);
        m_layer->setSize(kHub);
        m_layer->setPosition(hubPlace);
        m_layer->show();
        m_content->setText(QStringLiteral("hub"));
        QTRY_VERIFY(m_window->isVisible() && m_window->size() == kHub);
        QTRY_COMPARE(m_layer->position(), hubPlace);
        QCOMPARE(seen.shows, 1);
        for (const Sight& s : std::as_const(seen.sights))
            QVERIFY(!s.frameless && s.content == QLatin1String("hub"));
    }

    // Hidden to the tray before the deferred show came: it stays hidden.
    void hideCancelsTheShow() {
        showHub();
        toBar();
        QVERIFY(m_layer->showPending());
        m_layer->hide();
        QTest::qWait(100);
        QVERIFY(!m_window->isVisible());
        QVERIFY(!m_layer->showPending());
    }

    void overlayCutsTheWindowToTheBar() {
        ProviderContainer container;
        ShellState& shell = container.read(shellStateProvider);
        QWidget window;
        auto* page = new QLabel(QStringLiteral("page"));
        auto* host = new DesktopOverlayHost(container, page);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(host);
        window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window.resize(kBar);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.mask().isEmpty());

        shell.setWindow(true, true);
        VoiceBar* bar = host->voiceBar();
        QTRY_VERIFY(bar->isVisible() && !window.mask().isEmpty());
        QTRY_COMPARE(window.mask(), bar->paintedRegion().translated(bar->mapTo(&window, QPoint(0, 0))));
        const QRect pill = bar->pillRect().translated(bar->mapTo(&window, QPoint(0, 0)));
        QVERIFY(window.mask().contains(pill.center()));
        QVERIFY(window.mask().contains(pill.bottomRight() + QPoint(-pill.height() / 2, VoiceBar::kShadowOffset.y())));
        QVERIFY(!window.mask().contains(QPoint(0, 0)));
        QVERIFY(!window.mask().contains(pill.topLeft()));
        QVERIFY(!window.mask().contains(QPoint(window.width() - 1, window.height() - 1)));

        shell.setWindow(true, false);
        QVERIFY(page->isVisible());
        QVERIFY(window.mask().isEmpty());
    }

    // Without a change of shape a show is immediate, as at start-up.
    void plainShowIsImmediate() {
        showHub();
        m_layer->hide();
        QVERIFY(!m_window->isVisible());
        m_layer->show();
        QVERIFY(!m_layer->showPending());
        QVERIFY(m_window->isVisible());
    }
};

QTEST_MAIN(TestWindowsWindowLayer)
#include "test_windows_window_layer.moc"
