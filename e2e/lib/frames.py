#!/usr/bin/python3
"""Watches the program's window as the X server shows it, every 50 ms, until stopped (SIGTERM) or 30 s.

Usage: frames.py PICTURE OUT. Writes one JSON line per look to OUT: {"t": epoch ms, "shown": bool, "bands": the
number of text bands in the list column, "same": the share of the window's lines identical to the kept picture
PICTURE (its pixel lines, in the list column), or null without one, "black": nothing drawn into it yet}.
"""
import json
import signal
import subprocess
import sys
import time

import gi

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


picture = picture_lines()
Gdk.init([])
root = Gdk.get_default_root_window()
geometry = None
with open(out_path, "w") as out:
    end = time.time() + 30
    while running and time.time() < end:
        started = time.time()
        look = {"t": int(started * 1000), "shown": False, "bands": 0, "same": None, "black": False}
        geometry = shown_window() or None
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
                look["shown"] = True
                black = bytes(cw * 3)
                look["black"] = all(line == black for line in lines)
                look["bands"] = bands(lines[h // 8:], 0, cw)
                if picture and len(picture) == h and len(picture[0]) == w * 3:
                    look["same"] = sum(a == b[x0 * 3:x1 * 3] for a, b in zip(lines, picture)) / h
        out.write(json.dumps(look) + "\n")
        out.flush()
        time.sleep(max(0.0, 0.05 - (time.time() - started)))
