#!/usr/bin/python3
# Reads what a running program's window shows through the accessibility bus (AT-SPI), as a screen
# reader does: one JSON object per line for every control on screen, with its role, its name (the
# text a person reads on it), its description (what a reader says after the name), its box on the
# screen and its states. The end-to-end tests assert on
# these lines and click at the boxes.
#
# Usage: read_screen.py APPLICATION-NAME
# Exit status 0 with the lines (none when the application is not on the bus yet), 2 when the bus
# cannot be read, 3 when the application did not answer in time (it is busy: read again).

import json
import sys
import time

try:
    import pyatspi
except ImportError:
    print("read_screen: python3-pyatspi is missing", file=sys.stderr)
    sys.exit(2)

STATES = {
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_ENABLED: "enabled",
    pyatspi.STATE_FOCUSED: "focused",
    pyatspi.STATE_SELECTED: "selected",
}


# A reading gives up once it has taken this long: a call to an application that does not answer
# waits out the bus's limit and then reads as empty, and a busy application would let every
# further call of the walk wait so too, so that one reading could take minutes. The caller reads
# again.
READING_LIMIT = 15.0


class Busy(Exception):
    pass


def walk(node, depth, out, started):
    # A program's tree is shallow; the cap only guards against a broken one.
    if node is None or depth > 64:
        return
    if time.monotonic() - started > READING_LIMIT:
        raise Busy()
    try:
        states = node.getState()
        if not states.contains(pyatspi.STATE_SHOWING):
            return
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        out.append({
            "role": node.getRoleName(),
            "name": node.name or "",
            "description": node.description or "",
            "x": box.x, "y": box.y, "w": box.width, "h": box.height,
            "states": [word for state, word in STATES.items() if states.contains(state)],
        })
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        # A control that went away while it was read.
        return
    for child in children:
        walk(child, depth + 1, out, started)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    except Exception as error:
        print("read_screen: the accessibility bus cannot be read: %s" % error, file=sys.stderr)
        return 2
    out = []
    started = time.monotonic()
    for app in apps:
        try:
            if app is None or app.name != sys.argv[1]:
                continue
        except Exception:
            # An application of another name that went away, or does not answer.
            continue
        try:
            for i in range(app.childCount):
                walk(app.getChildAtIndex(i), 0, out, started)
        except Busy:
            print("read_screen: %s did not answer in time" % sys.argv[1], file=sys.stderr)
            return 3
        except Exception:
            continue
    for item in out:
        print(json.dumps(item, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
