#pragma once

// Clipboard handling for a paste: our text goes on the clipboard and the primary selection, marked so that
// clipboard managers skip it; what the clipboard held before comes back once the target has read our text, but
// only where our text is still there (the user may have copied something else meanwhile).

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>

#include <QMimeData>

class ClipboardSwap {
public:
    ClipboardSwap() = default;
    ~ClipboardSwap();
    ClipboardSwap(const ClipboardSwap&) = delete;
    ClipboardSwap& operator=(const ClipboardSwap&) = delete;

    // Remembers the current contents of both selections and puts `text` on them. `readable` tells whether a
    // selection's owner is answering; an unreadable selection is not read (that could block) and keeps our text.
    void put(const QString& text, const std::function<bool(QClipboard::Mode)>& readable = {});
    // Puts back what was there before put(), in each selection that still holds our text.
    void restore();
    // Gives up the snapshot: our text stays where it is.
    void keep();

private:
    struct Slot {
        QClipboard::Mode mode;
        std::unique_ptr<QMimeData> before; // null: the selection was empty
        const QMimeData* ours = nullptr;   // owned by QClipboard once set
        bool active = false;
        bool unknown = false; // the previous contents could not be read: nothing to put back
    };
    std::array<Slot, 2> m_slots{Slot{QClipboard::Clipboard, {}, nullptr, false, false},
                                Slot{QClipboard::Selection, {}, nullptr, false, false}};
};

// Counts the requests for selection data that other clients send to this process, so a paste can wait until
// the target has really read the clipboard before anything is restored. Sees the toolkit's X events through a
// native event filter and never consumes them.
class SelectionReadWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Installs the filter on first use; null when the application does not run on X11.
    static SelectionReadWatcher* instance();

    // Data requests seen so far for the CLIPBOARD or PRIMARY selection (requests for the list of formats and
    // other meta targets do not count).
    quint64 reads() const { return m_reads; }
    // PropertyNotify events for kTimeProbe on the root window that the toolkit has received.
    quint64 timeProbes() const { return m_timeProbes; }
    static constexpr const char* kTimeProbe = "MIRELO_TIME_PROBE";

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    void dataRead();
    void timeProbeSeen();

private:
    SelectionReadWatcher() = default;
    quint64 m_reads = 0;
    quint64 m_timeProbes = 0;
    quint32 m_timeProbeAtom = 0;

    std::array<quint32, 2> m_selections{}; // CLIPBOARD, PRIMARY
    std::array<quint32, 5> m_metaTargets{};
};
