#!/usr/bin/python3
# Reads a StatusNotifierItem and its dbusmenu the way a panel does, on the session bus of
# DBUS_SESSION_BUS_ADDRESS:
#   props SERVICE PNG_FOLDER   one "Name value" line per property; "IconPicture" names the state
#                              picture file the 16 x 16 pixmap shows (or "unknown")
#   menu SERVICE               the menu's layout, one line per entry as the tray report writes them
#   click SERVICE LABEL        sends "clicked" for the entry with that label; prints its id
#   activate SERVICE           calls Activate(0, 0)
import os
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ITEM = ("/StatusNotifierItem", "org.kde.StatusNotifierItem")
bus = Gio.DBusConnection.new_for_address_sync(
    os.environ["DBUS_SESSION_BUS_ADDRESS"],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def call(service, path, interface, method, args, reply=None):
    return bus.call_sync(service, path, interface, method, args,
                         GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None).unpack()


def prop(service, path, interface, name):
    return call(service, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, name)),
                "(v)")[0]


def rgba_of(png):
    out = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, check=True).stdout.split()
    return int(size[0]), int(size[1]), out


def frames(folder):
    # (name, width, rgba) of every state picture and of each frame of the connecting strip.
    for name in sorted(os.listdir(folder)):
        if not name.startswith("state_") or not name.endswith("_16.png"):
            continue
        w, h, raw = rgba_of(os.path.join(folder, name))
        if w == h:
            yield name, raw
        else:
            for k in range(w // h):
                frame = b"".join(raw[(y * w + k * h) * 4:(y * w + k * h + h) * 4] for y in range(h))
                yield "%s#%d" % (name, k), frame


def same(argb, rgba):
    if len(argb) != len(rgba):
        return False
    for i in range(0, len(argb), 4):
        a, r, g, b = argb[i:i + 4]
        r2, g2, b2, a2 = rgba[i:i + 4]
        if abs(a - a2) > 8:
            return False
        if a2 > 32 and max(abs(r - r2), abs(g - g2), abs(b - b2)) > 8:
            return False
    return True


def props(service, folder):
    for name in ("Category", "Id", "Title", "Status", "ItemIsMenu", "Menu"):
        print(name, prop(service, *ITEM, name))
    tip = prop(service, *ITEM, "ToolTip")
    print("ToolTip", tip[2])
    pixmaps = prop(service, *ITEM, "IconPixmap")
    print("IconSizes", " ".join("%dx%d" % (w, h) for w, h, _ in pixmaps))
    picture = "unknown"
    for w, h, data in pixmaps:
        if w == 16 and h == 16:
            for name, raw in frames(folder):
                if same(bytes(data), raw):
                    picture = name
                    break
    print("IconPicture", picture)


def walk(node, depth, out):
    ident, properties, children = node
    if properties.get("type") == "separator":
        line = "----"
    else:
        line = properties.get("label", "")
        if not properties.get("enabled", True):
            line += " [disabled]"
        if properties.get("toggle-type") == "checkmark":
            line += " [checked]" if properties.get("toggle-state") == 1 else " [unchecked]"
        if properties.get("children-display") == "submenu":
            line += " [submenu]"
    out.append((ident, "  " * depth + line))
    for child in children:
        walk(child, depth + 1, out)


def layout(service):
    menu = prop(service, *ITEM, "Menu")
    call(service, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    revision, root = call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    out = []
    for child in root[2]:
        walk(child, 0, out)
    return menu, out


command, service = sys.argv[1], sys.argv[2]
if command == "props":
    props(service, sys.argv[3])
elif command == "menu":
    print("Version", prop(service, prop(service, *ITEM, "Menu"), "com.canonical.dbusmenu", "Version"))
    for _, line in layout(service)[1]:
        print(line)
elif command == "click":
    menu, entries = layout(service)
    wanted = sys.argv[3]
    hits = [i for i, line in entries if line.strip().split(" [")[0] == wanted]
    if hits:
        call(service, menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (hits[0], "clicked", GLib.Variant("i", 0), 0)))
        print("clicked", hits[0])
    else:
        print("none")
elif command == "activate":
    call(service, *ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
    print("activated")
