# SPDX-License-Identifier: MIT
"""Tests that walk one road in order and share what it leaves (an app
signed in, its engine installed, a finished job): each step names the
states it leaves when it passes, `@pytest.mark.leaves("engine installed")`,
and the states it needs an earlier step of its module to have left,
`@pytest.mark.needs("engine installed")`. A step whose need was not left
is skipped with the reason, naming the step that failed or was skipped;
the steps that need nothing of it still run. A suite takes the hooks into
its conftest: `from steps import pytest_configure, pytest_runtest_setup,
pytest_runtest_makereport`."""
import pytest

# (module's node id, state) -> (the step that last tried to leave it, None when it did, else
# (the step that failed or was skipped first, what happened to it))
_LEDGER = pytest.StashKey[dict]()
# Why a step was skipped for a need: (that first step, what happened to it)
_CAUSE = pytest.StashKey[tuple]()


def pytest_configure(config):
    config.addinivalue_line("markers", "leaves(*states): the states of the module's road this test leaves "
                                       "when it passes")
    config.addinivalue_line("markers", "needs(*states): the states an earlier test of the module must have "
                                       "left; else this one is skipped")
    config.stash[_LEDGER] = {}


def _states(item, mark):
    return [state for m in item.iter_markers(mark) for state in m.args]


def _module(item):
    return item.nodeid.split("::", 1)[0]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    """Skips before the test's fixtures start when a state it needs is missing."""
    ledger = item.config.stash[_LEDGER]
    for state in _states(item, "needs"):
        if (step := ledger.get((_module(item), state))) is None:
            pytest.skip(f"needs {state!r}, which no test run before it left")
        name, cause = step
        if cause:
            item.stash[_CAUSE] = cause
            first, what = cause
            pytest.skip(f"needs {state!r}, which {name} did not leave: {'it' if first == name else first} {what}")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    states = _states(item, "leaves")
    # A set-up that failed or skipped ends the step; otherwise the test's own call decides.
    if states and (report.when == "call" or (report.when == "setup" and not report.passed)):
        if report.passed:
            cause = None
        elif report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            cause = item.stash.get(_CAUSE, (item.name, f"was skipped ({reason.removeprefix('Skipped: ')})"))
        else:
            cause = (item.name, "failed" if report.when == "call" else "failed in its set-up")
        for state in states:
            item.config.stash[_LEDGER][(_module(item), state)] = (item.name, cause)
    return report
