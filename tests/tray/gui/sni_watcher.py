#!/usr/bin/python3
# A StatusNotifierWatcher for tests: owns the watcher's name on the session bus, answers
# RegisterStatusNotifierItem and appends "registered <sender> <service>" to the record file, then
# "signal <name> <arguments>" for each signal of a registered item ("signal <name>" for its menu's),
# as a panel listens for them;
# writes "ready" there once it owns the name.
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

RECORD = sys.argv[1]
XML = """
<node>
 <interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
 </interface>
</node>
"""
items = []


def record(line):
    with open(RECORD, "a") as f:
        f.write(line + "\n")


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service)
        record("registered %s %s" % (sender, service))
        connection.signal_subscribe(sender, "org.kde.StatusNotifierItem", None, "/StatusNotifierItem", None,
                                    Gio.DBusSignalFlags.NONE, on_signal)
        connection.signal_subscribe(sender, "com.canonical.dbusmenu", None, None, None, Gio.DBusSignalFlags.NONE,
                                    on_menu_signal)
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    invocation.return_value(None)


def on_signal(connection, sender, path, interface, name, params):
    record(("signal %s %s" % (name, " ".join(str(v) for v in params.unpack()))).rstrip())


def on_menu_signal(connection, sender, path, interface, name, params):
    record("signal %s" % name)


def on_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda c, n: record("ready"), lambda c, n: sys.exit(3))
GLib.MainLoop().run()
