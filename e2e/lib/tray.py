'''Reads and clicks the program's tray item as a tray host would, on the bus in DBUS_SESSION_BUS_ADDRESS.

  tray.py item          the registered item's properties as JSON (empty object when none is registered)
  tray.py menu          the menu's entries as a JSON list of {id, label, type}
  tray.py click LABEL   sends "clicked" to the entry with that label
  tray.py call METHOD   calls the item's Activate, SecondaryActivate or ContextMenu at (0, 0), or Scroll
  tray.py badges        prints "ready", then one JSON line per launcher badge update, until ended
'''

import json
import sys

import dbus

ITEM_IFACE = 'org.kde.StatusNotifierItem'
MENU_IFACE = 'com.canonical.dbusmenu'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'


def find_item(bus):
    watcher = bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
    registered = watcher.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems',
                             dbus_interface=PROPS_IFACE)
    for entry in registered:
        entry = str(entry)
        service, _, path = entry.partition('/')
        path = '/' + path if path else '/StatusNotifierItem'
        services = [service] if service else [n for n in bus.list_names()
                                                if n.startswith(':') and n != bus.get_unique_name()]
        for name in services:
            try:
                props = bus.get_object(name, path).GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE)
            except dbus.DBusException:
                continue
            return name, path, props
    return None


def plain(value):
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, dbus.Int32, dbus.UInt32, dbus.Int64)):
        return int(value)
    if isinstance(value, (list, dbus.Array, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def menu_entries(bus, name, menu_path):
    menu = bus.get_object(name, menu_path)
    _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU_IFACE)
    entries = []
    for child in layout[2]:
        ident, props, _children = child
        entries.append({'id': int(ident), 'label': str(props.get('label', '')), 'type': str(props.get('type', 'standard')),
                        'visible': bool(props.get('visible', True)), 'enabled': bool(props.get('enabled', True))})
    return entries


def watch_badges():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    bus = dbus.SessionBus(mainloop=DBusGMainLoop())

    def update(app_uri, props):
        print(json.dumps({'app': str(app_uri), **{str(k): plain(v) for k, v in props.items()}}), flush=True)

    bus.add_signal_receiver(update, signal_name='Update', dbus_interface='com.canonical.Unity.LauncherEntry')
    bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId', '', [])
    print('ready', flush=True)
    GLib.MainLoop().run()


def main():
    if sys.argv[1] == 'badges':
        watch_badges()
        return
    bus = dbus.SessionBus()
    found = find_item(bus)
    command = sys.argv[1]
    if command == 'item':
        if not found:
            print('{}')
            return
        name, path, props = found
        print(json.dumps({'service': name, 'path': path, **{str(k): plain(v) for k, v in props.items()}}))
        return
    if not found:
        sys.exit('no tray item is registered')
    name, path, props = found
    if command == 'call':
        item = bus.get_object(name, path)
        method = sys.argv[2]
        args = [dbus.Int32(1), 'vertical'] if method == 'Scroll' else [dbus.Int32(0), dbus.Int32(0)]
        item.get_dbus_method(method, ITEM_IFACE)(*args)
        return
    entries = menu_entries(bus, name, str(props['Menu']))
    if command == 'menu':
        print(json.dumps(entries))
    elif command == 'click':
        target = next((e for e in entries if e['label'] == sys.argv[2]), None)
        if not target:
            sys.exit(f'no menu entry {sys.argv[2]!r} in {entries}')
        bus.get_object(name, str(props['Menu'])).Event(
            dbus.Int32(target['id']), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU_IFACE)
    else:
        sys.exit(f'unknown command {command}')


main()
