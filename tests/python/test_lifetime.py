"""How long a Monitor holds its port: collection, spellings of one port, a
port that goes away and comes back."""
import gc
import os
import subprocess
import sys
import warnings

import pytest

import opm
from conftest import locked_elsewhere, python_env


def opens_elsewhere(prefix, path):
    """Whether another process (the `opm` tool) opens the port and reads
    the unit."""
    done = subprocess.run([os.path.join(prefix, "bin", "opm"), "info", path], capture_output=True, text=True,
                          timeout=30)
    return done.returncode == 0


def test_collection_releases_the_port_for_another_process(sim, prefix):
    path = sim().port

    def measure():
        unit = opm.Monitor(path)
        return unit.power_dbm()

    with pytest.warns(ResourceWarning, match="unclosed opm.Monitor"):
        assert measure() == -30.85
        gc.collect()
    assert not locked_elsewhere(path)
    assert opens_elsewhere(prefix, path)


def test_the_warning_names_the_line_that_opened_the_monitor(sim):
    """Not the finalizer's machinery in weakref.py, nor wherever the
    collector happened to run."""
    path = sim().port

    def forget():
        opm.Monitor(path)  # the line the warning names
        return forget.__code__.co_firstlineno + 1

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = forget()
        gc.collect()
    assert [(w.category, w.filename, w.lineno) for w in caught] == [(ResourceWarning, __file__, line)]


def test_a_cell_run_three_times_then_closed_leaves_the_port_free(sim, prefix):
    path = sim().port
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        unit = opm.Monitor(path)
        unit = opm.Monitor(path)
        unit = opm.Monitor(path)
        gc.collect()
        assert locked_elsewhere(path)
        unit.close()
    assert not locked_elsewhere(path)
    assert opens_elsewhere(prefix, path)
    assert [w.category for w in caught] == [ResourceWarning] * 2
    # A closed object is no port's user: collecting it warns of nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        unit.reopen()  # and one closed may be opened again
        assert locked_elsewhere(path) and unit.power_dbm() == -30.85
        unit.close()
        del unit
        gc.collect()
    assert not locked_elsewhere(path)


def test_two_spellings_are_one_unit(sim, tmp_path):
    link = str(tmp_path / "by-id-name")
    simulated = sim("--link", link)
    spellings = [simulated.port, "/dev/../dev/" + os.path.relpath(simulated.port, "/dev"), link]
    monitors = [opm.Monitor(name) for name in spellings]
    try:
        assert [m.power_dbm() for m in monitors] == [-30.85] * 3
        assert [m.port for m in monitors] == spellings
        monitors[0].close()
        monitors[2].close()
        assert locked_elsewhere(simulated.port) and monitors[1].serial == "SIM0001"
    finally:
        for monitor in monitors:
            monitor.close()
    assert not locked_elsewhere(simulated.port)


def test_a_unit_restarted_on_the_same_link_opens_afresh_beside_the_old_object(sim, tmp_path):
    """The simulator stops and starts again on the same link (an unplug):
    a new Monitor opens the port afresh while the old object lives; the old
    object raises a ConnectionError and says it is closed, and reopen()
    brings it back."""
    link = str(tmp_path / "unit")
    first = sim("--link", link, "--serial", "FIRST")
    old = opm.Monitor(link)
    try:
        assert old.serial == "FIRST" and old.is_open and not old.closed
        first.stop()
        second = sim("--link", link, "--serial", "SECOND")
        with opm.Monitor(link) as new:
            assert new.serial == "SECOND" and new.power_dbm() == -30.85

        with pytest.raises(opm.OpmPortLost) as caught:
            old.power_dbm()
        assert isinstance(caught.value, ConnectionError) and isinstance(caught.value, OSError)
        assert caught.value.kind == opm.FailureKind.PORT_LOST and caught.value.port == link
        assert old.closed and not old.is_open
        assert repr(old) == f"<opm.Monitor port={link!r} lost>"
        # Every later call says the port is lost, at once, with what lost it.
        with pytest.raises(opm.OpmPortLost) as again:
            old.read()
        assert again.value.last_error == caught.value.last_error != ""
        assert old.last_error == caught.value.last_error

        old.reopen()
        assert not old.closed and old.serial == "SECOND" and old.power_dbm() == -30.85
        assert locked_elsewhere(second.port)
    finally:
        old.close()
    assert not locked_elsewhere(second.port)


COLLECTED_UNDER_THE_LOCK = """
import gc, sys, warnings
import opm, opm._shared_ports
warnings.simplefilter("ignore", ResourceWarning)


class CollectingPort(opm._shared_ports.SharedPort):
    __slots__ = ()

    def __init__(self, key):
        gc.collect()  # the collector may run at any allocation: here, under the registry's lock
        super().__init__(key)


opm._shared_ports.SharedPort = CollectingPort
first = opm.Monitor(sys.argv[1])
first.cycle = first  # only the collector frees it
del first
second = opm.Monitor(sys.argv[2])
print(second.power_dbm())
second.close()
"""


def test_a_monitor_collected_while_another_opens_frees_its_port(sim):
    """The collector frees an unclosed Monitor while this thread makes the
    registry's entry for another port: no deadlock, both ports free at the
    end."""
    paths = [sim().port, sim().port]
    done = subprocess.run([sys.executable, "-c", COLLECTED_UNDER_THE_LOCK, *paths], env=python_env(),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "-30.85"), done.stderr
    assert not any(locked_elsewhere(path) for path in paths)
