#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A stand-in for the desktop's tray host on the session bus, and a reader of
what a registered tray item shows (Debian's python3 with python3-dbus).

  fake_watcher.py serve FILE [--no-host] [--refuse] [--at]
                                  own org.kde.StatusNotifierWatcher; each item
                                  that registers is appended to FILE as one
                                  JSON line {"sender", "path"}; runs until
                                  SIGTERM. A tray host counts as registered
                                  unless --no-host; SIGUSR2 registers one
                                  (the StatusNotifierHostRegistered signal),
                                  SIGUSR1 takes it away (only the property's
                                  PropertiesChanged notice, as a watcher that
                                  has no signal for it announces it). With
                                  --refuse every item's registration fails
                                  (and is still written to FILE), as with a
                                  host that cannot take the item. With --at
                                  items are listed as "<sender>@<path>", as
                                  GNOME Shell's tray extension lists them,
                                  else as "<sender><path>"
  fake_watcher.py read SENDER PATH
                                  print the item's properties and its menu
                                  (dbusmenu layout) as JSON
  fake_watcher.py click SENDER PATH LABEL
                                  send "clicked" to the menu item with LABEL
  fake_watcher.py middle SENDER PATH
                                  the middle click (SecondaryActivate)
"""
import json
import signal
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def serve(out_path, host=True, refuse=False, joiner=""):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    items = []
    state = {"host": host}

    class Watcher(dbus.service.Object):
        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            with open(out_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"sender": str(sender), "path": str(path)}) + "\n")
            if refuse:
                raise dbus.exceptions.DBusException("the host cannot show this item",
                                                    name="org.freedesktop.DBus.Error.Failed")
            items.append(f"{sender}{joiner}{path}")
            self.StatusNotifierItemRegistered(f"{sender}{joiner}{path}")

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.signal(PROPS, signature="sa{sv}as")
        def PropertiesChanged(self, interface, changed, invalidated):
            pass

        def set_host(self, registered):
            state["host"] = registered
            if registered:
                self.StatusNotifierHostRegistered()
            else:
                self.PropertiesChanged(WATCHER, {"IsStatusNotifierHostRegistered": dbus.Boolean(False)},
                                       dbus.Array([], signature="s"))
            return GLib.SOURCE_CONTINUE

        def _props(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(state["host"]),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self._props()[name]

        @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self._props()

    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus, "/StatusNotifierWatcher")
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, watcher.set_host, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, watcher.set_host, False)
    print("ready", flush=True)
    loop.run()
    del watcher, name


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


def layout_items(node):
    item_id, props, children = node
    out = []
    for child in children:
        cid, cprops, _ = child
        out.append({"id": int(cid), **{str(k): plain(v) for k, v in cprops.items()}})
    return out


def read(sender, path):
    bus = dbus.SessionBus()
    item = bus.get_object(sender, path)
    props = plain(item.GetAll(ITEM, dbus_interface=PROPS))
    props.pop("IconPixmap", None)
    props.pop("AttentionIconPixmap", None)
    menu = bus.get_object(sender, props["Menu"])
    _, root = menu.GetLayout(0, -1, [], dbus_interface=MENU)
    props["menu"] = layout_items(root)
    return props


def click(sender, path, label):
    bus = dbus.SessionBus()
    props = read(sender, path)
    menu = bus.get_object(sender, props["Menu"])
    for entry in props["menu"]:
        if entry.get("label") == label:
            menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            return {"clicked": entry["id"]}
    raise SystemExit(f"no menu item {label!r}")


def middle(sender, path):
    dbus.SessionBus().get_object(sender, path).SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    return {"middle": True}


def main(argv):
    if argv[1] == "serve":
        serve(argv[2], host="--no-host" not in argv[3:], refuse="--refuse" in argv[3:],
              joiner="@" if "--at" in argv[3:] else "")
        return 0
    handlers = {"read": read, "click": click, "middle": middle}
    print(json.dumps(handlers[argv[1]](*argv[2:]), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
