#!/usr/bin/python3
"""Test peers on the session bus, each a process of its own so a test can stop and restart it:

  dbus_peers.py watcher LOG      an org.kde.StatusNotifierWatcher; each registration a JSON line in LOG
  dbus_peers.py filemanager LOG  an org.freedesktop.FileManager1; each ShowItems call a JSON line in LOG
  dbus_peers.py portal LOG       an org.freedesktop.portal.Desktop with GlobalShortcuts; each binding a JSON
                                 line in LOG; its test method org.vornix.Test.Press(id) sends Activated
  dbus_peers.py silent NAME      owns NAME (a watcher or file manager name) and never answers a call
  dbus_peers.py garbage NAME     owns NAME and answers every call with values of the wrong types

Each prints "ready" on stdout once its name is on the bus."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
FILE_MANAGER = "org.freedesktop.FileManager1"


def log_line(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        self.log = log
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        log_line(self.log, {"service": str(service), "sender": str(sender)})

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        self.log = log
        self.name = dbus.service.BusName(FILE_MANAGER, bus)
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        log_line(self.log, {"uris": [str(u) for u in uris], "startup_id": str(startup_id)})


PORTAL = "org.freedesktop.portal.Desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, log):
        self.bus, self.log, self.session, self.requests = bus, log, None, []
        self.name = dbus.service.BusName(PORTAL, bus)
        super().__init__(bus, "/org/freedesktop/portal/desktop")

    def _answer(self, sender, token, results):
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        req = Request(self.bus, path)
        self.requests.append(req)
        GLib.idle_add(lambda: req.Response(dbus.UInt32(0), results) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == SHORTCUTS and prop == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        return self._answer(sender, options["handle_token"], {"session_handle": dbus.ObjectPath(self.session)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        bound = [(str(i), {"trigger_description": str(p.get("preferred_trigger", ""))}) for i, p in shortcuts]
        log_line(self.log, {"session": str(session), "shortcuts": bound})
        return self._answer(sender, options["handle_token"],
                            {"shortcuts": dbus.Array([(i, dbus.Dictionary(p, signature="sv")) for i, p in bound],
                                                     signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method("org.vornix.Test", in_signature="s", out_signature="")
    def Press(self, shortcut):
        self.Activated(dbus.ObjectPath(self.session), shortcut, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))


class Mute(dbus.service.Object):
    """Takes every call and keeps it unanswered (silent) or answers an error (garbage)."""

    def __init__(self, bus, name, garbage):
        self.name = dbus.service.BusName(name, bus)
        self.garbage, self.kept = garbage, []
        super().__init__(bus, "/")

    def _message_cb(self, connection, message):
        if message.get_type() != 1:  # method calls only
            return
        if self.garbage:
            reply = dbus.lowlevel.MethodReturnMessage(message)
            reply.append("\u00ff not an answer", dbus.Int64(-1), {"x": dbus.Byte(7)})
            connection.send_message(reply)
        else:
            self.kept.append(message)

    def _dispatch(self, connection, message):
        self._message_cb(connection, message)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    kind = sys.argv[1]
    if kind == "watcher":
        peer = Watcher(bus, sys.argv[2])
    elif kind == "portal":
        peer = Portal(bus, sys.argv[2])
    elif kind == "filemanager":
        peer = FileManager(bus, sys.argv[2])
    elif kind in ("silent", "garbage"):
        peer = Mute(bus, sys.argv[2], kind == "garbage")
        bus.add_message_filter(lambda conn, msg: (
            peer._dispatch(conn, msg) if msg.get_type() == 1 and msg.get_destination() == sys.argv[2]
            else dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED))
    else:
        raise SystemExit("unknown peer " + kind)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del peer


if __name__ == "__main__":
    main()
