# SPDX-License-Identifier: MIT
# Drags one file onto a window, as a file manager would: a small GTK window
# offers the URI as text/uri-list, and xdotool presses on it, moves to the
# middle of the target window and lets go. Run with Debian's python3.
#   drag_source.py FILE_URI TARGET_WINDOW_ID
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uri, target = sys.argv[1], sys.argv[2]

window = Gtk.Window(title="drag source")
window.set_default_size(120, 120)
window.move(40, 300)
window.set_keep_above(True)
box = Gtk.EventBox()
box.add(Gtk.Label(label="file"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([uri]))
box.connect("drag-end", lambda *a: GLib.timeout_add(300, Gtk.main_quit))
window.connect("destroy", Gtk.main_quit)
window.show_all()


def geometry(window_id):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def drag():
    own = str(window.get_window().get_xid())
    sx, sy, sw, sh = geometry(own)
    tx, ty, tw, th = geometry(target)
    x0, y0 = sx + sw // 2, sy + sh // 2
    x1, y1 = tx + (tw * 2) // 3, ty + th // 2
    steps = ["mousemove", str(x0), str(y0), "sleep", "0.3", "mousedown", "1", "sleep", "0.2"]
    for i in range(1, 11):
        steps += ["mousemove", str(x0 + (x1 - x0) * i // 10), str(y0 + (y1 - y0) * i // 10), "sleep", "0.1"]
    steps += ["sleep", "0.5", "mousemove", str(x1 + 3), str(y1 + 3), "sleep", "0.5", "mouseup", "1"]
    subprocess.Popen(["xdotool", *steps])
    return False


GLib.timeout_add(800, drag)
GLib.timeout_add(20000, Gtk.main_quit)
Gtk.main()
