#include "shell/overlay_host.h"

#include "common/coro.h"
#include "shell/shell_state.h"
#include "shell/voice_bar.h"
#include "providers/provider_container.h"
#include "widgets/modal_overlay.h"

#include <QPointer>
#include <QTimer>
#include <QRegion>
#include <QVBoxLayout>

DesktopOverlayHost::DesktopOverlayHost(ProviderContainer& container, QWidget* child, QWidget* parent)
    : QWidget(parent), m_shell(container.read(shellStateProvider)), m_child(child) {
    setObjectName(QStringLiteral("desktopOverlayHost"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_child)
        layout->addWidget(m_child);

    // The overlay: nothing but the bar, centred. Hidden widgets do not count in the layout, so the window can
    // shrink to the bar's size while the page is away.
    m_surface = new QWidget(this);
    m_surface->setObjectName(QStringLiteral("voiceBarSurface"));
    auto* surfaceLayout = new QVBoxLayout(m_surface);
    surfaceLayout->setContentsMargins(0, 0, 0, 0);
    m_bar = new VoiceBar(container, m_surface);
    surfaceLayout->addWidget(m_bar, 0, Qt::AlignCenter);
    m_surface->hide();
    layout->addWidget(m_surface);

    auto& controller = container.read(desktopDictateControllerProvider);
    connect(&controller, &DesktopDictateController::stateChanged, this, &DesktopOverlayHost::onStateChanged);
    connect(&controller, &DesktopDictateController::changed, this, &DesktopOverlayHost::rebuild);
    // The shell tells when overlay mode ended even when no state change follows (after an error).
    connect(&m_shell, &ShellState::changed, this, &DesktopOverlayHost::rebuild);
    rebuild();
}

void DesktopOverlayHost::rebuild() {
    m_showingOverlay = m_shell.overlayActive();
    if (m_child)
        m_child->setVisible(!m_showingOverlay);
    m_surface->setVisible(m_showingOverlay);
    // A dialog (the first-run guide) covers the whole window and keeps the rest disabled: it would hide the bar
    // and its cancel button. It steps aside until the page is back.
    if (QWidget* win = window(); win != this)
        for (ModalOverlay* dialog : ModalOverlay::openIn(win))
            dialog->setSuspended(m_showingOverlay);
    updateWindowShape();
}

void DesktopOverlayHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateWindowShape();
}

// Without a compositor a window cannot be see-through, so in overlay mode the window is cut to the bar's pill
// and shadow: the desktop shows around the rounded ends instead of a light box.
void DesktopOverlayHost::updateWindowShape() {
    QWidget* top = window();
    // The window grows back to the hub before the shell reports that overlay mode ended.
    if (!m_showingOverlay || top->width() > m_bar->sizeHint().width()) {
        if (!top->mask().isEmpty())
            top->clearMask();
        return;
    }
    if (layout())
        layout()->activate();
    const QRegion shape = m_bar->paintedRegion().translated(m_bar->mapTo(top, QPoint()));
    if (top->mask() != shape)
        top->setMask(shape);
}

void DesktopOverlayHost::onStateChanged(const DesktopDictateState& previous, const DesktopDictateState& next) {
    if (!dictationRunning(previous.phase) || dictationRunning(next.phase))
        return;
    QTimer::singleShot(m_timing.settleAfterEndMs, this, [this] {
        // The flag is read when the delay has passed; the shell state keeps the bar while a dictation begun
        // meanwhile runs.
        fireAndForget(m_shell.settle(!m_shell.hubVisible()), QStringLiteral("DesktopOverlayHost settle failed: "));
    });
}
