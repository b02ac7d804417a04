# SPDX-License-Identifier: MIT
"""Blocks every network connection of a worker started by the tests.

Loaded through PYTHONPATH: an internet-socket connection raises instead of
reaching out, and is recorded in the file named by TRAKO_TEST_NETLOG, so a test
can prove that nothing tried to download. Local (Unix) sockets still work.
"""
import os
import socket

_log = os.environ.get("TRAKO_TEST_NETLOG")
_connect = socket.socket.connect
_connect_ex = socket.socket.connect_ex


def _guard(original):
    def connect(self, address, *args, **kwargs):
        if self.family == socket.AF_UNIX:
            return original(self, address, *args, **kwargs)
        if _log:
            with open(_log, "a", encoding="utf-8") as f:
                f.write(f"{address!r}\n")
        raise OSError(f"network blocked in tests: {address!r}")

    return connect


socket.socket.connect = _guard(_connect)
socket.socket.connect_ex = _guard(_connect_ex)
