# SPDX-License-Identifier: MIT
"""Stand-ins for what this machine lacks: torch-directml (a Windows-only
package) and a GPU behind PyTorch's own query functions."""
import sys
import types

import pytest


class DirectMLStub(types.ModuleType):
    """The torch_directml functions the worker calls, answering from a list of adapter names."""

    def __init__(self, names, available=True):
        super().__init__("torch_directml")
        self.names = list(names)
        self.available = available
        self.count_error = None

    def is_available(self):
        if isinstance(self.available, BaseException):
            raise self.available
        return self.available

    def device_count(self):
        if self.count_error is not None:
            raise self.count_error
        return len(self.names)

    def device_name(self, index):
        return self.names[index]

    def device(self, index):
        return ("privateuseone", index)


@pytest.fixture
def directml(monkeypatch):
    """install(names, available=True) puts a torch_directml stub in sys.modules."""

    def install(names, available=True):
        stub = DirectMLStub(names, available)
        monkeypatch.setitem(sys.modules, "torch_directml", stub)
        return stub

    return install


@pytest.fixture
def on_mac(monkeypatch):
    """The interpreter reports macOS on the given machine (default Apple silicon)."""
    import platform

    def set_machine(machine="arm64"):
        monkeypatch.setattr(sys, "platform", "darwin")
        monkeypatch.setattr(platform, "machine", lambda: machine)

    set_machine()
    return set_machine


@pytest.fixture
def without_torch(monkeypatch):
    """Importing torch fails as for a missing package."""
    monkeypatch.setitem(sys.modules, "torch", None)
