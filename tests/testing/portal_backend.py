#!/usr/bin/python3
"""A desktop's screen-cast portal backend for tests.

It answers the real xdg-desktop-portal frontend as a desktop's own backend
does (org.freedesktop.impl.portal.ScreenCast with its Session and Request
objects), but instead of showing a dialog it follows the test's script:
grant the outputs it was given, refuse, cancel, or hold the dialog open
until the request is withdrawn. Every call is written to a log (one JSON
object a line) so the test can see what the frontend passed on, and a
control object lets the test end the shared sessions, as a desktop's own
"stop sharing" button does.

"desktop" picks whose answers it gives, each as that backend's source at
Debian 12's version has them:
- "vdtest": the streams exactly as configured ("position", "size").
- "gnome" (xdg-desktop-portal-gnome 43 over mutter 43.8): each monitor's
  logical position and size, its "id" and source_type; restore data
  ("GNOME", 1, (xxa(uuv))) that restores without a dialog. The test names
  it org.freedesktop.impl.portal.desktop.gnome and has it own mutter's
  org.gnome.Mutter.ScreenCast and org.gnome.Mutter.DisplayConfig too, as
  GNOME's session has them on its bus.
- "kde" (xdg-desktop-portal-kde 5.27.5): no position; a monitor's size in
  its mode's pixels, the whole workspace's logical size (source_type 1), a
  virtual output's 1920x1080 (source_type 4); "Allow restoring" ticked by
  default, so restore data ("KDE", 1, <QDataStream bytes>) that restores
  without a dialog; a failed stream answers 2.
- "wlroots" (xdg-desktop-portal-wlr 0.7.0): one stream a session, always
  at (0,0), sized in the output's buffer pixels; cursor modes hidden and
  embedded only (metadata cancels the selection); no restore (persist_mode
  0); a Start that cannot capture fails the call, which the frontend
  answers with 2.

With "chooser" set it is a file chooser backend too
(org.freedesktop.impl.portal.FileChooser), answering OpenFile as
xdg-desktop-portal-gtk 1.14 does: 0 with the chosen "uris" (file:// URIs,
percent-encoded), 1 when the dialog is cancelled, 2 when it ends some other
way; "fail" fails the call itself (the frontend then answers 2); "hold"
keeps the dialog open until the frontend withdraws the request.

Usage: portal_backend.py CONFIG.json
CONFIG: {"bus_name", "compositor_names": [names the desktop's compositor owns],
         "log", "desktop", "answer": "grant"|"refuse"|"cancel"|"hold",
         "streams": [{"node_id", "position": [x, y], "size": [w, h],
                      "place": [x, y, w, h], "pixels": [w, h],
                      "kind": "monitor"|"workspace"|"virtual"}],
         "cursor_modes": bitmask,
         "chooser": "choose"|"cancel"|"other"|"fail"|"hold", "chosen": [URI]}
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal.ScreenCast"
CHOOSER = "org.freedesktop.impl.portal.FileChooser"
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
        self.options = {}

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

    def desktop(self):
        return self.config.get("desktop", "vdtest")

    def properties(self):
        desktop = self.desktop()
        types = {"wlroots": 1}.get(desktop, 1 | 2)
        modes = {"wlroots": 1 | 2}.get(desktop, 1 | 2 | 4)
        return {
            "AvailableSourceTypes": dbus.UInt32(types),
            "AvailableCursorModes": dbus.UInt32(self.config.get("cursor_modes", modes)),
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
        session = self.sessions.get(str(session_handle))
        if session is not None:
            session.options = dict(options)
        if self.desktop() == "wlroots" and int(options.get("cursor_mode", 0)) & 4:
            # "unsupported cursor mode requested, cancelling"
            return CANCELLED, {}
        return GRANTED, {}

    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        # The test may have changed its answer since the last dialog.
        self.config = read_config(self.config_path)
        desktop = self.desktop()
        session = self.sessions.get(str(session_handle))
        selected = getattr(session, "options", {}) if session is not None else {}
        restored = self.restores(selected)
        answer = "grant" if restored else self.config.get("answer", "grant")
        self.log.write(call="Start", session=str(session_handle), answer=answer, dialog=not restored,
                       options=plain(options))
        if answer == "fail":
            if desktop == "wlroots":
                # The method fails; the frontend answers the request with 2.
                error(dbus.exceptions.DBusException("wlroots: unable to receive a valid format from wlr_screencopy",
                                                    name="org.freedesktop.DBus.Error.Failed"))
            else:
                reply(OTHER, {})
        elif answer == "refuse":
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
            reply(GRANTED, self.results(selected))

    def restores(self, selected):
        """True when the desktop takes the kept choice without a dialog."""
        data = selected.get("restore_data")
        if data is None or int(selected.get("persist_mode", 0)) == 0:
            return False
        vendor = {"gnome": "GNOME", "kde": "KDE"}.get(self.desktop())
        return vendor is not None and str(data[0]) == vendor and int(data[1]) == 1

    def stream_props(self, s, index):
        desktop = self.desktop()
        kind = s.get("kind", "monitor")
        place = s.get("place")
        pixels = s.get("pixels", place[2:] if place else None)

        def pair(v):
            return dbus.Struct([dbus.Int32(x) for x in v], signature="ii")

        if desktop == "gnome":
            # gnome_screen_cast_session_add_stream_properties: id, source_type,
            # then mutter's logical monitor layout.
            return {"id": dbus.String(str(index)), "source_type": dbus.UInt32(1),
                    "position": pair(place[:2]), "size": pair(place[2:])}
        if desktop == "kde":
            if kind == "virtual":
                return {"size": pair([1920, 1080]), "source_type": dbus.UInt32(4)}
            if kind == "workspace":
                return {"size": pair(place[2:]), "source_type": dbus.UInt32(1)}
            return {"size": pair(pixels), "source_type": dbus.UInt32(1)}
        if desktop == "wlroots":
            return {"position": pair([0, 0]), "size": pair(pixels), "source_type": dbus.UInt32(1)}
        props = {"source_type": dbus.UInt32(1)}
        if "position" in s:
            props["position"] = pair(s["position"])
        if "size" in s:
            props["size"] = pair(s["size"])
        return props

    def results(self, selected):
        desktop = self.desktop()
        chosen = self.config["streams"]
        if desktop == "wlroots":
            chosen = chosen[:1]  # one output a session
        streams = dbus.Array([], signature="(ua{sv})")
        for i, s in enumerate(chosen):
            streams.append(dbus.Struct((dbus.UInt32(s["node_id"]),
                                        dbus.Dictionary(self.stream_props(s, i), signature="sv"))))
        results = {"streams": streams}
        persist = int(selected.get("persist_mode", 0))
        if desktop == "wlroots" or persist == 0:
            # xdg-desktop-portal-wlr 0.7.0 keeps nothing unless told by its environment.
            if desktop == "wlroots":
                results["persist_mode"] = dbus.UInt32(0)
            return results
        if desktop == "gnome":
            data = dbus.Struct((dbus.Int64(0), dbus.Int64(0),
                                dbus.Array([dbus.Struct((dbus.UInt32(i), dbus.UInt32(1),
                                                         dbus.String("monitor-%d" % i)))
                                            for i in range(len(chosen))], signature="(uuv)")),
                               signature="xxa(uuv)", variant_level=1)
            restore = dbus.Struct(("GNOME", dbus.UInt32(1), data), signature="suv")
        elif desktop == "kde":
            restore = dbus.Struct(("KDE", dbus.UInt32(1), dbus.ByteArray(b"outputs", variant_level=1)),
                                  signature="suv")
        else:
            restore = dbus.Struct(("vdtest", dbus.UInt32(1), dbus.String("monitors", variant_level=1)),
                                  signature="suv")
        results["persist_mode"] = dbus.UInt32(persist)
        results["restore_data"] = restore
        return results

    @dbus.service.method(CHOOSER, in_signature="osssa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def OpenFile(self, handle, app_id, parent_window, title, options, reply, error):
        self.config = read_config(self.config_path)
        answer = self.config.get("chooser", "choose")
        self.log.write(call="OpenFile", title=str(title), parent_window=str(parent_window), answer=answer,
                       options=plain(options))
        if answer == "fail":
            error(dbus.exceptions.DBusException("the dialog could not be created",
                                                name="org.freedesktop.DBus.Error.Failed"))
        elif answer == "cancel":
            reply(CANCELLED, {})
        elif answer == "other":
            reply(OTHER, {})
        elif answer == "hold":
            def withdrawn():
                self.log.write(call="RequestClose", request=str(handle))
                reply(OTHER, {})

            Request(self.bus, handle, withdrawn)
        else:
            uris = dbus.Array([dbus.String(u) for u in self.config.get("chosen", [])], signature="s")
            reply(GRANTED, {"uris": uris, "writable": dbus.Boolean(True)})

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
    # The compositor's own services first (GNOME's: mutter's screen cast,
    # which xdg-desktop-portal-gnome waits for before it offers screen
    # casting), as the desktop's session has them before its portal runs.
    compositor = [dbus.service.BusName(n, bus, do_not_queue=True) for n in config.get("compositor_names", [])]
    portal = ScreenCast(bus, sys.argv[1], log)
    # The name last: whoever waits for it finds the objects served.
    name = dbus.service.BusName(config["bus_name"], bus, do_not_queue=True)
    log.write(call="Ready", name=config["bus_name"])
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda *_: loop.quit())
    loop.run()
    del name, portal, compositor


if __name__ == "__main__":
    main()
