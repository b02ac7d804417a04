# SPDX-License-Identifier: MIT
"""Runs COUNT `trako-kovi --mcp` processes released together, each asked to
initialize and to call list_modes, and prints one JSON line: each call's
tool answer, each process's standard error, and how many processes the calls
left behind. This process is a child subreaper: a copy of the application
that a call starts is detached from it and so becomes a child of ours, and
is counted here once it has ended (or killed after a wait and counted).

Usage: python mcp_calls.py EXE COUNT (the environment is the calls')."""
import ctypes
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pyhelpers"))
from processes import processes  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
LINES = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": "load-test"}, "capabilities": {}}},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_modes", "arguments": {}}},
]


def answer(stdout):
    for line in stdout.decode().splitlines():
        reply = json.loads(line)
        if reply.get("id") == 2:
            result = reply["result"]
            return {"isError": result["isError"], "text": result["content"][0]["text"]}
    return None


def left_behind(known, wait):
    """Reaps the children that are not among `known`, waiting up to `wait`
    seconds for those still running before killing them; their count."""
    me = os.getpid()
    count = 0
    deadline = time.monotonic() + wait
    while True:
        ours = [pid for pid, (state, parent) in processes().items() if parent == me and pid not in known]
        running = [pid for pid in ours if processes().get(pid, ("Z",))[0] != "Z"]
        if running and time.monotonic() < deadline:
            time.sleep(0.05)
            continue
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        for pid in ours:
            os.waitpid(pid, 0)
            count += 1
        return count


def main():
    exe, count = sys.argv[1], int(sys.argv[2])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")
    text = "".join(json.dumps(line) + "\n" for line in LINES).encode()
    calls = [subprocess.Popen([exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for _ in range(count)]
    # Every process is up before any is given its input.
    for call in calls:
        call.stdin.write(text)
        call.stdin.close()
    answers, errors = [], []
    for call in calls:
        answers.append(answer(call.stdout.read()))
        errors.append(call.stderr.read().decode(errors="replace"))
        call.wait()
    print(json.dumps({"answers": answers, "stderr": errors,
                      "left_behind": left_behind({c.pid for c in calls}, wait=10)}))


if __name__ == "__main__":
    main()
