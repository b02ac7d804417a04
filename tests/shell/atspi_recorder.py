# SPDX-License-Identifier: MIT
# Listens on the accessibility bus as an event-driven screen reader does and
# writes one JSON line per event that could make it speak: what was added
# (object:children-changed:add, with the added object's role and text),
# text inserted in place (object:text-changed:insert), announcements
# (object:announcement) and notifications shown (object:state-changed:showing
# of an object with the notification role, with its name: a native label the
# shell shows over the page, which its parent adds without a word). Run with Debian's python3, which has pyatspi; the
# bus is the one AT_SPI_BUS_ADDRESS or the session bus names. "ready" on
# standard error once the listeners are registered; SIGTERM ends it.
# With --objects it writes instead one line per object added or removed
# (object:children-changed:add and :remove), with the roles of the object
# and of its parent only: what a screen reader reads one by one when a
# screen changes, counted without asking the page for more.
#   atspi_recorder.py [--objects]
import json
import sys

import pyatspi

EVENTS = ("object:children-changed:add", "object:text-changed:insert", "object:announcement",
          "object:state-changed:showing")
OBJECT_EVENTS = ("object:children-changed:add", "object:children-changed:remove")
EMBEDDED = "\ufffc"


def attributes(accessible):
    try:
        return dict(pair.split(":", 1) for pair in accessible.getAttributes() if ":" in pair)
    except Exception:  # noqa: BLE001 (an object gone meanwhile has none)
        return {}


def embedded_object(accessible, offset, nth):
    """The object its text embeds at `offset`: the hyperlink there, else its
    `nth` child."""
    try:
        hypertext = accessible.queryHypertext()
        return hypertext.getLink(hypertext.getLinkIndex(offset)).getObject(0)
    except Exception:  # noqa: BLE001
        pass
    try:
        return accessible.getChildAtIndex(nth)
    except Exception:  # noqa: BLE001
        return None


def children(accessible):
    try:
        return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]
    except Exception:  # noqa: BLE001
        return []


def spoken_text(accessible, depth=0):
    """What a screen reader reads of the object: its text with each embedded
    object's own text put in; without text, its children's; else its name."""
    try:
        text = accessible.queryText().getText(0, -1)
    except Exception:  # noqa: BLE001
        text = ""
    if depth < 8:
        if EMBEDDED in text:
            parts = []
            nth = 0
            for offset, char in enumerate(text):
                if char != EMBEDDED:
                    parts.append(char)
                    continue
                child = embedded_object(accessible, offset, nth)
                nth += 1
                parts.append(f" {spoken_text(child, depth + 1)} " if child is not None else " ")
            text = "".join(parts)
        elif not text.strip():
            text = " ".join(spoken_text(child, depth + 1) for child in children(accessible) if child is not None)
    if not text.strip():
        try:
            text = accessible.name or ""
        except Exception:  # noqa: BLE001
            text = ""
    return " ".join(text.split())


def described(accessible):
    try:
        role = accessible.getRoleName()
    except Exception:  # noqa: BLE001
        role = None
    attrs = attributes(accessible)
    return {"role": role, "id": attrs.get("id"), "live": attrs.get("container-live"),
            "xmlRoles": attrs.get("xml-roles")}


def on_event(event):
    if event.type.startswith("object:state-changed:"):
        if not event.detail1 or role_of(event.source) != "notification":
            return
        try:
            name = event.source.name or ""
        except Exception:  # noqa: BLE001 (gone meanwhile)
            name = ""
        print(json.dumps({"type": event.type, "source": {"role": "notification"}, "text": name}, ensure_ascii=False),
              flush=True)
        return
    line = {"type": event.type, "source": described(event.source)}
    data = event.any_data
    if isinstance(data, str):
        line["text"] = data
    elif data is not None and event.type.startswith("object:children-changed"):
        line["child"] = described(data)
        line["text"] = spoken_text(data)
    print(json.dumps(line, ensure_ascii=False), flush=True)


def role_of(accessible):
    try:
        return accessible.getRoleName()
    except Exception:  # noqa: BLE001 (an object gone meanwhile)
        return None


def on_object_event(event):
    child = event.any_data if event.any_data is not None and not isinstance(event.any_data, str) else None
    print(json.dumps({"type": event.type, "source": {"role": role_of(event.source)},
                      "child": {"role": role_of(child) if child is not None else None}}), flush=True)


# What it asks of an object (its text, role, attributes) may take a busy
# page seconds to answer: it waits, where the library's own wait is 0.8 s.
pyatspi.setTimeout(20000, 60000)
objects = "--objects" in sys.argv[1:]
for kind in OBJECT_EVENTS if objects else EVENTS:
    pyatspi.Registry.registerEventListener(on_object_event if objects else on_event, kind)
print("ready", file=sys.stderr, flush=True)
pyatspi.Registry.start()
