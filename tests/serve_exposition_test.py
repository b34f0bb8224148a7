#!/usr/bin/env python3
"""opm serve as a process: what a scraper reads. Two units' series in the
Prometheus text, which promtool accepts, and a real Prometheus server scraping
them, also among slow senders from another address. Everything listens on and
talks to 127.0.0.1 only; every process is started here and ended by its PID.

Usage: serve_exposition_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import re
import subprocess
import time

from serve_fixture import PrometheusUnits, SlowSenders, Units, main, sample, wait_for


class TestMetrics(Units):
    def test_both_units_series_and_promtool_accepts_them(self):
        absolute, relative = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_readings_total", absolute)
                                          and sample(m, "opm_readings_total", relative)))
        metrics = self.serve.metrics()
        for link in self.links:
            self.assertEqual(sample(metrics, "opm_up", link), 1)
            self.assertRegex(metrics, r'opm_unit_info\{port="%s",model="SU12 A0B",serial="SIM0001",'
                                      r'revision="H1.0 opm-sim"\} 1' % re.escape(link))
            self.assertAlmostEqual(sample(metrics, "opm_wavelength_meters", link), 1550e-9)
            self.assertEqual(sample(metrics, "opm_battery_level", link), 85)
            self.assertEqual(sample(metrics, "opm_failed_readings_total", link), 0)
            self.assertLess(abs(time.time() - sample(metrics, "opm_last_reading_timestamp_seconds", link)), 5)
            self.assertEqual(sample(metrics, "opm_power_floor_dbm", link), -50)
        self.assertEqual(sample(metrics, "opm_optical_power_dbm", absolute), -20.5)
        self.assertAlmostEqual(sample(metrics, "opm_optical_power_watts", absolute), 10 ** (-20.5 / 10) / 1000)
        # A relative reading is dB against a reference: never a power.
        self.assertEqual(sample(metrics, "opm_relative_power_db", relative), -3.25)
        self.assertIsNone(sample(metrics, "opm_optical_power_dbm", relative))
        self.assertIsNone(sample(metrics, "opm_optical_power_watts", relative))
        self.assertIsNone(sample(metrics, "opm_relative_power_db", absolute))
        self.assertNotRegex(metrics, r"(?m)^[^#].*\} \S+ \d+$", "no time stamps on samples")

        check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "", "promtool has no remarks")


class TestPrometheus(PrometheusUnits):
    def test_prometheus_scrapes_both_units(self):
        port = self.start_prometheus()
        found = wait_for(lambda: (lambda f: f if f and len(f) == 2 else None)(
            self.query(port, "opm_optical_power_dbm")), 15, step=0.5)
        if not found:
            self.fail("Prometheus has not both units after 15 s:\n" + self.prometheus_said())
        self.assertEqual(found, {self.links[0]: -20.5, self.links[1]: -31.75})

    def test_prometheus_sees_it_up_throughout_a_slow_sender_attack(self):
        # 70 slow senders from another address hold what they may from
        # before the first scrape on; each of Prometheus' scrapes (1 s, with
        # a time-out of 1 s) still succeeds.
        with SlowSenders(self.serve.port, 70, "127.0.0.2"):
            port = self.start_prometheus()
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[1m])') or {}).get("", 0) >= 8,
                               40, step=0.5)
            self.assertTrue(scraped, "Prometheus did not scrape 8 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[1m])'), {"": 1.0})

    def test_at_a_scrape_interval_of_15_s_too(self):
        # Between scrapes 15 s apart the server has closed the idle
        # connection (its client time-out, 5 s): each scrape comes on a new
        # one, in among the slow senders, and must still be answered.
        with SlowSenders(self.serve.port, 70, "127.0.0.2"):
            port = self.start_prometheus("15s", "10s")
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[2m])') or {}).get("", 0) >= 3,
                               60, step=1)
            self.assertTrue(scraped, "Prometheus did not scrape 3 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[2m])'), {"": 1.0})
            self.assertEqual(self.query(port, 'min_over_time(opm_up[2m])'), {self.links[0]: 1.0, self.links[1]: 1.0})


if __name__ == "__main__":
    main()
