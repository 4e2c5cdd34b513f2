#!/usr/bin/python3
"""A desktop's screen-cast portal backend for tests.

It answers the real xdg-desktop-portal frontend as a desktop's own backend
does (org.freedesktop.impl.portal.ScreenCast with its Session and Request
objects), but instead of showing a dialog it follows the test's script:
grant the monitors it was given, refuse, cancel, or hold the dialog open
until the request is withdrawn. Every call is written to a log (one JSON
object a line) so the test can see what the frontend passed on, and a
control object lets the test end the shared sessions, as a desktop's own
"stop sharing" button does.

Usage: portal_backend.py CONFIG.json
CONFIG: {"bus_name", "log", "answer": "grant"|"refuse"|"cancel"|"hold",
         "streams": [{"node_id", "position": [x, y], "size": [w, h]}],
         "cursor_modes": bitmask}
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal.ScreenCast"
SESSION = "org.freedesktop.impl.portal.Session"
REQUEST = "org.freedesktop.impl.portal.Request"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.virodada.TestPortal"

GRANTED, CANCELLED, OTHER = 0, 1, 2


def plain(value):
    """D-Bus values as JSON ones."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Request(dbus.service.Object):
    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.on_close = on_close

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()
        self.on_close()


class Session(dbus.service.Object):
    def __init__(self, bus, path, log):
        super().__init__(bus, path)
        self.path = path
        self.log = log
        self.open = True

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.log.write(call="SessionClose", session=self.path)
        self.end(signal=False)

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(1)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(1)}

    def end(self, signal=True):
        if not self.open:
            return
        self.open = False
        if signal:
            self.Closed()
        self.remove_from_connection()


class ScreenCast(dbus.service.Object):
    def __init__(self, bus, config_path, log):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.config_path = config_path
        self.config = read_config(config_path)
        self.log = log
        self.sessions = {}

    def properties(self):
        return {
            "AvailableSourceTypes": dbus.UInt32(1 | 2),
            "AvailableCursorModes": dbus.UInt32(self.config.get("cursor_modes", 1 | 2 | 4)),
            "version": dbus.UInt32(4),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == IMPL else {}

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.log.write(call="CreateSession", session=str(session_handle), options=plain(options))
        self.sessions[str(session_handle)] = Session(self.bus, session_handle, self.log)
        return GRANTED, {"session_id": dbus.String("vdtest")}

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        self.log.write(call="SelectSources", session=str(session_handle), options=plain(options))
        return GRANTED, {}

    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        # The test may have changed its answer since the last dialog.
        self.config = read_config(self.config_path)
        answer = self.config.get("answer", "grant")
        self.log.write(call="Start", session=str(session_handle), answer=answer, options=plain(options))
        if answer == "refuse":
            reply(OTHER, {})
        elif answer == "cancel":
            reply(CANCELLED, {})
        elif answer == "hold":
            # The dialog stays up until the frontend withdraws the request.
            def withdrawn():
                self.log.write(call="RequestClose", session=str(session_handle))
                reply(CANCELLED, {})

            Request(self.bus, handle, withdrawn)
        else:
            streams = dbus.Array([], signature="(ua{sv})")
            for s in self.config["streams"]:
                props = {"source_type": dbus.UInt32(1)}
                if "position" in s:
                    props["position"] = dbus.Struct([dbus.Int32(v) for v in s["position"]], signature="ii")
                if "size" in s:
                    props["size"] = dbus.Struct([dbus.Int32(v) for v in s["size"]], signature="ii")
                streams.append(dbus.Struct((dbus.UInt32(s["node_id"]), dbus.Dictionary(props, signature="sv"))))
            results = {
                "streams": streams,
                "persist_mode": dbus.UInt32(2),
                "restore_data": dbus.Struct(
                    ("vdtest", dbus.UInt32(1), dbus.String("monitors", variant_level=1)), signature="suv"),
            }
            reply(GRANTED, results)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def EndSessions(self):
        ended = 0
        for s in list(self.sessions.values()):
            if s.open:
                s.end()
                ended += 1
        self.log.write(call="EndSessions", ended=ended)
        return ended


def read_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    config = read_config(sys.argv[1])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = Log(config["log"])
    portal = ScreenCast(bus, sys.argv[1], log)
    # The name last: whoever waits for it finds the objects served.
    name = dbus.service.BusName(config["bus_name"], bus, do_not_queue=True)
    log.write(call="Ready", name=config["bus_name"])
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda *_: loop.quit())
    loop.run()
    del name, portal


if __name__ == "__main__":
    main()
