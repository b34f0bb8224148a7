"""Finding and loading libopm, and the C functions' signatures."""
import contextlib
import ctypes
import ctypes.util
import glob
import logging
import os
import platform
import threading
from typing import Any, Callable, Iterator, List, Mapping, Optional, Tuple

__all__ = ["load_library", "library_candidates", "LibraryNotFound"]

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class LibraryNotFound(OSError):
    """libopm could not be loaded from any of the places tried; `tried`
    lists each place with the reason it did not load. With OPM_LIBRARY set
    that file is the one place, and the message says it cannot be loaded."""

    def __init__(self, tried: List[str], chosen: Optional[str] = None):
        if chosen:
            message = f"OPM_LIBRARY={chosen} cannot be loaded: " + "; ".join(tried)
        else:
            message = "libopm not found; tried:\n  " + "\n  ".join(tried)
        super().__init__(message)
        self.tried = tried


def _file_names(system: str) -> List[str]:
    if system == "Windows":
        return ["opm.dll"]
    if system == "Darwin":
        return ["libopm.0.dylib", "libopm.dylib"]
    return ["libopm.so.0", "libopm.so"]


def _installed_dir(package_dir: str) -> Optional[str]:
    """Where `cmake --install` put the library, as it recorded next to this
    package (a path relative to the package's folder); None otherwise."""
    try:
        from . import _installed  # type: ignore[attr-defined]  # written by cmake --install
    except ImportError:
        return None
    return os.path.normpath(os.path.join(package_dir, str(_installed.LIBRARY_DIR)))


def library_candidates(system: Optional[str] = None, environ: Optional[Mapping[str, str]] = None,
                       package_dir: str = PACKAGE_DIR,
                       installed_dir: Optional[str] = None) -> List[Tuple[Optional[str], str]]:
    """The places libopm is looked for, in order, as (path, where) pairs:

    1. the file named by the environment variable OPM_LIBRARY; when it is
       set, it is the only place: a file that does not load is an error
       that says so, never a quiet fall back on another library;
    2. the package's own folder (a library copied next to it);
    3. the library folder of the installation the package came with
       (`cmake --install` records it);
    4. the build folders (build*) of a source tree the package lives in;
    5. the system's search: the plain file name, which the dynamic loader
       looks up (LD_LIBRARY_PATH, the cache), and what ctypes.util finds
       (on Windows, opm.dll on PATH).

    `system` is a platform.system() name, so the order for another system
    can be seen on this one."""
    system = system or platform.system()
    environ = os.environ if environ is None else environ
    if installed_dir is None:
        installed_dir = _installed_dir(package_dir)
    names = _file_names(system)
    chosen = environ.get("OPM_LIBRARY") or None
    if chosen:
        return [(chosen, "OPM_LIBRARY")]
    # An unset variable stays in the list, so that a failed search says so.
    places: List[Tuple[Optional[str], str]] = [(None, "OPM_LIBRARY")]
    places += [(os.path.join(package_dir, name), "the package's folder") for name in names]
    if installed_dir:
        places += [(os.path.join(installed_dir, name), "the installation") for name in names]
    source_root = os.path.dirname(os.path.dirname(package_dir))
    for build in sorted(glob.glob(os.path.join(source_root, "build*"))):
        places += [(os.path.join(build, name), "a build folder") for name in names]
    places.append((names[0], "the system's library search"))
    found = ctypes.util.find_library("opm") if system == platform.system() else None
    if found and found != names[0]:
        places.append((found, "ctypes.util.find_library"))
    return places


def _attempts(places: List[Tuple[Optional[str], str]],
              loader: Callable[[str], Any]) -> Iterator[Tuple[Optional[str], Any, str]]:
    for path, where in places:
        if path is None:
            yield path, None, f"{where}: not set"
            continue
        # A path with a folder that names no file is not worth a load: say
        # so rather than quote the loader's longer text.
        if os.path.dirname(path) and not os.path.exists(path):
            yield path, None, f"{path} ({where}): no such file"
            continue
        try:
            yield path, loader(path), ""
        except OSError as error:
            yield path, None, f"{path} ({where}): {error}"


def open_first(places: List[Tuple[Optional[str], str]],
               loader: Callable[[str], Any] = ctypes.CDLL) -> Tuple[str, Any]:
    """Loads the first of `places` that loads; raises LibraryNotFound with
    every place tried and why it failed."""
    tried: List[str] = []
    for path, handle, why in _attempts(places, loader):
        if handle is not None and path is not None:
            return path, handle
        tried.append(why)
    chosen = places[0][0] if len(places) == 1 and places[0][1] == "OPM_LIBRARY" else None
    raise LibraryNotFound(tried, chosen)


def _declare(lib: Any) -> Any:
    port = ctypes.c_char_p
    text = [port, ctypes.c_char_p, ctypes.c_int]
    integers = [ctypes.POINTER(ctypes.c_int), ctypes.c_int]
    signatures = {
        "openMonitor": (ctypes.c_int, [port]),
        "closeMonitor": (ctypes.c_int, [port]),
        "isOpen": (ctypes.c_int, [port]),
        "flush": (ctypes.c_int, [port]),
        "getWavelength": (ctypes.c_int, [port]),
        "setWavelength": (ctypes.c_int, [port, ctypes.c_int]),
        "getPower": (ctypes.c_double, [port]),
        "getPowerFloor": (ctypes.c_double, [port]),
        "setTimeLimit": (ctypes.c_int, [port, ctypes.c_int]),
        "getChannel": (ctypes.c_int, [port]),
        "getSampleRate": (ctypes.c_char, [port]),
        "setSampleRate": (ctypes.c_int, [port, ctypes.c_char]),
        "getPolarization": (ctypes.c_int, [port]),
        "setPolarization": (ctypes.c_int, [port, ctypes.c_int]),
        "getMode": (ctypes.c_char, [port]),
        "setMode": (ctypes.c_int, [port, ctypes.c_char]),
        "getBatteryPower": (ctypes.c_int, [port]),
        "getSerial": (ctypes.c_int, text),
        "getModel": (ctypes.c_int, text),
        "getRevInfo": (ctypes.c_int, text),
        "getLastError": (ctypes.c_int, text),
        "assignChannel": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
        "getCallStatus": (ctypes.c_int, []),
        "getFailureKind": (ctypes.c_int, []),
        "getPortStatus": (ctypes.c_int, [port]),
        "getPortFailureKind": (ctypes.c_int, [port]),
        "getSupportedWavelengths": (ctypes.c_int, [port, *integers]),
        "getKnownWavelengths": (ctypes.c_int, integers),
        "getLibraryVersion": (ctypes.c_char_p, []),
        # Finding ports.
        "listPorts": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        "getLatencyTimer": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
        "getPowerReading": (ctypes.c_double, [port, ctypes.POINTER(ctypes.c_int)]),
        "startSupervisor": (ctypes.c_void_p, [port, ctypes.c_void_p]),
        "nextSupervisorRow": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]),
        "stopSupervisor": (None, [ctypes.c_void_p]),
        "freeSupervisor": (None, [ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_library: Any = None
_library_path: Optional[str] = None
_loading = threading.Lock()


def load_library(path: Optional[str] = None) -> Any:
    """Loads libopm once and returns its ctypes handle; later calls return
    the same handle. A `path` loads that file instead (only before the
    library is in use: monitors stay with the library that opened them).
    Raises LibraryNotFound (an OSError) with every place tried."""
    global _library, _library_path
    with _loading:
        if path is None and _library is not None:
            return _library
        places: List[Tuple[Optional[str], str]] = [(path, "the path given")] if path else library_candidates()
        with _wire_trace():
            found, handle = open_first(places)
        _library, _library_path = _declare(handle), found
        return _library


@contextlib.contextmanager
def _wire_trace() -> Iterator[None]:
    """Routes the library's wire trace into logging.getLogger("opm.wire")
    at DEBUG, one record a line, when that logger is enabled for DEBUG as
    the library loads and OPM_TRACE is not set (the library reads OPM_TRACE
    once, at its load: it is pointed at a pipe that a thread of ours
    reads). Otherwise nothing changes, and the trace costs nothing.
    POSIX systems only (the pipe is named through /dev/fd)."""
    wire = logging.getLogger("opm.wire")
    if os.environ.get("OPM_TRACE") or os.name != "posix" or not os.path.isdir("/dev/fd") \
            or not wire.isEnabledFor(logging.DEBUG):
        yield
        return
    read_end, write_end = os.pipe()
    os.environ["OPM_TRACE"] = f"/dev/fd/{write_end}"
    try:
        yield
    except BaseException:
        os.close(read_end)
        raise
    finally:
        # The library opened a descriptor of its own; children of this
        # process get no OPM_TRACE.
        del os.environ["OPM_TRACE"]
        os.close(write_end)
    threading.Thread(target=_log_lines, args=(read_end, wire), name="opm wire trace", daemon=True).start()


def _log_lines(fd: int, wire: logging.Logger) -> None:
    with os.fdopen(fd, "r", encoding="ascii", errors="replace") as lines:
        for line in lines:
            wire.debug("%s", line.rstrip("\n"))


def library_path() -> Optional[str]:
    """The file libopm was loaded from, None before it is loaded."""
    return _library_path
