"""Reads the program's native dialog from the accessibility tree, as a screen reader sees it.

Usage: atspi.py PROGRAM-NAME SECONDS. Prints one JSON object for the first showing alert or dialog of the
application of that name: its role, name and description, the texts of its labels, and its buttons with their
focused and default states. Exits 1 when none shows within the time.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import a11y_tree  # noqa: E402

name, limit = sys.argv[1], float(sys.argv[2])
WINDOWS = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


def walk(node):
    return a11y_tree.walk(node, limit=30)


def describe(window):
    labels, buttons = [], []
    for node in walk(window):
        role = node.get_role()
        if role == Atspi.Role.LABEL and node.get_name():
            labels.append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            states = node.get_state_set()
            buttons.append({
                "name": node.get_name(),
                "focused": states.contains(Atspi.StateType.FOCUSED),
                "default": states.contains(Atspi.StateType.IS_DEFAULT),
            })
    return {
        "role": window.get_role_name(),
        "name": window.get_name(),
        "description": window.get_description(),
        "labels": labels,
        "buttons": buttons,
    }


deadline = time.monotonic() + limit
while time.monotonic() < deadline:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_name() != name:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None and window.get_role() in WINDOWS and \
                        window.get_state_set().contains(Atspi.StateType.SHOWING):
                    print(json.dumps(describe(window)))
                    sys.exit(0)
        except Exception:
            continue
    time.sleep(0.2)
print(f"no dialog of {name} in the accessibility tree within {limit:.0f} s", file=sys.stderr)
sys.exit(1)
