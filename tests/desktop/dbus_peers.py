#!/usr/bin/python3
"""Test peers on the session bus, each a process of its own so a test can stop and restart it:

  dbus_peers.py watcher LOG      an org.kde.StatusNotifierWatcher; each registration a JSON line in LOG
  dbus_peers.py filemanager LOG  an org.freedesktop.FileManager1; each ShowItems call a JSON line in LOG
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
