#!/usr/bin/python3
"""Watches the program's window as the X server shows it: its first frame, taken the moment the server maps it,
then a look every 50 ms, until stopped (SIGTERM) or 30 s.

Usage: frames.py PICTURE OUT. Writes "ready" as the first line of OUT once it listens for the window's mapping
(start the program after that), then one JSON line per look: {"t": epoch ms, "shown": bool, "first": true for the
look at the mapping, "bands": the number of text bands in the list column, "same": the share of the window's lines
identical to the kept picture PICTURE (its pixel lines, in the list column), or null without one, "black": nothing
drawn into it yet}. Looks taken every 50 ms miss a frame shorter than that: the first frame is what the server
shows at the mapping, before the program can draw into the window, so it is taken then.
"""
import json
import select
import signal
import subprocess
import sys
import time

import gi
from Xlib import X, display as xdisplay

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

picture_path, out_path = sys.argv[1], sys.argv[2]
running = True
signal.signal(signal.SIGTERM, lambda *_: globals().__setitem__("running", False))


def picture_lines():
    try:
        data = open(picture_path, "rb").read()
    except OSError:
        return None
    magic_end = data.index(b"\n") + 1
    key_end = data.index(b"\n", magic_end) + 1
    dims_end = data.index(b"\n", key_end) + 1
    width, height, stride = (int(v) for v in data[key_end:dims_end].split())
    lines = []
    for y in range(height):
        bgra = data[dims_end + y * stride: dims_end + y * stride + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = bgra[2::4], bgra[1::4], bgra[0::4]
        lines.append(bytes(rgb))
    return lines


def shown_window():
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quenlor-mail"],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        return None
    geo = dict(l.split("=", 1) for l in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True).stdout.split())
    return int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"])


def bands(lines, x0, x1):
    """Horizontal bands of lines that are not one flat colour between x0 and x1."""
    count, inside = 0, False
    for line in lines:
        part = line[x0 * 3:x1 * 3]
        flat = part == part[:3] * (x1 - x0)
        if not flat and not inside:
            count += 1
        inside = not flat
    return count


def look_at(lines, w, h, t):
    """The look of the list column's pixel lines (RGB) of a window w x h."""
    x0, x1 = int(w * 0.22), int(w * 0.45)
    cw = x1 - x0
    look = {"t": t, "shown": True, "bands": 0, "same": None, "black": False}
    black = bytes(cw * 3)
    look["black"] = all(line == black for line in lines)
    look["bands"] = bands(lines[h // 8:], 0, cw)
    if picture and len(picture) == h and len(picture[0]) == w * 3:
        look["same"] = sum(a == b[x0 * 3:x1 * 3] for a, b in zip(lines, picture)) / h
    return look


def first_look(conn, window):
    """The window's list column as the server shows it now, read straight from the server."""
    geo = window.get_geometry()
    w, h = geo.width, geo.height
    x0, x1 = int(w * 0.22), int(w * 0.45)
    image = window.get_image(x0, 0, x1 - x0, h, X.ZPixmap, 0xFFFFFFFF)
    data, cw = image.data, x1 - x0
    stride = len(data) // h
    lines = []
    for row in range(h):
        bgrx = data[row * stride: row * stride + cw * 4]
        rgb = bytearray(cw * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = bgrx[2::4], bgrx[1::4], bgrx[0::4]
        lines.append(bytes(rgb))
    look = look_at(lines, w, h, int(time.time() * 1000))
    look["first"] = True
    return look


def is_program(window):
    try:
        cls = window.get_wm_class()
        return bool(cls) and "quenlor-mail" in cls and window.get_geometry().width > 200
    except Exception:  # a window gone meanwhile
        return False


picture = picture_lines()
conn = xdisplay.Display()
conn.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
conn.sync()
Gdk.init([])
root = Gdk.get_default_root_window()
with open(out_path, "w") as out:
    out.write("ready\n")
    out.flush()
    end = time.time() + 30
    mapped = False
    while running and time.time() < end:
        started = time.time()
        # The mapping is waited for between looks: the first frame is taken the moment it is reported.
        while not mapped and time.time() < started + 0.05:
            if conn.pending_events() == 0:
                select.select([conn.fileno()], [], [], max(0.0, started + 0.05 - time.time()))
                if conn.pending_events() == 0:
                    continue
            event = conn.next_event()
            if event.type == X.MapNotify and is_program(event.window):
                out.write(json.dumps(first_look(conn, event.window)) + "\n")
                out.flush()
                mapped = True
        look = {"t": int(started * 1000), "shown": False, "bands": 0, "same": None, "black": False}
        # Until its mapping the window shows nothing; looked for before, it could be seen before its first frame.
        geometry = shown_window() if mapped else None
        if geometry:
            x, y, w, h = geometry
            # Only the list column is looked at: between the sidebar and the reader.
            x0, x1 = int(w * 0.22), int(w * 0.45)
            shot = Gdk.pixbuf_get_from_window(root, x + x0, y, x1 - x0, h)
            if shot is not None:
                pixels, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
                cw = x1 - x0
                lines = []
                for row in range(h):
                    line = pixels[row * stride: row * stride + cw * n]
                    if n == 4:
                        rgb = bytearray(cw * 3)
                        rgb[0::3], rgb[1::3], rgb[2::3] = line[0::4], line[1::4], line[2::4]
                        line = bytes(rgb)
                    lines.append(line)
                look = look_at(lines, w, h, int(started * 1000))
        out.write(json.dumps(look) + "\n")
        out.flush()
        if mapped:
            time.sleep(max(0.0, 0.05 - (time.time() - started)))
