#!/usr/bin/python3
# FeatherPad (a Qt 5 text editor) as an insertion target. Starts a standalone FeatherPad with an empty document,
# finds its editor on the accessibility bus and prints "ready" once the editor is there, then "text <hex of the
# UTF-8 text>" after every change it sees (polled every 15 ms: FeatherPad has no output of its own). Ends FeatherPad
# when it is ended itself.
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

config = tempfile.TemporaryDirectory()
env = dict(os.environ, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", XDG_CONFIG_HOME=config.name)
env.pop("QT_QPA_PLATFORM", None)
child = subprocess.Popen(["featherpad", "--standalone"], env=env, stderr=subprocess.DEVNULL)


def end(*_):
    child.kill()
    child.wait()
    config.cleanup()
    sys.exit(0)


signal.signal(signal.SIGTERM, end)
signal.signal(signal.SIGINT, end)


def find_editor(node, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.get_role() == Atspi.Role.TEXT and node.get_state_set().contains(Atspi.StateType.EDITABLE):
            return node
        for i in range(node.get_child_count()):
            found = find_editor(node.get_child_at_index(i), depth + 1)
            if found is not None:
                return found
    except gi.repository.GLib.Error:
        return None
    return None


def editor():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == child.pid:
                return find_editor(app)
        except gi.repository.GLib.Error:
            continue
    return None


deadline = time.monotonic() + 30
field = None
while field is None and time.monotonic() < deadline and child.poll() is None:
    time.sleep(0.1)
    field = editor()
if field is None:
    end()
text_iface = field.get_text_iface()
last = None
while child.poll() is None:
    try:
        now = text_iface.get_text(0, -1)
    except gi.repository.GLib.Error:
        now = last
    if last is None:
        print("ready", flush=True)
    if now != last:
        print("text " + now.encode("utf-8").hex(), flush=True)
        last = now
    time.sleep(0.015)
end()
