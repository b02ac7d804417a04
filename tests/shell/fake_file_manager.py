# SPDX-License-Identifier: MIT
# A stand-in file manager on the session bus: answers
# org.freedesktop.FileManager1 and writes each call as one JSON line to the
# file named on the command line. Run with Debian's python3 (python3-dbus).
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOG = sys.argv[1]
IFACE = "org.freedesktop.FileManager1"


def record(method, items, startup_id):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps({"method": method, "items": [str(i) for i in items], "startup_id": str(startup_id)}) + "\n")


class FileManager(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record("ShowItems", uris, startup_id)

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        record("ShowFolders", uris, startup_id)

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        record("ShowItemProperties", uris, startup_id)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus)
FileManager(bus, "/org/freedesktop/FileManager1")
print("ready", flush=True)
GLib.MainLoop().run()
