#!/usr/bin/env python3
"""opm serve as a process: units that fail under it. A silent unit, one that
stops answering for a while and one that goes away: their metrics, their state
and the lines on stderr, while the other unit goes on. Everything listens on
and talks to 127.0.0.1 only; every process is started here and ended by its
PID.

Usage: serve_units_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import os
import re
import signal
import time

from serve_fixture import Serve, Sim, Units, main, sample, wait_for


class TestSilentUnit(Units):
    """A unit that stops answering its power reading: every reading times out
    after 2 s; it never gives a power, and the other unit goes on."""

    SIM_ARGS = (("--power", "-20.5"), ("--silent", "rdpwr"))

    def test_silent_unit_fails_alone(self):
        good, silent = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", silent) >= 2,
                                          timeout=20))
        metrics = self.serve.metrics()
        self.assertIsNone(sample(metrics, "opm_optical_power_dbm", silent))
        self.assertEqual(sample(metrics, "opm_readings_total", silent), 0)
        self.assertEqual(sample(metrics, "opm_failed_readings_total", good), 0)
        # 0.2 s interval over the 6 s or more that two time-outs and a retry
        # took: far more than a reader held up by the silent one would manage.
        self.assertGreater(sample(metrics, "opm_readings_total", good), 20)
        self.assertEqual(sample(metrics, "opm_optical_power_dbm", good), -20.5)
        errors = [u["last_error"] for u in self.serve.units()]
        self.assertIsNone(errors[0])
        self.assertRegex(errors[1], r"Timeout expired$")
        # It answers who it is between its time-outs, but it never gives a
        # reading: it is never up, while the good one always is.
        seen = set()
        for _ in range(15):
            metrics = self.serve.metrics()
            seen.add((sample(metrics, "opm_up", good), sample(metrics, "opm_up", silent)))
            time.sleep(0.2)
        self.assertEqual(seen, {(1.0, 0.0)})

    def lines_of(self, port):
        return [line for line in self.serve.errors().splitlines() if line.startswith("opm: %s: " % port)]

    def test_stderr_has_a_line_when_a_state_changes_and_a_count_when_it_changes_back(self):
        good, silent = self.links
        # The silent unit: one line, however many readings fail.
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", silent) >= 3,
                                          timeout=30))
        self.assertEqual(len(self.lines_of(silent)), 1, self.serve.errors())
        self.assertRegex(self.lines_of(silent)[0], r"Timeout expired$")
        # The good one stops answering for a while, then answers again.
        self.assertEqual(self.lines_of(good), [])
        os.kill(self.sims[0].proc.pid, signal.SIGSTOP)
        try:
            self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", good) >= 3,
                                              timeout=30))
        finally:
            os.kill(self.sims[0].proc.pid, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: any("readings again" in line for line in self.lines_of(good)), 30),
                        self.serve.errors())
        lines = self.lines_of(good)
        self.assertRegex(lines[0], r"Timeout expired$")
        self.assertRegex(lines[-1], r"^opm: %s: readings again, after (\d+) failed readings in a row$" % re.escape(good))
        count = int(re.search(r"after (\d+) failed", lines[-1]).group(1))
        self.assertGreaterEqual(count, 3)
        # Far fewer lines than failures (a late answer on the way back may be
        # a failure of its own kind, and says so).
        self.assertLessEqual(len(lines), 4, lines)
        self.assertEqual(len(self.lines_of(silent)), 1, self.serve.errors())

    def test_a_lost_unit_shows_why_it_cannot_be_opened_again(self):
        good, silent = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_readings_total", good) >= 2))
        self.sims[0].stop()  # its link goes with it
        # The failure that took it away is replaced by why each reopen fails.
        self.assertTrue(wait_for(lambda: (self.serve.units()[0]["last_error"] or "").endswith(
            "open: No such file or directory"), 20), self.serve.units()[0])
        before = sample(self.serve.metrics(), "opm_connect_failures_total", good)
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_connect_failures_total", good) >= before + 2,
                                          timeout=20))
        self.assertRegex(self.serve.units()[0]["last_error"], r"open: No such file or directory$")
        # One line for the loss, none per failed attempt.
        self.assertEqual(len(self.lines_of(good)), 1, self.serve.errors())

    def test_unit_silent_from_the_start_costs_one_time_out_per_attempt(self):
        trace = os.path.join(self.tmp, "trace")
        sim = Sim("--silent", "rdinfo", "--trace", trace)
        try:
            serve = Serve(sim.port)
            try:
                self.assertTrue(wait_for(lambda: sample(serve.metrics(), "opm_connect_failures_total", sim.port) >= 2,
                                         timeout=20))
                failed = sample(serve.metrics(), "opm_connect_failures_total", sim.port)
            finally:
                code, errors = serve.stop()
            self.assertEqual(code, 0, errors)
        finally:
            sim.stop()
        with open(trace) as f:
            asked = sum(1 for line in f if 'host->unit "rdinfo' in line)
        # Each failed attempt asked once and gave up on its time-out; one
        # more may have been under way when it was stopped.
        self.assertIn(asked, (failed, failed + 1))


if __name__ == "__main__":
    main()
