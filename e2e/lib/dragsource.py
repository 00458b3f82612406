'''A second program to drag files from: a 120 x 60 window at the top left corner of the screen whose button
offers the given addresses as text/uri-list. Prints "ready" once the window is on the screen, and "begin" and
"end" around each drag.

  dragsource.py URI...
'''

import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URIS = sys.argv[1:]


def on_drag_data_get(_widget, _context, data, _info, _time):
    data.set_uris(URIS)


def on_map(_widget, _event):
    GLib.timeout_add(200, lambda: (print('ready', flush=True), False)[1])


window = Gtk.Window(title='drag source')
window.set_decorated(False)
window.set_default_size(120, 60)
window.move(0, 0)
button = Gtk.Button(label='files')
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)],
                       Gdk.DragAction.COPY)
button.connect('drag-data-get', on_drag_data_get)
button.connect('drag-begin', lambda *_: print('begin', flush=True))
button.connect('drag-end', lambda *_: print('end', flush=True))
window.add(button)
window.connect('map-event', on_map)
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
