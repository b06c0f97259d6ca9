#!/usr/bin/python3
# A stand-in for a keyring that owns org.freedesktop.secrets on the session bus and answers each
# call of the Secret Service with the D-Bus types it is told to, right or wrong. Run by the tests
# as a separate program on their private bus.
#
#   fake_secret_service.py '{"GetSecrets": ["a{os}", [{"/org/freedesktop/secrets/collection/login/1": "x"}]]}'
#
# The argument is a JSON object: method name -> [signature, [arguments]]. A method not named
# answers as a sound keyring holding one unlocked item. Object paths are written as texts; a
# "bytes:" text is sent as the bytes after the colon. Prints "READY" once it owns the name, and
# "CALL <method>" for every call it answers.
import json
import sys
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

ITEM = "/org/freedesktop/secrets/collection/login/1"
COLLECTION = "/org/freedesktop/secrets/collection/login"
SESSION = "/org/freedesktop/secrets/session/1"
# Base64 text of 32 bytes: the key a sound keyring hands back.
KEY_TEXT = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="

SOUND = {
    "SearchItems": ["aoao", [[ITEM], []]],
    "OpenSession": ["vo", [dbus.String("", variant_level=1), SESSION]],
    "GetSecrets": ["a{o(oayays)}", [{ITEM: (SESSION, "bytes:", "bytes:" + KEY_TEXT, "text/plain")}]],
    "Close": ["", []],
    "ReadAlias": ["o", [COLLECTION]],
    "Get": ["v", [dbus.Boolean(False, variant_level=1)]],
    "CreateItem": ["oo", [ITEM, "/"]],
    "Unlock": ["aoo", [[ITEM], "/"]],
}


def decoded(value):
    if isinstance(value, str) and value.startswith("bytes:"):
        return dbus.ByteArray(value[len("bytes:"):].encode())
    if isinstance(value, list):
        return [decoded(v) for v in value]
    if isinstance(value, tuple):
        return tuple(decoded(v) for v in value)
    if isinstance(value, dict):
        return {k: decoded(v) for k, v in value.items()}
    return value


def main():
    answers = dict(SOUND)
    if len(sys.argv) > 1:
        answers.update(json.loads(sys.argv[1]))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def on_message(connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        member = message.get_member()
        if message.get_destination() != "org.freedesktop.secrets" or member not in answers:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        signature, arguments = answers[member]
        reply = dbus.lowlevel.MethodReturnMessage(message)
        if signature:
            reply.append(*decoded(arguments), signature=signature)
        # Told before the answer goes: whoever sees the answer can then find the line.
        print("CALL " + member, flush=True)
        connection.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(on_message)
    # Calls reach the filter only once the name is ours: the keyring of the case before may still
    # be leaving the bus.
    waited = 0
    while bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) not in (
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        time.sleep(0.01)
        waited += 1
        if waited % 500 == 0:
            owner = bus.get_name_owner("org.freedesktop.secrets")
            print("still waiting for the name, owned by " + owner, file=sys.stderr, flush=True)
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
