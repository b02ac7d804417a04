# SPDX-License-Identifier: MIT
"""The machine's processes as /proc shows them: each one's state letter ("Z"
for a zombie) and parent."""
from pathlib import Path


def state_and_parent(pid):
    """(state letter, parent's id) of the process; None once it is gone. The
    fields follow the last ")" of /proc/PID/stat, since the name before it
    may hold spaces and parentheses."""
    try:
        state, parent = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[:2]
        return state, int(parent)
    except (OSError, IndexError, ValueError):
        return None


def processes():
    """{pid: (state letter, parent's id)} of every process."""
    out = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and (found := state_and_parent(entry.name)):
            out[int(entry.name)] = found
    return out


def children_of(pid):
    """The process's children and their state letters."""
    return {child: state for child, (state, parent) in processes().items() if parent == pid}


def descendants(pid):
    """Every process below `pid`."""
    children = {}
    for child, (_, parent) in processes().items():
        children.setdefault(parent, []).append(child)
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def alive(pid):
    """Whether the process is there and no zombie."""
    found = state_and_parent(pid)
    return found is not None and found[0] != "Z"
