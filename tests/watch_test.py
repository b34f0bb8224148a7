#!/usr/bin/env python3
"""`opm watch` as its users see it: on a terminal (a tmux pane, read with
capture-pane and driven with send-keys) and with standard output in a pipe.
The tmux server runs on a socket of its own in a temporary folder and is
ended by its PID.

Usage: watch_test.py --bin DIR [unittest arguments]
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import tools_test
from tools_test import ISO_TIME, Sim, ToolCase, levels_file, opm


def read_text(path):
    with open(path) as f:
        return f.read()


class Tmux:
    """A tmux server with one pane running `command`."""

    def __init__(self, folder, command, columns=100):
        self.socket = os.path.join(folder, "tmux.socket")
        self.run("-f", "/dev/null", "new-session", "-d", "-x", str(columns), "-y", "30", command)
        self.run("set-option", "-g", "remain-on-exit", "on")
        self.pid = int(self.run("display-message", "-p", "#{pid}").strip())

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, check=True,
                              timeout=10, env={**os.environ, "TERM": "xterm"}).stdout

    def screen(self):
        return self.run("capture-pane", "-p")

    def keys(self, *keys):
        self.run("send-keys", *keys)

    def wait_for(self, pattern, timeout=10):
        """Waits until the screen matches `pattern`; returns the screen."""
        deadline = time.monotonic() + timeout
        screen = ""
        while time.monotonic() < deadline:
            screen = self.screen()
            if re.search(pattern, screen):
                return screen
            time.sleep(0.05)
        raise AssertionError("screen never showed %r; last screen:\n%s" % (pattern, screen))

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def exit_status(path, timeout=10):
    """The exit status the pane's shell wrote to `path` when opm ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text
        time.sleep(0.05)
    raise AssertionError("opm did not end within %d s" % timeout)
def wait_for_text(path, pattern, timeout=10):
    """Waits until the file at `path` holds a match of `pattern`."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                text = f.read()
            if re.search(pattern, text):
                return text
        time.sleep(0.02)
    raise AssertionError("%s never held %r; it holds:\n%s" % (path, pattern, text))


def wait_for_pane(tmux, pattern, timeout=10):
    """Waits until the pane's flags "dead alternate-screen cursor-shown"
    (each 0 or 1) match `pattern`; returns them."""
    deadline = time.monotonic() + timeout
    state = ""
    while time.monotonic() < deadline:
        state = tmux.run("display-message", "-p", "#{pane_dead} #{alternate_on} #{cursor_flag}").strip()
        if re.search(pattern, state):
            return state
        time.sleep(0.02)
    raise AssertionError("the pane never showed %r; last: %r" % (pattern, state))


class TestWatch(ToolCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.fail("tmux is not installed (make deps installs it)")

    def test_the_screen_follows_the_unit_and_the_keys(self):
        # 100 readings at -20 dBm, 100 at -5, then -30 for a long while: the
        # peak hold (0.5 s) follows the rise, holds, then follows the fall;
        # the maximum stays until r resets it. The first two levels last 2 s
        # or more each (longer when readings come late), so the screen is
        # seen in each even when the machine is slow to run tmux.
        levels = levels_file(self.path("levels.csv"), [-20] * 100 + [-5] * 100 + [-30] * 100000)
        with Sim("--power-csv", levels, "--serial", "WATCH7") as sim:
            status = self.path("status")
            command = " ".join(shlex.quote(word) for word in [os.path.join(tools_test.BIN, "opm"), "watch", sim.port,
                                                               "--interval", "0.02", "--hold", "0.5"])
            tmux = Tmux(self.tmp.name, "%s; echo $? > %s" % (command, shlex.quote(status)))
            self.addCleanup(tmux.stop)
            screen = tmux.wait_for(r"now   -20\.00 dBm")
            self.assertIn(sim.port, screen)
            self.assertIn("serial WATCH7", screen)
            self.assertRegex(screen, r"\d+\.\d readings/s")
            self.assertRegex(screen, r"\[#+[#|]\.+\] -70\.\.\+10 dBm")

            tmux.wait_for(r"now   -5\.00 dBm\n.*\n.*max -5\.00 .*peak -5\.00 dBm")
            screen = tmux.wait_for(r"now   -30\.00 dBm\n.*\n.*peak -30\.00 dBm")
            self.assertRegex(screen, r"min -30\.00  max -5\.00  mean -\d+\.\d\d  peak -30\.00 dBm")

            tmux.keys("r")
            tmux.wait_for(r"min -30\.00  max -30\.00  mean -30\.00  peak -30\.00 dBm")

            tmux.keys("q")
            self.assertEqual(exit_status(status), "0\n")

    def test_p_lets_a_long_peak_hold_go(self):
        levels = levels_file(self.path("levels.csv"), [-5] * 30 + [-30] * 100000)
        with Sim("--power-csv", levels) as sim:
            command = " ".join(shlex.quote(word) for word in [os.path.join(tools_test.BIN, "opm"), "watch", sim.port,
                                                               "--interval", "0.02", "--hold", "600"])
            tmux = Tmux(self.tmp.name, command)
            self.addCleanup(tmux.stop)
            tmux.wait_for(r"now   -30\.00 dBm\n.*\n.*max -5\.00 .*peak -5\.00 dBm")
            tmux.keys("p")
            tmux.wait_for(r"min -30\.00  max -5\.00  mean -\d+\.\d\d  peak -30\.00 dBm")
            tmux.keys("q")

    def test_q_quits_after_a_failure_and_a_unit_that_comes_back_is_shown_again(self):
        link = self.path("unit")
        sim = Sim("--link", link, "--serial", "AWAY1")
        self.addCleanup(sim.stop)
        status = self.path("status")
        command = " ".join(shlex.quote(word) for word in [os.path.join(tools_test.BIN, "opm"), "watch", link,
                                                           "--interval", "0.05"])
        tmux = Tmux(self.tmp.name, "%s; echo $? > %s" % (command, shlex.quote(status)))
        self.addCleanup(tmux.stop)
        tmux.wait_for(r"now   -30\.85 dBm")
        sim.stop()
        tmux.wait_for(r"now   (failed|absent): ")
        with Sim("--link", link, "--serial", "BACK2", "--power", "-12") as again:
            tmux.wait_for(r"serial BACK2[^\n]*\n(.*\n)*.*now   -12\.00 dBm", timeout=15)
            again.stop()
            tmux.wait_for(r"now   (failed|absent): ")
            tmux.keys("q")
            self.assertEqual(exit_status(status), "1\n")  # a unit failed

    def test_without_a_usable_terminal_it_prints_plain_lines_and_says_so(self):
        with Sim("--serial", "DUMB1") as sim:
            # TERM, extra arguments, what it says
            cases = [("dumb", [], "no usable terminal"), (None, [], "no usable terminal"),
                     ("xterm", ["--trace", "-"], "the trace goes to standard error")]
            for term, extra, note in cases:
                env = {k: v for k, v in os.environ.items() if k not in ("TERM", "OPM_TRACE")}
                if term:
                    env["TERM"] = term
                # Standard output a terminal: a pseudo-terminal of its own.
                master, slave = os.openpty()
                try:
                    result = subprocess.run([os.path.join(tools_test.BIN, "opm"), *extra, "watch", sim.port, "-n", "2"],
                                            stdout=slave, stderr=subprocess.PIPE, text=True, env=env, timeout=20)
                    os.close(slave)
                    slave = None
                    out = b""
                    while True:
                        try:
                            part = os.read(master, 4096)
                        except OSError:
                            break
                        if not part:
                            break
                        out += part
                finally:
                    if slave is not None:
                        os.close(slave)
                    os.close(master)
                with self.subTest(term=term, extra=extra):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(note, result.stderr)
                    lines = out.decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(all(line.endswith("  DUMB1  -30.85 dBm") for line in lines), lines)

    def test_units_that_do_not_fit_are_reached_with_the_arrow_keys(self):
        # Six units of five lines each on a screen of 30: five fit, a note
        # says so, and the down arrow brings the sixth.
        sims = [Sim("--serial", "FIT%d" % n) for n in range(6)]
        for sim in sims:
            self.addCleanup(sim.stop)
        command = " ".join(shlex.quote(word) for word in
                           [os.path.join(tools_test.BIN, "opm"), "watch", *[sim.port for sim in sims], "-i", "0.2"])
        tmux = Tmux(self.tmp.name, command)
        self.addCleanup(tmux.stop)
        tmux.wait_for(r"0 more above, 1 more below")
        screen = tmux.wait_for(r"serial FIT0")
        self.assertNotIn("serial FIT5", screen)
        tmux.keys("Down")
        tmux.wait_for(r"1 more above, 0 more below")
        tmux.wait_for(r"serial FIT5")
        tmux.keys("q")
    def test_a_second_ctrl_c_ends_it_at_once_and_gives_the_terminal_back(self):
        # The first Ctrl-C lands while a reading waits on a silent unit, so
        # the run is still going when the second one comes. strace starts
        # the tool and logs the return from each signal handler, so the
        # second is sent only once the first has been handled (a second
        # SIGINT while the first is pending would be one signal). It follows
        # every thread: the kernel gives a Ctrl-C to any thread of the tool
        # that is not stopped at that moment, and the main thread often is,
        # at a system call that strace holds. The shell around it outlives
        # the tool, records the terminal's modes and keeps the pane open
        # (tmux hides the cursor of a dead pane).
        if not shutil.which("strace"):
            self.fail("strace is not installed (make deps installs it)")
        sim_trace, signals, modes = self.path("sim.log"), self.path("signals.log"), self.path("modes")
        errors = self.path("stderr")
        with Sim("--silent", "rdpwr", "--trace", sim_trace) as sim:
            watch = " ".join(shlex.quote(word) for word in [
                "strace", "-f", "-q", "-e", "trace=rt_sigreturn", "-e", "signal=SIGINT", "-o", signals,
                os.path.join(tools_test.BIN, "opm"), "watch", sim.port])
            # What the tool says goes to a file, for the message of a failure.
            tmux = Tmux(self.tmp.name, "trap : INT; %s 2> %s; stty -a > %s; read line" %
                        (watch, shlex.quote(errors), shlex.quote(modes)))
            self.addCleanup(tmux.stop)
            # The screen is up once the first reading is asked (nothing is
            # drawn before it ends).
            wait_for_text(sim_trace, r'host->unit "rdpwr')
            try:
                tmux.keys("C-c")
                # Each line begins with its thread's number.
                wait_for_text(signals, r"(?m)^(\d+) +--- SIGINT .*\n(?:.*\n)*?\1 +rt_sigreturn")
                tmux.keys("C-c")
                wait_for_text(signals, r"\+\+\+ killed by SIGINT")
            except AssertionError as failure:
                said = read_text(errors) if os.path.exists(errors) else ""
                raise AssertionError("%s\nopm's standard error:\n%s" % (failure, said)) from None
            # The terminal's modes as before: lines, echo.
            self.assertRegex(wait_for_text(modes, r"\n$"), r"(?<![-\w])icanon\b.*(?<![-\w])echo\b")
            # Out of the alternate screen, the cursor shown.
            wait_for_pane(tmux, r"^0 0 1$")

    def test_without_a_terminal_it_prints_one_line_per_reading(self):
        with Sim("--serial", "LINE1") as a, Sim("--serial", "LINE2", "--power", "-7") as b:
            result = opm("watch", a.port, b.port, "-n", "3", "-i", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 6, lines)
        # At interval 0 each unit goes at its own pace: three lines each.
        for port, serial, shown in [(a.port, "LINE1", "-30.85 dBm"), (b.port, "LINE2", "-7.00 dBm")]:
            own = [line for line in lines if "  " + port + "  " in line]
            self.assertEqual(len(own), 3, lines)
            for line in own:
                self.assertRegex(line, "^" + ISO_TIME + "  " + re.escape(port) + "  " + serial + "  " + shown + "$")


class TestTerminal(ToolCase):
    """Faults only a terminal shows: the live view at 80 columns, and bash's
    completion as it is typed."""

    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.fail("tmux is not installed (make deps installs it)")

    def test_a_unit_without_readings_shows_no_rate_and_a_long_message_keeps_to_its_line(self):
        # A unit that never answers a reading: failed rows, no readings. Its
        # port by a long name, so that the message is longer than the line.
        link = self.path("a-rather-long-name-for-a-port-of-the-bench-" + "x" * 20)
        with Sim("--silent", "rdpwr", "--link", link):
            status = self.path("status")
            command = " ".join(shlex.quote(word) for word in [os.path.join(tools_test.BIN, "opm"), "watch", link,
                                                               "--interval", "0.05"])
            tmux = Tmux(self.tmp.name, "%s; echo $? > %s" % (command, shlex.quote(status)), columns=80)
            self.addCleanup(tmux.stop)
            # Two failures seen: rows came, and none of them is a reading.
            screen = tmux.wait_for(r"(?s)now   failed: .*\n  \[\.+\] -70\.\.\+10 dBm", timeout=20)
            self.assertRegex(screen, r" 0\.0 readings/s")
            for line in screen.splitlines():
                self.assertLessEqual(len(line), 80)
            tmux.keys("q")
            self.assertEqual(exit_status(status), "1\n")

    def test_console_prompts_and_answers_each_line_typed(self):
        with Sim("--battery", "42") as sim:
            status = self.path("status")
            command = " ".join(shlex.quote(word) for word in [os.path.join(tools_test.BIN, "opm"), "console", sim.port])
            tmux = Tmux(self.tmp.name, "%s; echo $? > %s" % (command, shlex.quote(status)))
            self.addCleanup(tmux.stop)
            tmux.wait_for(r"Ctrl-D ends\n>\s*\n")
            tmux.keys("rdbatt", "Enter")
            tmux.wait_for(r"> rdbatt\n ?42\n>\s*\n")
            tmux.keys("strate s", "Enter")
            tmux.wait_for(r"> strate s\n\(a setting: this line changed the unit's settings\)\n\(no answer text\)\n>\s*\n")
            tmux.keys("C-d")
            self.assertEqual(exit_status(status), "0\n")

    def test_bash_completes_names_with_blanks_and_folders_with_a_slash(self):
        completion = os.path.join(tools_test.BIN, "bash-completion", "opm")
        os.mkdir(self.path("run logs"))
        with open(self.path("run logs", "first.csv"), "w"):
            pass
        os.mkdir(self.path("plain"))
        rc = self.path("bashrc")
        with open(rc, "w") as f:
            f.write("PS1='$ '\nPATH=%s:$PATH\nsource %s\ncd %s\n" % (shlex.quote(tools_test.BIN), shlex.quote(completion),
                                                                     shlex.quote(self.tmp.name)))
        tmux = Tmux(self.tmp.name, "bash --noprofile --rcfile %s -i" % shlex.quote(rc))
        self.addCleanup(tmux.stop)
        tmux.wait_for(r"(?m)^\$")
        # A folder ends with / and no blank: what is typed next goes inside.
        tmux.keys("opm power /dev/null -o ru", "Tab")
        tmux.wait_for(r"(?m)-o run\\ logs/$")
        tmux.keys("f", "Tab")
        tmux.wait_for(r"(?m)-o run\\ logs/first\.csv$")
        tmux.keys("C-u", "opm --trace pla", "Tab", "x")
        tmux.wait_for(r"(?m)--trace plain/x$")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--bin":
        sys.exit(__doc__)
    tools_test.BIN = sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
