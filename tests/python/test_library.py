"""Finding the library, the package's installation, its constants."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import opm
from opm import _library
from conftest import python_env

SOURCE = os.environ.get("OPM_TEST_SOURCE", "")


def test_the_installed_package_loads_the_installed_library(prefix):
    opm.load_library()
    assert os.path.dirname(opm.__file__).startswith(prefix + os.sep)
    assert opm.library_path().startswith(prefix + os.sep)
    assert os.path.basename(opm.library_path()) == "libopm.so.0"


def test_version_is_the_librarys():
    assert opm.__version__ == os.environ["OPM_TEST_VERSION"]
    assert opm.load_library().getLibraryVersion().decode() == opm.__version__


def test_constants_are_the_headers():
    with open(os.path.join(SOURCE, "include", "opm", "opm.h")) as f:
        header = f.read()
    defined = dict(re.findall(r"^#define (OPM_\w+) (\S+)", header, re.M))
    assert float(defined["OPM_NO_READING"]) == opm.NO_READING
    assert float(defined["OPM_BELOW_FLOOR"]) == opm.BELOW_FLOOR
    for status in opm.CallStatus:
        assert int(defined[f"OPM_STATUS_{status.name}"]) == status
    assert opm.known_wavelengths() == (1550, 1310, 1480, 850, 980)


def test_importing_the_package_loads_neither_numpy_nor_matplotlib():
    code = ("import sys, opm, opm.plot, opm.ports; opm.load_library(); "
            "print(sorted(m for m in ('numpy', 'matplotlib') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", code], env=python_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# ---- the search, for Linux and for Windows ----------------------------------

def places(system, tmp_path, environ):
    return [path for path, _ in opm.library_candidates(system=system, environ=environ,
                                                       package_dir=str(tmp_path / "site" / "opm"),
                                                       installed_dir=str(tmp_path / "lib"))]


@pytest.mark.parametrize("system, names", [
    ("Linux", ["libopm.so.0", "libopm.so"]),
    ("Windows", ["opm.dll"]),
])
def test_the_search_order(tmp_path, system, names):
    chosen = str(tmp_path / "chosen" / names[0])
    package, installed = tmp_path / "site" / "opm", tmp_path / "lib"
    expected = [chosen] + [str(package / n) for n in names] + [str(installed / n) for n in names] + [names[0]]
    # What ctypes.util.find_library finds on this machine may follow.
    assert places(system, tmp_path, {"OPM_LIBRARY": chosen})[:len(expected)] == expected
    assert places(system, tmp_path, {})[0] is None  # OPM_LIBRARY unset: listed as such


@pytest.mark.parametrize("system", ["Linux", "Windows"])
def test_the_first_place_that_loads_wins(tmp_path, system):
    name = "opm.dll" if system == "Windows" else "libopm.so.0"
    (tmp_path / "site" / "opm").mkdir(parents=True)
    (tmp_path / "lib").mkdir()
    beside, installed = tmp_path / "site" / "opm" / name, tmp_path / "lib" / name
    installed.write_bytes(b"")
    loaded = []

    def loader(path):
        loaded.append(path)
        return path

    found, _ = _library.open_first(opm.library_candidates(system, {}, str(beside.parent), str(tmp_path / "lib")),
                                   loader)
    assert found == str(installed)
    beside.write_bytes(b"")
    found, _ = _library.open_first(opm.library_candidates(system, {}, str(beside.parent), str(tmp_path / "lib")),
                                   loader)
    assert found == str(beside)
    chosen = tmp_path / "chosen.dll"
    chosen.write_bytes(b"")
    found, _ = _library.open_first(
        opm.library_candidates(system, {"OPM_LIBRARY": str(chosen)}, str(beside.parent), str(tmp_path / "lib")),
        loader)
    assert found == str(chosen)
    # A missing file is reported, not handed to the loader.
    assert all(os.path.exists(path) or not os.path.dirname(path) for path in loaded)


def test_a_failed_search_names_every_place_and_why(tmp_path):
    def loader(path):
        raise OSError(f"{path}: cannot open shared object file")

    candidates = opm.library_candidates("Windows", {}, str(tmp_path / "opm"), str(tmp_path / "lib"))
    with pytest.raises(opm.LibraryNotFound) as caught:
        _library.open_first(candidates, loader)
    message = str(caught.value)
    assert "OPM_LIBRARY: not set" in message
    for path, where in candidates[1:]:
        assert path in message and where in message
    assert str(tmp_path / "opm" / "opm.dll") + " (the package's folder): no such file" in message
    assert "opm.dll (the system's library search): opm.dll: cannot open shared object file" in message
    assert isinstance(caught.value, OSError)


def test_a_package_without_a_library_says_where_it_looked(tmp_path):
    """A copy of the package alone, with OPM_LIBRARY naming a missing file:
    the error lists that file, the package's folder, and the rest."""
    shutil.copytree(os.path.dirname(opm.__file__), tmp_path / "opm",
                    ignore=shutil.ignore_patterns("_installed.py", "__pycache__"))
    env = python_env()
    env["PYTHONPATH"] = str(tmp_path)
    env["OPM_LIBRARY"] = str(tmp_path / "nowhere" / "libopm.so.0")
    env["LD_LIBRARY_PATH"] = ""
    done = subprocess.run([sys.executable, "-c", "import opm; opm.Monitor('/dev/null')"], env=env,
                          capture_output=True, text=True)
    if done.returncode == 0 or "LibraryNotFound" not in done.stderr:
        pytest.skip("a libopm is installed on this system's library path")
    assert str(tmp_path / "nowhere" / "libopm.so.0") + " (OPM_LIBRARY): no such file" in done.stderr
    assert str(tmp_path / "opm" / "libopm.so.0") + " (the package's folder): no such file" in done.stderr
    assert "libopm.so.0 (the system's library search)" in done.stderr


def test_pip_installs_the_package_offline(tmp_path):
    """pip install --no-build-isolation, from a copy of the source folder
    (setuptools builds in the tree it is given)."""
    source = tmp_path / "source"
    shutil.copytree(os.path.join(SOURCE, "python"), source, ignore=shutil.ignore_patterns("__pycache__"))
    target = tmp_path / "target"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--disable-pip-version-check", "--no-warn-script-location", "-q",
                           "--target", str(target), str(source)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    env = python_env()
    env["PYTHONPATH"] = str(target)
    env["OPM_LIBRARY"] = opm.library_path() or ""
    done = subprocess.run([sys.executable, "-c", "import opm; opm.load_library(); print(opm.__version__, "
                           "opm.__file__, opm.library_path())"], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    version, module, library = done.stdout.split()
    assert version == opm.__version__
    assert module.startswith(str(target))
    assert library == opm.library_path()
