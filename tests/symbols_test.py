#!/usr/bin/env python3
"""The dynamic symbols that libopm.so defines are exactly its interface.

    symbols_test.py NM LIBRARY
    symbols_test.py OBJDUMP opm.dll

Lists the defined dynamic symbols with `NM -D --defined-only -C` and
compares their names with the interface: the port-keyed C functions, which
opm.h declares (its OPM_API declarations are their one list), and the C++
names below, the public members of opm::PowerMonitor (and, in libopm.so
only, of opm::UnitSupervisor) and the free functions. Anything more (a
Boost or standard library instantiation, typeinfo, an internal function) or
anything missing fails the test with the difference. In libopm.so every
symbol carries a version of cmake/libopm.map, and the map names exactly the
C functions of opm.h and the free C++ functions below (a function added to
one and not the other fails here). For a Windows DLL the names come from
its export table (`OBJDUMP -p`), demangled by the c++filt beside OBJDUMP.
"""
import os
import re
import subprocess
import sys

VERSION_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cmake", "libopm.map")
C_HEADER = os.path.join(os.path.dirname(VERSION_SCRIPT), os.pardir, "include", "opm", "opm.h")


def c_functions():
    """The C functions that opm.h declares (OPM_API ... name(...))."""
    return set(re.findall(r"^OPM_API\b[^;(]*?\b(\w+)\s*\(", open(C_HEADER).read(), re.M))


# The C functions must be plain (unmangled) code symbols.
C_FUNCTIONS = c_functions()

# The free C++ functions (opm/PowerMonitor.h), which cmake/libopm.map names
# one by one.
CXX_FUNCTIONS = {
    "opm::libraryVersion()",
    "opm::traceWriteError()",
}

EXPECTED = C_FUNCTIONS | CXX_FUNCTIONS | {
    # The class.
    "opm::PowerMonitor::PowerMonitor(char const*)",
    "opm::PowerMonitor::PowerMonitor(opm::PowerMonitor const&)",
    "opm::PowerMonitor::operator=(opm::PowerMonitor const&)",
    "opm::PowerMonitor::~PowerMonitor()",
    "opm::PowerMonitor::open()",
    "opm::PowerMonitor::close()",
    "opm::PowerMonitor::isOpen()",
    "opm::PowerMonitor::flush()",
    "opm::PowerMonitor::getLastError()",
    "opm::PowerMonitor::setTimeLimit(int)",
    "opm::PowerMonitor::getModel()",
    "opm::PowerMonitor::getSerial()",
    "opm::PowerMonitor::getRevInfo()",
    "opm::PowerMonitor::getChannel()",
    "opm::PowerMonitor::assignChannel(char const*, int)",
    "opm::PowerMonitor::getPower()",
    "opm::PowerMonitor::getBatteryPower()",
    "opm::PowerMonitor::getWavelength()",
    "opm::PowerMonitor::setWavelength(int)",
    "opm::PowerMonitor::getSampleRate()",
    "opm::PowerMonitor::setSampleRate(char)",
    "opm::PowerMonitor::getMode()",
    "opm::PowerMonitor::setMode(char const*)",
    "opm::PowerMonitor::getPolarization()",
    "opm::PowerMonitor::setPolarization(char const*)",
    "opm::PowerMonitor::supportsWavelength(int) const",
    "opm::PowerMonitor::hasPolarization() const",
    "opm::PowerMonitor::powerFloorDbm() const",
    "opm::PowerMonitor::supportedWavelengths() const",
    "opm::PowerMonitor::callStatus()",
    "opm::PowerMonitor::failureKind()",
    "opm::PowerMonitor::exchangeLine(char const*)",
    "opm::PowerMonitor::changesSetting(char const*)",
}
# libopm.so only: the supervisor of a unit in a long run, by member name (its
# argument types are spelled differently by each standard library). opm.dll
# exports what its zip documents, which holds no header of it.
SHARED_OBJECT_ONLY = {
    "opm::UnitSupervisor::UnitSupervisor",
    "opm::UnitSupervisor::~UnitSupervisor",
    "opm::UnitSupervisor::start",
    "opm::UnitSupervisor::requestStop",
    "opm::UnitSupervisor::join",
    "opm::UnitSupervisor::state",
    "opm::UnitSupervisor::port",
    "opm::UnitSupervisor::neverASerialPort",
    "opm::UnitSupervisor::kindWord",
}
BY_MEMBER_NAME = "opm::UnitSupervisor::"


def version_nodes():
    """The version nodes that cmake/libopm.map defines."""
    return set(re.findall(r"^([A-Za-z_][\w.]*)\s*\{", open(VERSION_SCRIPT).read(), re.M))


def version_script_names():
    """The C names and the quoted C++ names that cmake/libopm.map lists
    under global: (its patterns, such as opm::PowerMonitor::*, left out)."""
    text = re.sub(r"/\*.*?\*/", "", open(VERSION_SCRIPT).read(), flags=re.S)
    c_names, cxx_names = set(), set()
    for section in re.findall(r"global:(.*?)local:", text, re.S):
        cxx_blocks = re.findall(r'extern\s+"C\+\+"\s*\{(.*?)\}\s*;', section, re.S)
        for block in cxx_blocks:
            cxx_names |= set(re.findall(r'"([^"]+)"', block))
        plain = re.sub(r'extern\s+"C\+\+"\s*\{.*?\}\s*;', "", section, flags=re.S)
        c_names |= set(re.findall(r"^\s*(\w+)\s*;", plain, re.M))
    return c_names, cxx_names


def defined_symbols(nm, library):
    """(type, name) of each defined dynamic symbol, names demangled, and the
    names that carry no version of cmake/libopm.map."""
    output = subprocess.run(
        [nm, "-D", "--defined-only", "-C", library],
        check=True, capture_output=True, text=True).stdout
    nodes = version_nodes()
    symbols = set()
    unversioned = set()
    for line in output.splitlines():
        # "<address> <type> <name>[@@VERSION]", the name possibly with blanks.
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        kind, name = parts[1], parts[2]
        if kind == "A" and name in nodes:
            continue  # the definition of a version node itself
        name, at, version = name.partition("@")
        if not at or version.lstrip("@") not in nodes:
            unversioned.add(name)
        symbols.add((kind, name))
    return symbols, unversioned


def dll_exports(objdump, library):
    """(type, name) of each name in a DLL's export table, names demangled.

    The table does not say code or data; the C functions count as code when
    they are exported under their plain names."""
    output = subprocess.run([objdump, "-p", library], check=True,
                            capture_output=True, text=True).stdout
    table = output.split("[Ordinal/Name Pointer] Table", 1)
    mangled = []
    if len(table) == 2:
        for line in table[1].splitlines()[1:]:
            parts = line.split("]", 1)
            if len(parts) != 2 or not line.strip().startswith("["):
                break
            mangled.append(parts[1].strip())
    cxxfilt = objdump[: -len("objdump")] + "c++filt"
    # Export names carry no leading underscore, also on 32-bit Windows,
    # where c++filt would otherwise take one off first.
    names = subprocess.run([cxxfilt, "--no-strip-underscore"], input="\n".join(mangled), check=True,
                           capture_output=True, text=True).stdout.splitlines()
    return {("T", name) for name in names if name}


def without_calling_convention():
    """The C functions that opm.h declares without OPM_CALL: a caller whose
    default convention is another (stdcall on 32-bit Windows) would call
    them wrong."""
    declarations = re.findall(r"^OPM_API\b[^;(]*\(", open(C_HEADER).read(), re.M)
    return sorted(re.findall(r"(\w+)\s*\($", d)[0] for d in declarations if "OPM_CALL" not in d)


def by_member(name):
    """A member of a class listed by member name, without its arguments."""
    if not name.startswith(BY_MEMBER_NAME):
        return name
    return name.split("(", 1)[0].split("[abi:", 1)[0]


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    expected = set(EXPECTED)
    unversioned = set()
    if argv[2].lower().endswith(".dll"):
        symbols = dll_exports(argv[1], argv[2])
    else:
        symbols, unversioned = defined_symbols(argv[1], argv[2])
        expected |= SHARED_OBJECT_ONLY
    symbols = {(kind, by_member(name)) for kind, name in symbols}
    names = {name for _, name in symbols}
    ok = True
    map_c, map_cxx = version_script_names()
    # What is wrong, and the names it is wrong of.
    faults = [
        ("declared in opm.h but not named in cmake/libopm.map:", C_FUNCTIONS - map_c),
        ("named in cmake/libopm.map but not declared in opm.h:", map_c - C_FUNCTIONS),
        ("a free C++ function of cmake/libopm.map or of this test, not both:", map_cxx ^ CXX_FUNCTIONS),
        ("declared in opm.h without OPM_CALL:", without_calling_convention()),
        ("without a version of cmake/libopm.map (%s):" % ", ".join(sorted(version_nodes())), unversioned),
        ("exported but not part of the interface:", names - expected),
        ("missing from the exports:", expected - names),
    ]
    for message, wrong in faults:
        for name in sorted(wrong):
            print(message, name)
            ok = False
    for kind, name in sorted(symbols):
        if name in C_FUNCTIONS and kind != "T":
            print("not a plain code symbol (%s): %s" % (kind, name))
            ok = False
    if ok:
        print("%d exported names, as expected" % len(names))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
