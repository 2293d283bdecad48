#!/usr/bin/env python3
"""Reads the program's accessibility tree over AT-SPI, as a screen reader does, and prints JSON.

    atspi_probe.py page TITLE            the frame titled TITLE: its name, document, headings, buttons
    atspi_probe.py press TITLE BUTTON    invokes the button's action, as a screen-reader user would
    atspi_probe.py menu                  the items of the menus the program shows now

Each waits up to 30 seconds for what it looks for, since the page's tree comes a moment after the
page itself. Exit code 0 when found, 1 when not (the JSON says what was there).
"""

import json
import sys
import time

import pyatspi

APP = "net.varnok.desktop"


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == APP:
            yield app


def descendants(node, depth=0):
    # Bounded, so a tree that changes while it is read cannot keep the walk going.
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from descendants(child, depth + 1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return node.name or ""


def frames(title):
    for app in applications():
        for node in descendants(app):
            if node.getRole() == pyatspi.ROLE_FRAME and node.name == title:
                yield node


BUTTON_ROLES = {pyatspi.ROLE_PUSH_BUTTON, getattr(pyatspi, "ROLE_BUTTON", pyatspi.ROLE_PUSH_BUTTON)}


def page(title):
    for frame in frames(title):
        found = {"frame": frame.name, "documents": [], "headings": [], "buttons": [], "lang": None}
        for node in descendants(frame):
            role = node.getRole()
            if role == pyatspi.ROLE_DOCUMENT_WEB:
                found["documents"].append(node.name)
                try:
                    attributes = dict(a.split(":", 1) for a in node.getAttributes() if ":" in a)
                    found["lang"] = node.getLocale() or attributes.get("lang")
                except Exception:
                    pass
            elif role == pyatspi.ROLE_HEADING:
                found["headings"].append(text_of(node))
            elif role in BUTTON_ROLES:
                found["buttons"].append(node.name)
        return found
    return None


def press(title, name):
    for frame in frames(title):
        for node in descendants(frame):
            if node.getRole() in BUTTON_ROLES and node.name == name:
                action = node.queryAction()
                names = [action.getName(i) for i in range(action.nActions)]
                index = names.index("click") if "click" in names else 0
                return {"pressed": name, "action": names[index] if names else None,
                        "done": bool(action.doAction(index))}
    return None


def menu():
    items = []
    for app in applications():
        for node in descendants(app):
            role = node.getRole()
            if role in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM) and \
                    node.getState().contains(pyatspi.STATE_SHOWING):
                items.append(node.name)
    return {"items": items} if items else None


def tree():
    """What the program exposes, for the message of a failed look."""
    lines = []

    def walk(node, depth):
        if node is None or depth > 14 or len(lines) > 200:
            return
        lines.append("  " * depth + node.getRoleName() + " " + repr(node.name))
        for index in range(node.childCount):
            walk(node.getChildAtIndex(index), depth + 1)

    try:
        for app in applications():
            walk(app, 0)
    except Exception as error:
        lines.append("error: " + str(error))
    return lines


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "page" and len(sys.argv) == 3:
        look = lambda: page(sys.argv[2])
        done = lambda found: found is not None and found["headings"] and found["buttons"]
    elif command == "press" and len(sys.argv) == 4:
        look = lambda: press(sys.argv[2], sys.argv[3])
        done = lambda found: found is not None and found["done"]
    elif command == "menu" and len(sys.argv) == 2:
        look = menu
        done = lambda found: found is not None
    else:
        print(__doc__, file=sys.stderr)
        return 2
    found = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            found = look()
        except Exception as error:  # a node that went away while it was read: read again
            found = {"error": str(error)}
        if done(found) if found and "error" not in found else False:
            print(json.dumps(found, ensure_ascii=False))
            return 0
        time.sleep(0.5)
    print("\n".join(tree()), file=sys.stderr)
    print(json.dumps(found, ensure_ascii=False))
    return 1


if __name__ == "__main__":
    sys.exit(main())
