#!/usr/bin/python3
"""Reads and drives the mock notification daemon on the bus in DBUS_SESSION_BUS_ADDRESS.

  notifications.py calls              -> JSON list of the Notify calls' argument lists, oldest first
  notifications.py action ID KEY      -> emits ActionInvoked(ID, KEY)
  notifications.py closed ID REASON   -> emits NotificationClosed(ID, REASON)
"""
import json
import sys

import dbus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return int(value)


def main():
    mock = dbus.Interface(dbus.SessionBus().get_object(NAME, PATH), "org.freedesktop.DBus.Mock")
    command = sys.argv[1]
    if command == "calls":
        print(json.dumps([plain(args) for _, args in mock.GetMethodCalls("Notify")]))
    elif command == "action":
        mock.EmitSignal(NAME, "ActionInvoked", "us", [dbus.UInt32(int(sys.argv[2])), sys.argv[3]])
    elif command == "closed":
        mock.EmitSignal(NAME, "NotificationClosed", "uu", [dbus.UInt32(int(sys.argv[2])), dbus.UInt32(int(sys.argv[3]))])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
