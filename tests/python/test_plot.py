"""python3 -m opm plot: the picture of a log, read back."""
import math
import os
import subprocess
import sys

import pytest

from opm import plot
from conftest import python_env

# Two units in one log: A in dBm, with a reading below the floor and a
# failure between its values; B switches to relative mode half-way.
LONG_LOG = """time,port,serial,value,unit,status,message
2026-12-23T10:00:00.000+01:00,/dev/ttyUSB0,SIM0001,-30.50,dBm,ok,
2026-12-23T10:00:00.000+01:00,/dev/ttyUSB1,SIM0002,-20.00,dBm,ok,
2026-12-23T10:00:01.000+01:00,/dev/ttyUSB0,SIM0001,-31.00,dBm,ok,
2026-12-23T10:00:01.000+01:00,/dev/ttyUSB1,SIM0002,-21.00,dBm,ok,
2026-12-23T10:00:02.000+01:00,/dev/ttyUSB0,SIM0001,,,below-floor,
2026-12-23T10:00:02.000+01:00,/dev/ttyUSB1,SIM0002,0.50,dB,ok,
2026-12-23T10:00:03.000+01:00,/dev/ttyUSB0,SIM0001,,,failed,2026-Dec-23 10:00:03 Timeout expired
2026-12-23T10:00:03.000+01:00,/dev/ttyUSB1,SIM0002,0.75,dB,ok,
2026-12-23T10:00:04.000+01:00,/dev/ttyUSB0,SIM0001,-30.00,dBm,ok,
2026-12-23T10:00:04.000+01:00,/dev/ttyUSB1,SIM0002,1.00,dB,ok,
"""

# One unit per file, as opm power wrote it before the long form.
SHORT_LOG = """time,power_dbm,power_mw,status
2026-12-22 19:00:32.423,-30.87,0.000818,ok
2026-12-22 19:00:32.623,,,below-floor
2026-12-22 19:00:32.823,-30.85,0.000822,ok
2026-12-22 19:00:33.023,-30.80,0.000832,ok
"""


def is_nan(values):
    return [math.isnan(v) for v in values]


def test_one_series_per_unit_and_unit_of_measure_with_gaps(tmp_path):
    log = tmp_path / "power.csv"
    log.write_text(LONG_LOG)
    series = {(s.label, s.unit): s for s in plot.read_logs([str(log)])}
    assert sorted(series) == [("/dev/ttyUSB0", "dBm"), ("/dev/ttyUSB1", "dB"), ("/dev/ttyUSB1", "dBm")]
    a = series[("/dev/ttyUSB0", "dBm")]
    assert is_nan(a.values) == [False, False, True, True, False]
    assert [v for v in a.values if not math.isnan(v)] == [-30.5, -31.0, -30.0]
    # B's dBm line ends where relative mode starts, and the dB line has its
    # own series.
    assert is_nan(series[("/dev/ttyUSB1", "dBm")].values) == [False, False, True, True, True]
    assert series[("/dev/ttyUSB1", "dB")].values[-3:] == [0.5, 0.75, 1.0]
    assert a.times[0].utcoffset().total_seconds() == 3600


def long_rows(*rows):
    return "time,port,serial,value,unit,status,message\n" + "".join(
        f"{time},/dev/ttyUSB0,SIM0001,{value},dBm,ok,\n" for time, value in rows)


DAY1 = long_rows(("2026-12-22T10:00:00.000Z", -30), ("2026-12-22T10:00:01.000Z", -31))
DAY2 = long_rows(("2026-12-23T15:00:00.000Z", -32), ("2026-12-23T15:00:01.000Z", -33))


@pytest.mark.parametrize("logs, values", [
    # Two files, named out of time order: in time order, with a break between.
    ([DAY2, DAY1], [-30, -31, None, -32, -33]),
    # One log appended to a day later: the step breaks the line.
    ([DAY1 + DAY2.split("\n", 1)[1]], [-30, -31, None, -32, -33]),
    # Steady readings keep one line.
    ([long_rows(*(("2026-12-22T10:00:0%d.000Z" % i, -30) for i in range(5)))], [-30] * 5),
], ids=["files-out-of-order", "appended-later", "steady"])
def test_no_line_is_drawn_across_time_without_readings(tmp_path, logs, values):
    paths = []
    for number, text in enumerate(logs):
        paths.append(tmp_path / f"log{number}.csv")
        paths[-1].write_text(text)
    [series] = plot.read_logs([str(p) for p in paths])
    assert [None if math.isnan(v) else v for v in series.values] == values
    assert series.times == sorted(series.times)


def test_logs_with_and_without_a_utc_offset_are_refused(tmp_path):
    zoned, local = tmp_path / "zoned.csv", tmp_path / "local.csv"
    zoned.write_text(DAY1)
    local.write_text(SHORT_LOG)
    with pytest.raises(plot.LogError, match="mix time stamps with and without a UTC offset"):
        plot.read_logs([str(zoned), str(local)])


# The same with --keep-going: failures and the end of a gap as rows.
SHORT_LOG_WITH_MESSAGES = """time,power_dbm,power_mw,status,message
2026-12-22 19:00:32.423,-30.87,0.000818,ok,
2026-12-22 19:00:32.623,,,failed,"2026-Dec-22 19:00:32 Error while reading: End of file"
2026-12-22 19:00:33.823,,,reconnected,"the unit answers again: port reopened after 1.2 s (2 attempts)"
2026-12-22 19:00:34.023,-30.80,0.000832,ok,
"""


@pytest.mark.parametrize("log_text, gaps", [
    (SHORT_LOG, [False, True, False, False]),
    (SHORT_LOG_WITH_MESSAGES, [False, True, True, False]),
], ids=["plain", "with-messages"])
def test_the_short_form_names_the_unit_by_its_file(tmp_path, log_text, gaps):
    log = tmp_path / "bench-unit.csv"
    log.write_text(log_text)
    [series] = plot.read_logs([str(log)])
    assert (series.label, series.unit) == ("bench-unit", "dBm")
    assert is_nan(series.values) == gaps


def test_a_log_of_the_tool_itself(tmp_path, sim, prefix):
    """opm power on two units, one in relative mode, then the plot of its
    log: one series each, in dBm and in dB."""
    absolute, relative = sim(), sim("--mode", "rel", "--power", "-3")
    log = tmp_path / "power.csv"
    done = subprocess.run([os.path.join(prefix, "bin", "opm"), "power", absolute.port, relative.port, "--count", "3",
                           "--interval", "0.05", "--csv", str(log)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    series = {(s.label, s.unit): s for s in plot.read_logs([str(log)])}
    assert sorted(series) == sorted([(absolute.port, "dBm"), (relative.port, "dB")])
    assert series[(absolute.port, "dBm")].values == [-30.85] * 3
    assert series[(relative.port, "dB")].values == [-3.0] * 3
    done = run_plot(str(log), "-o", str(tmp_path / "power.png"))
    assert done.returncode == 0, done.stderr


def run_plot(*args):
    return subprocess.run([sys.executable, "-m", "opm", "plot", *args], env=python_env(), capture_output=True,
                          text=True)


@pytest.mark.parametrize("log_text", [LONG_LOG, SHORT_LOG], ids=["long", "short"])
def test_a_png_of_the_expected_size_that_is_not_blank(tmp_path, log_text):
    import matplotlib.image
    import numpy

    log, picture = tmp_path / "power.csv", tmp_path / "power.png"
    log.write_text(log_text)
    done = run_plot(str(log), "-o", str(picture), "--size", "800x400", "--title", "alignment")
    assert done.returncode == 0, done.stderr
    pixels = matplotlib.image.imread(str(picture))
    assert pixels.shape[:2] == (400, 800)
    rgb = pixels[..., :3].reshape(-1, 3)
    colours = numpy.unique((rgb * 255).round().astype(int), axis=0)
    assert len(colours) > 20  # more than a background and a frame
    # The first unit's line is drawn in the first colour of the cycle.
    first = numpy.array([0x1f, 0x77, 0xb4]) / 255
    assert (numpy.abs(rgb - first).max(axis=1) < 0.02).sum() > 100


def test_an_svg_by_its_name(tmp_path):
    log, picture = tmp_path / "power.csv", tmp_path / "power.svg"
    log.write_text(LONG_LOG)
    done = run_plot(str(log), "-o", str(picture))
    assert done.returncode == 0, done.stderr
    text = picture.read_text()
    assert text.lstrip().startswith("<?xml") and "<svg" in text
    # Both axes are there, the dBm one and the relative one.
    assert "power (dBm)" in text and "relative (dB)" in text


@pytest.mark.parametrize("setup, args, code, message", [
    (None, ["missing.csv", "-o", "out.png"], 1, "missing.csv: No such file or directory"),
    ("a,b\n1,2\n", ["log.csv", "-o", "out.png"], 1, "not an opm power log (columns: a, b)"),
    ("time,power_dbm,power_mw,status\n", ["log.csv", "-o", "out.png"], 1, "no readings with a value"),
    ("time,power_dbm,power_mw,status\nyesterday,-3,0.5,ok\n", ["log.csv", "-o", "out.png"], 1,
     "log.csv:2: not a time stamp: 'yesterday'"),
    (SHORT_LOG, ["log.csv", "-o", "out.jpg"], 2, "out.jpg: the picture is .png or .svg"),
    (SHORT_LOG, ["log.csv"], 2, "the following arguments are required: -o/--output"),
], ids=["missing", "not-a-log", "empty", "bad-time", "bad-format", "no-output"])
def test_what_it_refuses(tmp_path, monkeypatch, setup, args, code, message):
    monkeypatch.chdir(tmp_path)
    if setup is not None:
        (tmp_path / "log.csv").write_text(setup)
    done = run_plot(*args)
    assert done.returncode == code
    assert message in done.stderr
    assert not (tmp_path / "out.png").exists()
