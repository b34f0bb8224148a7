#!/usr/bin/env python3
"""The release files of make dist, as a user would take them.

    check_dist.py --dist DIR --work DIR

- Each Windows zip: the files it lists and no others; PE32+ or PE32; the
  DLL's exports against the exact list (tests/symbols_test.py) and its
  imports (no runtime DLL to ship); the version resources of both; stripped;
  README-windows.txt covers every C function of opm.h; a C program compiled
  by clang in MSVC mode and linked by lld-link against opm.lib runs under
  Wine against a simulated unit (the 32-bit one where Wine's 32-bit side is
  installed, make deps-wine32).
- The .deb: unpacked with dpkg-deb -x, it holds what it says; opm --version;
  a C program built through pkg-config and a C++ one through find_package
  run against its opm-sim; the Python package in it finds its library; lintian
  reports no errors.
- The wheels (distribution opm-power-monitor): RECORD matches; py.typed and
  the metadata (licence, home page, extras); the Linux wheel's manylinux tag
  against the glibc symbol versions and libraries its library needs; it
  installs offline into a plain virtual environment and reads a simulated
  unit with no OPM_LIBRARY, and tests/dist/wheel_user.py runs there (time
  limits, waiting for a port, the exceptions, a closed monitor, ...).

The simulated unit is the .deb's opm-sim. Work files go under --work.
"""
import argparse
import base64
import csv
import glob
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "differential"))
import run as differential  # noqa: E402  (its Wine prefix and opm-sim helpers)

ARCHES = {
    # arch: (MinGW triplet, PE machine, optional-header magic, clang target, wheel platform)
    "win64": ("x86_64-w64-mingw32", 0x8664, 0x20B, "x86_64-pc-windows-msvc", "win_amd64"),
    "win32": ("i686-w64-mingw32", 0x14C, 0x10B, "i686-pc-windows-msvc", "win32"),
}
ZIP_FILES = ["bin/opm.dll", "bin/opm.exe", "lib/opm.lib", "lib/libopm.dll.a", "lib/opm.def",
             "include/opm/opm.h", "include/opm/PowerMonitor.h", "include/opm/opm_export.h",
             "README-windows.txt"]
# What every Windows has; anything else (libstdc++-6.dll, libgcc_s_*.dll,
# libwinpthread-1.dll) would have to be shipped.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll"}
MODEL = "AB14 10XY"


class Checks:
    def __init__(self):
        self.results = []

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok)))
        print("%-4s %s" % ("ok" if ok else "FAIL", name), flush=True)
        if not ok and detail:
            print("     " + str(detail).rstrip().replace("\n", "\n     "), flush=True)
        return ok


def c_functions():
    """The C functions opm.h declares."""
    header = open(os.path.join(SOURCE, "include", "opm", "opm.h")).read()
    return re.findall(r"OPM_API\s[^;(]*?\b(\w+)\s*\(", header)


def sim(deb_root, *options):
    """The .deb's opm-sim (it needs no libopm) in the background."""
    tool = os.path.join(deb_root, "usr", "bin", "opm-sim")
    return differential.Sim(tool, ["--model", MODEL] + list(options))


# ---- PE files ----------------------------------------------------------------

def pe_header(data):
    """(machine, optional-header magic, characteristics) of a PE file."""
    if data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, offset + 4)
    magic = struct.unpack_from("<H", data, offset + 24)[0]
    return machine, magic, characteristics


def version_resource(data):
    """The fixed file and product versions and the version strings of a PE
    file's version resource."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, at + 8)
    numbers = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for key in ("FileVersion", "ProductVersion", "ProductName", "CompanyName"):
        found = re.search(re.escape((key + "\0").encode("utf-16-le")) + rb"(?:\0\0)*((?:[^\0].|\0[^\0])*?)\0\0",
                          data, re.S)
        if found:
            raw = found.group(1)
            strings[key] = raw[: len(raw) // 2 * 2].decode("utf-16-le", "replace")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def objdump(triplet, *args):
    return subprocess.run([triplet + "-objdump"] + list(args), check=True, capture_output=True,
                          text=True).stdout


# ---- The zips ------------------------------------------------------------------

def check_zip(checks, dist, version, arch, work, wine, deb_root):
    triplet, machine, magic, target, _ = ARCHES[arch]
    path = os.path.join(dist, "opm-%s-%s.zip" % (version, arch))
    if not checks.check("%s: %s exists" % (arch, os.path.basename(path)), os.path.exists(path)):
        return
    top = "opm-%s-%s/" % (version, arch)
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        checks.check("%s: the zip holds the listed files" % arch, names == sorted(top + n for n in ZIP_FILES),
                     "expected %s\ngot %s" % (sorted(ZIP_FILES), names))
        tree = os.path.join(work, arch)
        shutil.rmtree(tree, ignore_errors=True)
        archive.extractall(tree)
    tree = os.path.join(tree, top)
    dll = os.path.join(tree, "bin", "opm.dll")
    exe = os.path.join(tree, "bin", "opm.exe")
    if not os.path.exists(dll):
        return
    for name, file, dll_bit in (("opm.dll", dll, True), ("opm.exe", exe, False)):
        header = pe_header(open(file, "rb").read())
        ok = header and header[0] == machine and header[1] == magic and bool(header[2] & 0x2000) == dll_bit
        checks.check("%s: %s is %s" % (arch, name, "PE32+" if magic == 0x20B else "PE32"), ok,
                     "header %r" % (header,))
        sections = objdump(triplet, "-h", file)
        checks.check("%s: %s is stripped (%d bytes)" % (arch, name, os.path.getsize(file)),
                     ".debug" not in sections and "no symbols" in objdump(triplet, "-t", file))
    exports = subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "symbols_test.py"),
                              triplet + "-objdump", dll], capture_output=True, text=True)
    checks.check("%s: opm.dll exports exactly the interface" % arch, exports.returncode == 0,
                 exports.stdout + exports.stderr)
    for name, file, allowed in (("opm.dll", dll, SYSTEM_DLLS), ("opm.exe", exe, SYSTEM_DLLS | {"opm.dll"})):
        imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", objdump(triplet, "-p", file))}
        checks.check("%s: %s imports only system DLLs" % (arch, name), imports <= allowed,
                     "imports %s" % sorted(imports))
    numeric = version + ".0"
    for name, file in (("opm.dll", dll), ("opm.exe", exe)):
        resource = version_resource(open(file, "rb").read())
        ok = (resource and resource[0] == numeric and resource[1] == numeric
              and resource[2].get("FileVersion") == version and resource[2].get("ProductVersion") == version
              and resource[2].get("ProductName") == "opm" and "CompanyName" not in resource[2])
        checks.check("%s: %s's version resource says %s" % (arch, name, version), ok, repr(resource))
    for header in ("opm.h", "PowerMonitor.h"):
        same = open(os.path.join(tree, "include", "opm", header), "rb").read() == \
            open(os.path.join(SOURCE, "include", "opm", header), "rb").read()
        checks.check("%s: include/opm/%s is the source's" % (arch, header), same)
    readme = open(os.path.join(tree, "README-windows.txt"), newline="").read()
    missing = [f for f in c_functions() if not re.search(r"^  %s\s" % f, readme, re.M)]
    checks.check("%s: README-windows.txt has a row for each C function" % arch,
                 not missing and "@" not in readme.replace("@4", "") and "\r\n" in readme,
                 "no row for %s" % missing if missing else "placeholders or line ends left")
    checks.check("%s: opm.def names every C function" % arch,
                 set(c_functions()) <= set(re.findall(r"^\s*(\w+)", open(os.path.join(tree, "lib", "opm.def")).read(),
                                                      re.M)))
    msvc_link(checks, arch, tree, work, wine, deb_root)


def msvc_link(checks, arch, tree, work, wine, deb_root):
    """clang in MSVC mode, lld-link and opm.lib; the program under Wine."""
    triplet, _, _, target, _ = ARCHES[arch]
    if not (shutil.which("clang") and shutil.which("lld-link")):
        checks.check("%s: MSVC-style link (skipped: no clang or lld-link)" % arch, True)
        return
    build = os.path.join(work, arch + "-msvc")
    os.makedirs(build, exist_ok=True)
    obj = os.path.join(build, "msvc_consumer.obj")
    program = os.path.join(tree, "bin", "msvc_consumer.exe")
    compiled = subprocess.run(["clang", "--target=" + target, "-ffreestanding", "-fno-builtin", "-O1",
                               "-Wall", "-Werror", "-I", os.path.join(tree, "include"), "-c",
                               os.path.join(HERE, "msvc_consumer.c"), "-o", obj],
                              capture_output=True, text=True)
    kernel32 = "/usr/%s/lib/libkernel32.a" % triplet
    # MinGW's import library of KERNEL32 carries no SEH tables, which
    # lld-link asks of 32-bit objects unless told otherwise.
    safeseh = ["/safeseh:no"] if arch == "win32" else []
    linked = compiled.returncode == 0 and subprocess.run(
        ["lld-link", "/nologo", "/entry:start", "/subsystem:console", "/nodefaultlib", "/out:" + program]
        + safeseh + [obj, os.path.join(tree, "lib", "opm.lib"), kernel32], capture_output=True, text=True)
    ok = compiled.returncode == 0 and linked.returncode == 0
    if not checks.check("%s: a C program links against opm.lib (clang MSVC mode, lld-link)" % arch, ok,
                        compiled.stderr + (linked.stdout + linked.stderr if linked else "")):
        return
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", objdump(triplet, "-p", program))}
    checks.check("%s: the program imports opm.dll" % arch, "opm.dll" in imports, sorted(imports))
    if wine is None:
        checks.check("%s: the program under Wine (skipped: %s)" % (arch, "no Wine"), True)
        return
    if arch == "win32" and not wine32_installed():
        checks.check("%s: the program under Wine (skipped: no wine32, make deps-wine32)" % arch, True)
        return
    unit = sim(deb_root)
    try:
        result = wine.run(program, [wine.map_port(unit.port)], 120)
    finally:
        unit.stop()
    expected = "version %s\r\nmodel %s\r\npower x100 -3085\r\n" % (version_of(tree), MODEL)
    out = result.stdout.replace("\r\n", "\n")
    checks.check("%s: the program reads the simulated unit under Wine" % arch,
                 result.returncode == 0 and out == expected.replace("\r\n", "\n"),
                 "exit status %d\n%s%s" % (result.returncode, result.stdout, result.stderr))


def version_of(tree):
    return re.search(r"opm-([^/]+)-win(?:32|64)", tree).group(1)


def wine32_installed():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "wine32:i386"], capture_output=True, text=True)
    return "install ok installed" in done.stdout


# ---- The Debian package ----------------------------------------------------------

def deb_path(dist, version):
    return os.path.join(dist, "opm_%s_amd64.deb" % version)


def check_deb(checks, dist, version, work):
    deb = deb_path(dist, version)
    if not checks.check("deb: %s exists" % os.path.basename(deb), os.path.exists(deb)):
        return None
    root = os.path.join(work, "deb-root")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                                        text=True).stdout.strip()
    checks.check("deb: Package opm, Version %s, Architecture amd64" % version,
                 (field("Package"), field("Version"), field("Architecture")) == ("opm", version, "amd64"))
    depends = field("Depends")
    checks.check("deb: Depends names no Boost (it is inside libopm)", depends and "boost" not in depends,
                 depends)
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                               text=True).stdout.strip() or "x86_64-linux-gnu"
    lib = "usr/lib/%s" % multiarch
    expected = [
        "%s/libopm.so.%s" % (lib, version), "%s/libopm.so.0" % lib, "%s/libopm.so" % lib,
        "usr/include/opm/opm.h", "usr/include/opm/PowerMonitor.h", "usr/include/opm/opm_export.h",
        "%s/cmake/opm/opmConfig.cmake" % lib, "%s/cmake/opm/opmConfigVersion.cmake" % lib,
        "%s/cmake/opm/opmTargets.cmake" % lib, "%s/pkgconfig/opm.pc" % lib,
        "usr/bin/opm", "usr/bin/opm-sim",
        "usr/share/man/man1/opm.1.gz", "usr/share/man/man1/opm-sim.1.gz",
        "usr/share/bash-completion/completions/opm", "usr/share/bash-completion/completions/opm-sim",
        "usr/lib/udev/rules.d/60-opm.rules",
        "usr/lib/python3/dist-packages/opm/__init__.py", "usr/lib/python3/dist-packages/opm/_installed.py",
        "usr/share/doc/opm/copyright",
        "usr/share/doc/opm/examples/opm-alerts.yml", "usr/share/doc/opm/examples/opm-serve@.service",
        "usr/share/doc/opm/examples/lab.conf",
    ]
    missing = [p for p in expected if not os.path.lexists(os.path.join(root, p))]
    checks.check("deb: holds the library, headers, CMake and pkg-config files, tools, man pages, "
                 "completion, udev rule, Python package, examples", not missing, "missing %s" % missing)
    if missing:
        return None
    library = os.path.join(root, lib, "libopm.so.%s" % version)
    soname = re.search(r"\(SONAME\).*\[(.*)\]", subprocess.run(["readelf", "-d", library], capture_output=True,
                                                               text=True).stdout)
    checks.check("deb: the soname is libopm.so.0", soname and soname.group(1) == "libopm.so.0")
    checks.check("deb: libopm.so.0 and libopm.so lead to the library",
                 os.path.realpath(os.path.join(root, lib, "libopm.so")) == os.path.realpath(library))
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, lib))
    tool = subprocess.run([os.path.join(root, "usr", "bin", "opm"), "--version"], env=env,
                          capture_output=True, text=True)
    checks.check("deb: opm --version says %s" % version,
                 tool.stdout.strip() == "opm %s (libopm %s)" % (version, version), tool.stdout + tool.stderr)
    unit = sim(root)
    try:
        consumers(checks, root, lib, unit.port, work)
        python = subprocess.run(
            [sys.executable, "-c", "import opm; u = opm.Monitor(%r); print(u.model, u.power_dbm()); "
             "print(opm.library_path())" % unit.port],
            env=dict(os.environ, PYTHONPATH=os.path.join(root, "usr", "lib", "python3", "dist-packages"),
                     OPM_LIBRARY=""), capture_output=True, text=True, cwd=work)
    finally:
        unit.stop()
    lines = python.stdout.splitlines()
    checks.check("deb: its Python package loads its own libopm and reads the unit",
                 python.returncode == 0 and lines[:1] == ["%s -30.85" % MODEL]
                 and os.path.realpath(lines[1]) == os.path.realpath(os.path.join(root, lib, "libopm.so.0")),
                 python.stdout + python.stderr)
    lintian = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", deb],
                             capture_output=True, text=True)
    errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
    checks.check("deb: lintian reports no errors", lintian.returncode == 0 and not errors,
                 lintian.stdout + lintian.stderr)
    others = [line for line in lintian.stdout.splitlines() if line[:2] in ("W:", "I:")]
    if others:
        print("     lintian's warnings and notes:\n     " + "\n     ".join(others))
    return root


def consumers(checks, root, lib, port, work):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, lib, "pkgconfig"),
               LD_LIBRARY_PATH=os.path.join(root, lib))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opm"], env=env, capture_output=True, text=True)
    program = os.path.join(work, "pc_consumer")
    built = flags.returncode == 0 and subprocess.run(
        ["cc", "-std=c99", "-Wall", "-Werror", "-o", program, os.path.join(SOURCE, "tests", "package", "consumer.c")]
        + flags.stdout.split(), capture_output=True, text=True)
    ran = built and built.returncode == 0 and subprocess.run([program, port], env=env, capture_output=True,
                                                             text=True)
    checks.check("deb: a C program built through pkg-config reads the unit", ran and ran.returncode == 0,
                 flags.stderr + (built.stderr if built else "") + (ran.stdout + ran.stderr if ran else ""))
    cxx = os.path.join(work, "cmake_consumer")
    shutil.rmtree(cxx, ignore_errors=True)
    configure = subprocess.run(["cmake", "-S", os.path.join(SOURCE, "tests", "package", "cmake_consumer"),
                                "-B", cxx, "-DCMAKE_PREFIX_PATH=" + os.path.join(root, "usr"),
                                "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_DISABLE_FIND_PACKAGE_Boost=TRUE"],
                               capture_output=True, text=True)
    build = configure.returncode == 0 and subprocess.run(["cmake", "--build", cxx], capture_output=True, text=True)
    ran = build and build.returncode == 0 and subprocess.run([os.path.join(cxx, "consumer"), port], env=env,
                                                             capture_output=True, text=True)
    checks.check("deb: a C++ program built through find_package(opm) reads the unit", ran and ran.returncode == 0,
                 configure.stdout + configure.stderr + (build.stdout + build.stderr if build else "")
                 + (ran.stdout + ran.stderr if ran else ""))


# ---- The wheels --------------------------------------------------------------

def record_ok(path):
    """Every member but RECORD is in RECORD with its hash and size."""
    with zipfile.ZipFile(path) as archive:
        records = [name for name in archive.namelist() if name.endswith(".dist-info/RECORD")]
        if len(records) != 1:
            return False, "RECORD files: %s" % records
        rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(archive.read(records[0]).decode()))}
        for name in archive.namelist():
            if name == records[0]:
                continue
            data = archive.read(name)
            digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if rows.get(name) != [digest, str(len(data))]:
                return False, "%s: RECORD says %s" % (name, rows.get(name))
        return True, ""


# The wheels' distribution, in their file names.
WHEEL_NAME = "opm_power_monitor"
# What a library of a manylinux wheel may need beside glibc's symbol
# versions (PEP 600, the policies of auditwheel): glibc's own libraries and
# libgcc_s up to GCC_4.8.0 (manylinux2014's). libstdc++ is linked into the
# wheel's copy: Debian's asks for a GLIBCXX newer than any policy allows.
MANYLINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                       "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
MANYLINUX_GCC = (4, 8, 0)


def wheel_files(dist, version, platform):
    return sorted(glob.glob(os.path.join(dist, "%s-%s-py3-none-%s.whl" % (WHEEL_NAME, version, platform))))


def elf_needs(path):
    """The libraries an ELF file needs and the symbol versions it asks of
    them: ({"libc.so.6", ...}, {"GLIBC_2.34", ...})."""
    dynamic = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    versions = subprocess.run(["readelf", "-V", "-W", path], check=True, capture_output=True, text=True).stdout
    needs = versions.split(".gnu.version_r", 1)[1] if ".gnu.version_r" in versions else ""
    return (set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)),
            set(re.findall(r"Name: ([A-Z_]+_[0-9.]+)", needs)))


def check_manylinux(checks, path, library, work):
    """The wheel's tag against what its library needs: manylinux_2_Y asks
    for nothing newer than GLIBC_2.Y, and for no library but glibc's."""
    tag = re.search(r"-py3-none-manylinux_(\d+)_(\d+)_x86_64\.whl$", path)
    if not checks.check("wheel linux: tagged manylinux_2_Y_x86_64 (%s)" % os.path.basename(path), tag):
        return
    copy = os.path.join(work, "libopm.so.0")
    open(copy, "wb").write(library)
    needed, versions = elf_needs(copy)
    checks.check("wheel linux: its library needs only glibc's libraries and libgcc_s (no libstdc++)",
                 needed <= MANYLINUX_LIBRARIES, "needs %s" % sorted(needed - MANYLINUX_LIBRARIES))
    glibc = (int(tag.group(1)), int(tag.group(2)))

    def allowed(version):
        family, _, number = version.rpartition("_")
        number = tuple(int(n) for n in number.split("."))
        return (family == "GLIBC" and number[:2] <= glibc) or (family == "GCC" and number <= MANYLINUX_GCC)

    beyond = sorted(v for v in versions if not allowed(v))
    checks.check("wheel linux: no symbol version beyond GLIBC_%d.%d and GCC_4.8.0 (no GLIBCXX, CXXABI)" % glibc,
                 not beyond, "asks for %s" % beyond)


def check_wheels(checks, dist, version, work, deb_root):
    linux = None
    for platform, library, machine in (("manylinux_*_x86_64", "libopm.so.0", None),
                                       ("win_amd64", "opm.dll", 0x8664), ("win32", "opm.dll", 0x14C)):
        label = "linux" if machine is None else platform
        found = wheel_files(dist, version, platform)
        if not checks.check("wheel %s: one %s-%s-py3-none-%s.whl" % (label, WHEEL_NAME, version, platform),
                            len(found) == 1, found):
            continue
        path = found[0]
        ok, why = record_ok(path)
        checks.check("wheel %s: RECORD matches its files" % label, ok, why)
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            inside = archive.read("opm/" + library) if "opm/" + library in names else b""
            info = "%s-%s.dist-info/" % (WHEEL_NAME, version)
            meta = archive.read(info + "METADATA").decode() if info + "METADATA" in names else ""
        checks.check("wheel %s: holds opm/py.typed" % label, "opm/py.typed" in names)
        fields = [line.split(": ", 1) for line in meta.split("\n\n", 1)[0].splitlines() if ": " in line]
        extras = {value for key, value in fields if key == "Provides-Extra"}
        fields = dict(fields)
        checks.check("wheel %s: metadata names opm-power-monitor %s, MIT, a home page, the extras" % (label, version),
                     fields.get("Name") == "opm-power-monitor" and fields.get("Version") == version
                     and fields.get("License") == "MIT" and fields.get("Home-page", "").startswith("https://")
                     and {"numpy", "pandas", "matplotlib"} <= extras, meta)
        if machine:
            header = pe_header(inside)
            checks.check("wheel %s: carries opm/%s for its machine" % (label, library),
                         header and header[0] == machine)
        else:
            checks.check("wheel linux: carries opm/%s" % library, inside[:4] == b"\x7fELF")
            if inside[:4] == b"\x7fELF":
                check_manylinux(checks, path, inside, work)
            linux = path
    if linux is None or deb_root is None:
        return
    venv = os.path.join(work, "venv")
    shutil.rmtree(venv, ignore_errors=True)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    subprocess.run([python, "-m", "venv", venv], check=True)
    # Offline: no index, no cache, nothing but the file.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "OPM_", "LD_"))}
    env.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-deps", linux],
                             env=env, capture_output=True, text=True)
    if not checks.check("wheel linux: pip installs it offline in a plain venv", install.returncode == 0,
                        install.stdout + install.stderr):
        return
    unit = sim(deb_root)
    try:
        read = subprocess.run(
            [os.path.join(venv, "bin", "python"), "-c",
             "import opm, sys; u = opm.Monitor(sys.argv[1]); print(u.model, u.power_dbm()); "
             "print(opm.library_path()); print(opm.load_library().getLibraryVersion().decode())", unit.port],
            env=env, capture_output=True, text=True, cwd=work)
    finally:
        unit.stop()
    lines = read.stdout.splitlines()
    ok = (read.returncode == 0 and len(lines) == 3 and lines[0] == "%s -30.85" % MODEL
          and os.path.realpath(lines[1]).startswith(os.path.realpath(venv) + os.sep) and lines[2] == version)
    checks.check("wheel linux: reads the simulated unit with the library inside it", ok,
                 read.stdout + read.stderr)
    wheel_user(checks, venv, env, work, deb_root)


def wheel_user(checks, venv, env, work, deb_root):
    """tests/dist/wheel_user.py in the venv: the package as its users meet
    it, each of its lines a check."""
    trace = os.path.join(work, "wheel-user-trace")
    units = [sim(deb_root, "--trace", trace), sim(deb_root, "--silent", "rdpwr")]
    later = os.path.join(work, "later-port")
    if os.path.lexists(later):
        os.unlink(later)
    user = subprocess.Popen([os.path.join(venv, "bin", "python"), os.path.join(HERE, "wheel_user.py"),
                             units[0].port, units[1].port, later, trace], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=work)
    try:
        for line in user.stdout:
            line = line.rstrip("\n")
            if line == "waiting":
                os.symlink(units[0].port, later)
            elif line.startswith("ok "):
                checks.check("wheel linux, in use: " + line[3:], True)
            elif line.startswith("FAIL "):
                name, _, detail = line[5:].partition(": ")
                checks.check("wheel linux, in use: " + name, False, detail)
        user.wait(120)
        errors = user.stderr.read()
    finally:
        if user.poll() is None:
            user.kill()
            user.wait()
        for unit in units:
            unit.stop()
        if os.path.lexists(later):
            os.unlink(later)
    checks.check("wheel linux, in use: wheel_user.py ends well", user.returncode == 0, errors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    dist = os.path.abspath(args.dist)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    debs = glob.glob(os.path.join(dist, "opm_*_amd64.deb"))
    if len(debs) != 1:
        print("FAIL one .deb in %s: %s" % (dist, debs))
        return 1
    version = re.match(r"opm_(.+)_amd64\.deb", os.path.basename(debs[0])).group(1)
    checks = Checks()
    deb_root = check_deb(checks, dist, version, work)
    check_wheels(checks, dist, version, work, deb_root)
    wine = None
    if shutil.which("wine") and deb_root is not None:
        wine = differential.Wine(os.path.join(work, "wine"), "win64")
        wine.start()
    try:
        for arch in ARCHES:
            check_zip(checks, dist, version, arch, work, wine, deb_root)
    finally:
        if wine:
            wine.stop()
    passed = sum(1 for _, ok in checks.results if ok)
    total = len(checks.results)
    print("dist: %d of %d tests passed, %d failed" % (passed, total, total - passed))
    return 0 if passed == total else 1


if __name__ == "__main__":
    sys.exit(main())
