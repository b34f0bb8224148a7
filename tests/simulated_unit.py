"""opm-sim as a process of its own, for every Python test that needs a
simulated unit: the tools' tests, opm serve's and the Python package's. The
unit serves on a pseudo-terminal whose path is its first line of output; it
is ended by its PID.

The harnesses differ only in which opm-sim they start: the build's (the
tools' and opm serve's tests, from --bin) or the installed one (the package's
conftest), so each passes its program to `Sim`.
"""
import os
import select
import signal
import subprocess
import tempfile


def stop_process(proc, sig=signal.SIGTERM, timeout=10, group=False):
    """Ends `proc` by its PID (or its process group); returns its exit code.
    A process that does not end within `timeout` seconds is killed."""
    if proc.poll() is None:
        (os.killpg if group else os.kill)(proc.pid, sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            (os.killpg if group else os.kill)(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode


def first_line(proc, what, timeout=10):
    """The first line `proc` prints on its standard output (a pipe), without
    its line end; RuntimeError when none comes within `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline().decode().strip() if ready else ""
    if not line:
        raise RuntimeError(what + " printed nothing")
    return line


class Sim:
    """One opm-sim process: `program` with `args`, and `--link LINK` when a
    link is given. `device` is the pseudo-terminal it printed, `port` the
    name a test opens (the link, or else the device). What it writes to
    stderr is kept for `errors()`."""

    def __init__(self, program, *args, link=None):
        argv = [program, *args]
        if link:
            argv += ["--link", link]
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr)
        try:
            self.device = first_line(self.proc, "opm-sim")
        except RuntimeError:
            try:
                self.proc.wait(timeout=10)  # its last words first
            except subprocess.TimeoutExpired:
                pass
            errors = self.errors()
            self.stop()
            raise RuntimeError("opm-sim %s printed no port: %s" % (" ".join(args), errors)) from None
        self.port = link or self.device

    def errors(self):
        """What it has written to stderr so far."""
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        """Ends the simulator (again: nothing more); returns its exit code."""
        code = stop_process(self.proc, sig)
        self.proc.stdout.close()
        self.stderr.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
