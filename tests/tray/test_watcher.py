#!/usr/bin/python3
# A small StatusNotifierWatcher and tray host for the tests: it takes the
# watcher's name on the session bus, keeps the items that register, and lets
# the test read an item back, click it and choose from its menu as a panel
# would (interface org.virodada.TestHost at /TestHost). Prints "ready" once
# the name is taken.
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service as registered, bus name, object path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append((str(service), str(name), str(path)))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def find(self, service):
        for registered, name, path in self.items:
            if registered == service:
                return self.bus.get_object(name, path, introspect=False)
        raise dbus.exceptions.DBusException("no such item: " + service)


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte,)):
        return int(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16)):
        return int(value)
    return str(value)


class Host(dbus.service.Object):
    def __init__(self, bus, watcher):
        super().__init__(bus, "/TestHost")
        self.watcher = watcher

    @dbus.service.method("org.virodada.TestHost", in_signature="", out_signature="as")
    def Items(self):
        return [registered for registered, _, _ in self.watcher.items]

    def menu_of(self, item):
        props = dbus.Interface(item, PROPS)
        path = props.Get(ITEM, "Menu")
        return self.watcher.bus.get_object(item.bus_name, path, introspect=False)

    @dbus.service.method("org.virodada.TestHost", in_signature="s", out_signature="s")
    def Describe(self, service):
        item = self.watcher.find(service)
        props = dbus.Interface(item, PROPS).GetAll(ITEM)
        out = {k: plain(v) for k, v in props.items() if k != "IconPixmap"}
        out["IconPixmap"] = [[int(w), int(h), bytes(bytearray(data)).hex()] for w, h, data in props["IconPixmap"]]
        tip = props["ToolTip"]
        out["ToolTip"] = {"icon": str(tip[0]), "title": str(tip[2]), "text": str(tip[3])}
        menu = dbus.Interface(self.menu_of(item), MENU)
        revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        out["menu"] = [
            {"id": int(child[0]), "label": str(child[1].get("label", "")), "enabled": bool(child[1].get("enabled", True))}
            for child in layout[2]
        ]
        return json.dumps(out)

    @dbus.service.method("org.virodada.TestHost", in_signature="sii", out_signature="")
    def Activate(self, service, x, y):
        dbus.Interface(self.watcher.find(service), ITEM).Activate(x, y)

    @dbus.service.method("org.virodada.TestHost", in_signature="ss", out_signature="")
    def Choose(self, service, label):
        menu = dbus.Interface(self.menu_of(self.watcher.find(service)), MENU)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        for child in layout[2]:
            if str(child[1].get("label", "")) == label:
                menu.Event(child[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return
        raise dbus.exceptions.DBusException("no menu entry " + label)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    host = Host(bus, watcher)
    # The name lasts as long as this object does.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, host


if __name__ == "__main__":
    sys.exit(main())
