# SPDX-License-Identifier: MIT
"""The machine's processes as /proc shows them: each one's state letter ("Z"
for a zombie), parent, process group and arguments."""
from pathlib import Path


def stat_fields(pid):
    """The fields of /proc/PID/stat after the name (state, parent, process
    group, ...); None once the process is gone. They follow the last ")",
    since the name before it may hold spaces and parentheses."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def state_and_parent(pid):
    """(state letter, parent's id) of the process; None once it is gone."""
    fields = stat_fields(pid)
    try:
        return fields[0], int(fields[1])
    except (TypeError, IndexError, ValueError):
        return None


def cmdline(pid):
    """The process's arguments, as bytes; [] once it is gone."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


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


def group_members(group):
    """The processes of the process group that are alive (no zombies)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and (fields := stat_fields(entry.name)) and len(fields) > 2:
            if fields[2] == str(group) and fields[0] != "Z":
                found.append(int(entry.name))
    return found
