#include "host/linux/wayland_input.h"

#include <QProcess>
#include <QStringList>

namespace {

// Longer texts go by paste: one argument of a program is limited to 128 KiB, and a key press per character.
constexpr qsizetype kMaxTypedChars = 10000;

struct ToolRun {
    bool started = false; // false: the program is not there (nothing was sent)
    bool succeeded = false;
};

// Runs a tool with an argument list (the text is never read by a shell), `input` on its standard input when given.
// Its output is thrown away: wl-copy stays in the background to serve the clipboard, and must not hold our pipes.
ToolRun runTool(const QString& program, const QStringList& args, int timeoutMs, const QByteArray* input = nullptr) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!input)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    ToolRun run;
    if (!process.waitForStarted(timeoutMs))
        return run;
    run.started = true;
    if (input) {
        process.write(*input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return run;
    }
    run.succeeded = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

// wtype connects, binds the virtual keyboard and pauses a millisecond: it fails before sending any key where the
// compositor lacks the protocol (GNOME, KDE) or no Wayland display answers.
bool hasVirtualKeyboard(const WaylandInputOptions& options) {
    return runTool(options.wtype, {QStringLiteral("-s"), QStringLiteral("1")}, options.probeMs).succeeded;
}

bool copyToClipboard(const QString& text, const WaylandInputOptions& options) {
    // Through standard input: exactly the text, however long, with no line break added.
    const QByteArray bytes = text.toUtf8();
    return runTool(options.wlCopy, {}, options.toolMs, &bytes).succeeded;
}

// Tabs move the focus and line breaks press Enter when typed: such text is pasted.
bool typeable(const QString& text) {
    return text.size() <= kMaxTypedChars && !text.contains(u'\n') && !text.contains(u'\r') && !text.contains(u'\t');
}

DesktopInsertResult verdict(DesktopInsertMethod method, bool ok, bool unconfirmed, const QString& message) {
    DesktopInsertResult r;
    r.method = method;
    r.ok = ok;
    r.unconfirmed = unconfirmed;
    r.message = message;
    return r;
}

} // namespace

namespace wayland_input {

bool sessionPresent() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

DesktopInsertResult insert(const QString& text, const WaylandInputOptions& options) {
    const bool keyboard = hasVirtualKeyboard(options);
    if (keyboard && typeable(text)) {
        const ToolRun typed = runTool(options.wtype, {QStringLiteral("--"), text}, options.toolMs);
        if (typed.started) {
            // The keys went out (all of them, or some before wtype stopped): the text also goes on the clipboard,
            // and a paste now could only put it in twice.
            const bool copied = copyToClipboard(text, options);
            if (typed.succeeded)
                return verdict(DesktopInsertMethod::virtualKeyboard, true, true,
                               copied
                                   ? QStringLiteral("typed through the virtual keyboard; nothing reads the field back")
                                   : QStringLiteral("typed through the virtual keyboard; the clipboard could not "
                                                    "be set"));
            return verdict(DesktopInsertMethod::clipboardOnly, copied, true,
                           QStringLiteral("the virtual keyboard stopped while typing; part of the text may be in "
                                          "the field"));
        }
    }
    if (!copyToClipboard(text, options))
        return verdict(DesktopInsertMethod::clipboardOnly, false, false,
                       QStringLiteral("the Wayland clipboard is unavailable (wl-copy)"));
    if (keyboard) {
        const ToolRun pasted = runTool(options.wtype,
                                       {QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("v"),
                                        QStringLiteral("-m"), QStringLiteral("ctrl")},
                                       options.toolMs);
        if (pasted.succeeded)
            return verdict(DesktopInsertMethod::clipboardPaste, true, true,
                           QStringLiteral("pasted with Ctrl+V through the virtual keyboard; nothing reads the field "
                                          "back"));
        if (pasted.started)
            return verdict(DesktopInsertMethod::clipboardOnly, true, true,
                           QStringLiteral("the paste key may have been sent; the text stays on the clipboard"));
    }
    return verdict(DesktopInsertMethod::clipboardOnly, true, false,
                   keyboard ? QStringLiteral("the virtual keyboard did not start; the text is on the clipboard")
                            : QStringLiteral("this desktop offers no virtual keyboard (wtype); the text is on the "
                                             "clipboard"));
}

} // namespace wayland_input
