#!/usr/bin/python3
# An insertion target on GTK 3 or GTK 4: an entry, or a read-only text view. Prints "ready" once the window is
# shown and "text <hex of the UTF-8 text>" after every change; a GTK 3 entry also prints "preedit <hex>" whenever
# an input method's preedit in it changes.
import sys

import gi

version = sys.argv[1] if len(sys.argv) > 1 else "4"
widget_kind = sys.argv[2] if len(sys.argv) > 2 else "entry"
gi.require_version("Gtk", version + ".0")
from gi.repository import GLib, Gtk  # noqa: E402


def report(text):
    print("text " + text.encode("utf-8").hex(), flush=True)


def build(win):
    if widget_kind == "entry":
        w = Gtk.Entry()
        w.connect("changed", lambda e: report(e.get_text()))
        if version == "3":
            w.connect("preedit-changed", lambda e, p: print("preedit " + p.encode("utf-8").hex(), flush=True))
        return w, w
    view = Gtk.TextView()
    view.set_editable(False)
    view.set_cursor_visible(True)
    buf = view.get_buffer()
    buf.set_text("只读 read-only")
    buf.connect("changed", lambda b: report(b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    return view, view


def ready(w):
    w.grab_focus()
    if isinstance(w, Gtk.TextView):
        b = w.get_buffer()
        report(b.get_text(b.get_start_iter(), b.get_end_iter(), True))
    print("ready", flush=True)
    return False


if version == "4":
    app = Gtk.Application(application_id=None)

    def activate(a):
        win = Gtk.ApplicationWindow(application=a, title="gtk4-target")
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        w, focus = build(win)
        box.append(w)
        win.set_child(box)
        win.present()
        GLib.timeout_add(300, ready, focus)

    app.connect("activate", activate)
    app.run([])
else:
    win = Gtk.Window(title="gtk3-target")
    win.connect("destroy", Gtk.main_quit)
    w, focus = build(win)
    win.add(w)
    win.show_all()
    GLib.timeout_add(300, ready, focus)
    Gtk.main()
