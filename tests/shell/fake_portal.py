# SPDX-License-Identifier: MIT
# A stand-in desktop portal on the session bus that has no file chooser: it
# owns org.freedesktop.portal.Desktop and answers only for its settings, as a
# portal whose file chooser backend is missing or broken does. Run with
# Debian's python3 (python3-dbus); prints "ready" once it owns its name.
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
Settings(bus, "/org/freedesktop/portal/desktop")
print("ready", flush=True)
GLib.MainLoop().run()
