"""Finds an element of the program's windows in the accessibility tree, as a screen reader sees it.

Usage: accessible.py PROGRAM-NAME SECONDS WINDOW-ROLE ROLE NAME
Waits until a showing window of that role (e.g. "frame", "dialog") of the application has a showing element of
ROLE ("push button", "list item", "heading", "table cell") whose name contains NAME; prints its middle on
the screen as JSON [x, y]. With NAME "-" it waits until no window of WINDOW-ROLE shows and prints []. Exits 1
when the time is up.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import a11y_tree  # noqa: E402

program, limit, window_role, role, name = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]



def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def windows():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != program:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_role_name() == window_role and showing(window):
                yield window


def find():
    for window in windows():
        for node in a11y_tree.walk(window):
            if node.get_role_name() == role and name in (node.get_name() or "") and showing(node):
                box = node.get_extents(Atspi.CoordType.SCREEN)
                if box.width > 0 and box.height > 0:
                    return [box.x + box.width // 2, box.y + box.height // 2]
    return None


deadline = time.monotonic() + limit
while time.monotonic() < deadline:
    try:
        found = ([] if not any(True for _ in windows()) else None) if name == "-" else find()
    except Exception:
        found = None
    if found is not None:
        print(json.dumps(found))
        sys.exit(0)
    time.sleep(0.1)
print(f"no {role} {name!r} in a {window_role} of {program} within {limit:.0f} s", file=sys.stderr)
sys.exit(1)
