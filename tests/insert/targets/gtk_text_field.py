#!/usr/bin/env python3
# A GTK 3 window with one multi-line text field, as an insertion target. It prints "focus" when the field has the
# keyboard focus and "text <JSON string>" after every change of its text, so a test can wait for exact contents.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "gtk-text-field")
window.set_default_size(480, 240)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()
buffer.connect("changed", lambda b: say("text " + json.dumps(b.get_text(b.get_start_iter(), b.get_end_iter(), True))))
window.connect("focus-in-event", lambda *_: say("focus") or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
Gtk.main()
