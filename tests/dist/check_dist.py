#!/usr/bin/env python3
"""The release files of make dist, as a user would take them.

    check_dist.py --dist DIR --work DIR

- Each Windows zip: the files it lists and no others, its licence and
  notices among them; PE32+ or PE32; the DLL's exports against the exact
  list (tests/symbols_test.py) and its imports (no runtime DLL to ship); the
  version resources of both; stripped; their time stamps, and those of the
  zip's entries, are SOURCE_DATE_EPOCH, and the PE checksum holds;
  README-windows.txt covers every C function of opm.h; a C program compiled
  by clang in MSVC mode and linked by lld-link against opm.lib runs under
  Wine against a simulated unit (the 32-bit one where Wine's 32-bit side is
  installed, make deps-wine32).
- The Debian packages (libopm0, libopm-dev, opm, python3-opm): each holds
  its own files, with the fields and relations Debian asks (libopm0's
  symbols file and shlibs); unpacked together with dpkg-deb -x into one
  root, as an install would lay them out: opm --version; a C program built
  through pkg-config and a C++ one through find_package (CMAKE_PREFIX_PATH
  at the root) run against its opm-sim; the Python package loads the root's
  libopm; lintian, on them and the source package, reports no error and no
  warning (the few overrides in debian/ say why).
- The wheels (distribution opm-power-monitor): RECORD matches; py.typed and
  the metadata (licence, home page, extras), the licence and notices in
  dist-info; the Linux wheel's manylinux tag against the glibc symbol
  versions and libraries its library needs; it installs offline into a plain
  virtual environment and reads a simulated unit with no OPM_LIBRARY, and
  tests/dist/wheel_user.py runs there (time limits, waiting for a port, the
  exceptions, a closed monitor, ...).

The simulated unit is the opm package's opm-sim. Work files go under --work.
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
import time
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
             "include/opm/opm.h", "include/opm/PowerMonitor.h", "include/opm/FailureKind.h",
             "include/opm/opm_export.h",
             "README-windows.txt", "LICENSE.txt", "THIRD_PARTY_NOTICES.txt"]
# What every Windows has; anything else (libstdc++-6.dll, libgcc_s_*.dll,
# libwinpthread-1.dll) would have to be shipped.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll", "shell32.dll"}
MODEL = "AB14 10XY"
COMPANY = "the opm developers"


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
    """The opm package's opm-sim (it needs no libopm) in the background."""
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
    for key in ("FileVersion", "ProductVersion", "ProductName", "CompanyName", "LegalCopyright"):
        found = re.search(re.escape((key + "\0").encode("utf-16-le")) + rb"(?:\0\0)*((?:[^\0].|\0[^\0])*?)\0\0",
                          data, re.S)
        if found:
            raw = found.group(1)
            strings[key] = raw[: len(raw) // 2 * 2].decode("utf-16-le", "replace")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def pe_times(data):
    """(header time stamp, export table time stamp or None, checksum, the
    checksum computed) of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, stamp = struct.unpack_from("<HI", data, pe + 6)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    export_rva = struct.unpack_from("<I", data, optional + (96 if magic == 0x10B else 112))[0]
    export_stamp = None
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, optional + optional_size + 40 * i + 8)
        if export_rva and address <= export_rva < address + size:
            export_stamp = struct.unpack_from("<I", data, export_rva - address + raw + 4)[0]
    at = optional + 64
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded[:at] + b"\0\0\0\0" + padded[at + 4:]):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return stamp, export_stamp, struct.unpack_from("<I", data, at)[0], (total + len(data)) & 0xFFFFFFFF


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True).stdout.strip()
    return int(value)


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
        epoch = source_date_epoch()
        times = {info.date_time for info in archive.infolist()}
        checks.check("%s: every entry's time is SOURCE_DATE_EPOCH" % arch,
                     times == {time.gmtime(epoch)[:5] + (time.gmtime(epoch)[5] // 2 * 2,)}, sorted(times))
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
    for name, file in (("opm.dll", dll), ("opm.exe", exe)):
        stamp, export_stamp, checksum, computed = pe_times(open(file, "rb").read())
        checks.check("%s: %s's time stamps are SOURCE_DATE_EPOCH and its checksum holds" % (arch, name),
                     stamp == epoch and export_stamp in ((epoch,) if name == "opm.dll" else (epoch, None))
                     and checksum == computed,
                     "header %d, export table %s, SOURCE_DATE_EPOCH %d, checksum %#x, computed %#x"
                     % (stamp, export_stamp, epoch, checksum, computed))
    numeric = version + ".0"
    for name, file in (("opm.dll", dll), ("opm.exe", exe)):
        resource = version_resource(open(file, "rb").read())
        ok = (resource and resource[0] == numeric and resource[1] == numeric
              and resource[2].get("FileVersion") == version and resource[2].get("ProductVersion") == version
              and resource[2].get("ProductName") == "opm" and resource[2].get("CompanyName") == COMPANY
              and COMPANY in resource[2].get("LegalCopyright", "") and "MIT" in resource[2]["LegalCopyright"])
        checks.check("%s: %s's version resource says %s, %s, MIT" % (arch, name, version, COMPANY), ok,
                     repr(resource))
    for text, source in (("LICENSE.txt", "LICENSE"), ("THIRD_PARTY_NOTICES.txt", "THIRD_PARTY_NOTICES.txt")):
        same = open(os.path.join(tree, text), newline="").read() == \
            open(os.path.join(SOURCE, source)).read().replace("\n", "\r\n")
        checks.check("%s: %s is the source's %s" % (arch, text, source), same)
    for header in ("opm.h", "PowerMonitor.h", "FailureKind.h"):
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
    # 32-bit: stdcall as the compiler's default (MSVC's /Gz), so that the
    # program links and runs only because opm.h names the convention of
    # each function (a stdcall call would look for _getPower@4).
    default_stdcall = ["-mrtd"] if arch == "win32" else []
    compiled = subprocess.run(["clang", "--target=" + target, "-ffreestanding", "-fno-builtin", "-O1",
                               "-Wall", "-Werror"] + default_stdcall + ["-I", os.path.join(tree, "include"), "-c",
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


# ---- The Debian packages ---------------------------------------------------------

# Package: (architecture, the files it holds below the multiarch library
# folder LIB or elsewhere).
PACKAGES = {
    "libopm0": ("amd64", ["LIB/libopm.so.VERSION", "LIB/libopm.so.0", "usr/share/doc/libopm0/copyright"]),
    "libopm-dev": ("amd64", [
        "LIB/libopm.so", "usr/include/opm/opm.h", "usr/include/opm/PowerMonitor.h", "usr/include/opm/FailureKind.h",
        "usr/include/opm/opm_export.h", "LIB/cmake/opm/opmConfig.cmake", "LIB/cmake/opm/opmConfigVersion.cmake",
        "LIB/cmake/opm/opmTargets.cmake", "LIB/pkgconfig/opm.pc", "usr/share/doc/libopm-dev/copyright"]),
    "opm": ("amd64", [
        "usr/bin/opm", "usr/bin/opm-sim", "usr/share/man/man1/opm.1.gz", "usr/share/man/man1/opm-sim.1.gz",
        "usr/share/bash-completion/completions/opm", "usr/share/bash-completion/completions/opm-sim",
        "usr/lib/udev/rules.d/60-opm.rules", "usr/share/doc/opm/copyright",
        "usr/share/doc/opm/examples/opm-alerts.yml", "usr/share/doc/opm/examples/opm-serve@.service",
        "usr/share/doc/opm/examples/lab.conf"]),
    "python3-opm": ("all", [
        "usr/lib/python3/dist-packages/opm/__init__.py", "usr/lib/python3/dist-packages/opm/_library.py",
        "usr/lib/python3/dist-packages/opm/py.typed", "usr/lib/python3/dist-packages/opm_power_monitor-VERSION.dist-info/METADATA",
        "usr/share/doc/python3-opm/copyright"]),
}


def deb_path(dist, package, version):
    return os.path.join(dist, "%s_%s_%s.deb" % (package, version, PACKAGES[package][0]))


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True, text=True).stdout.strip()


def check_deb(checks, dist, version, work):
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                               text=True).stdout.strip() or "x86_64-linux-gnu"
    lib = "usr/lib/%s" % multiarch
    root = os.path.join(work, "deb-root")
    shutil.rmtree(root, ignore_errors=True)
    for package, (arch, files) in PACKAGES.items():
        deb = deb_path(dist, package, version)
        if not checks.check("deb: %s exists" % os.path.basename(deb), os.path.exists(deb)):
            return None
        checks.check("deb %s: Package, Version %s, Architecture %s" % (package, version, arch),
                     (deb_field(deb, "Package"), deb_field(deb, "Version"), deb_field(deb, "Architecture"))
                     == (package, version, arch))
        listed = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
        held = {re.sub(r" -> .*", "", line.split(None, 5)[5])[2:] for line in listed.splitlines()}
        wanted = [f.replace("LIB", lib).replace("VERSION", version) for f in files]
        missing = [f for f in wanted if f not in held]
        checks.check("deb %s: holds its files" % package, not missing, "missing %s" % missing)
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    library_deb, dev_deb, tools_deb, python_deb = (deb_path(dist, p, version) for p in PACKAGES)
    # The build's packages (the Makefile's BUILD_DEPS) are the source
    # package's Build-Depends, but for those every Debian build has.
    makefile = open(os.path.join(SOURCE, "Makefile")).read()
    build_deps = re.search(r"^BUILD_DEPS = ((?:.*\\\n)*.*)$", makefile, re.M).group(1)
    build_deps = set(build_deps.replace("\\\n", " ").split())
    control = open(os.path.join(SOURCE, "debian", "control")).read()
    build_depends = re.search(r"^Build-Depends:((?:.*\n\s+.*)*.*)$", control, re.M).group(1)
    named = {re.split(r"[\s(:]", d.strip())[0] for d in build_depends.split(",") if d.strip()}
    left_out = sorted(build_deps - named - {"g++", "make", "python3"})
    checks.check("deb: debian/control's Build-Depends name the Makefile's BUILD_DEPS", not left_out,
                 "not in Build-Depends: %s" % left_out)
    soname_major = version.split(".")[0]
    shlibs = subprocess.run(["dpkg-deb", "-I", library_deb, "shlibs"], capture_output=True, text=True).stdout
    symbols = subprocess.run(["dpkg-deb", "-I", library_deb, "symbols"], capture_output=True, text=True).stdout
    functions = c_functions()
    checks.check("deb libopm0: shlibs and a symbols file with every C function",
                 "libopm %s libopm0" % soname_major in shlibs
                 and symbols.startswith("libopm.so.%s libopm0 #MINVER#" % soname_major)
                 and all(re.search(r"^ %s@\S+ \S+$" % f, symbols, re.M) for f in functions),
                 shlibs + symbols[:2000])
    depends = {package: deb_field(deb_path(dist, package, version), "Depends") for package in PACKAGES}
    checks.check("deb: libopm-dev needs libopm0 of its version, opm and python3-opm libopm0",
                 "libopm0 (= %s)" % version in depends["libopm-dev"] and "libopm0" in depends["opm"]
                 and "libopm0 (>= %s)" % version in depends["python3-opm"] and "python3" in depends["python3-opm"],
                 repr(depends))
    library = os.path.join(root, lib, "libopm.so.%s" % version)
    soname = re.search(r"\(SONAME\).*\[(.*)\]", subprocess.run(["readelf", "-d", library], capture_output=True,
                                                               text=True).stdout)
    checks.check("deb: the soname is libopm.so.%s" % soname_major,
                 soname and soname.group(1) == "libopm.so.%s" % soname_major)
    checks.check("deb: libopm.so.0 and libopm.so lead to the library",
                 os.path.realpath(os.path.join(root, lib, "libopm.so")) == os.path.realpath(library)
                 and os.path.realpath(os.path.join(root, lib, "libopm.so.0")) == os.path.realpath(library))
    # What an install leaves to the dynamic loader, LD_LIBRARY_PATH does here.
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
             "print([l.split()[-1] for l in open('/proc/self/maps') if 'libopm.so' in l][0])" % unit.port],
            env=dict(env, PYTHONPATH=os.path.join(root, "usr", "lib", "python3", "dist-packages"),
                     OPM_LIBRARY=""), capture_output=True, text=True, cwd=work)
    finally:
        unit.stop()
    lines = python.stdout.splitlines()
    checks.check("deb: the Python package loads the libopm beside it and reads the unit",
                 python.returncode == 0 and lines[:1] == ["%s -30.85" % MODEL]
                 and os.path.realpath(lines[1]) == os.path.realpath(library),
                 python.stdout + python.stderr)
    dsc = os.path.join(dist, "opm_%s.dsc" % version)
    lintian = subprocess.run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit",
                              dsc, library_deb, dev_deb, tools_deb, python_deb], capture_output=True, text=True)
    complaints = [line for line in lintian.stdout.splitlines() if line[:2] in ("E:", "W:")]
    checks.check("deb: lintian reports no error and no warning on the packages and the source",
                 os.path.exists(dsc) and lintian.returncode == 0 and not complaints, lintian.stdout + lintian.stderr)
    notes = [line for line in lintian.stdout.splitlines() if line[:2] == "I:"]
    if notes:
        print("     lintian's notes:\n     " + "\n     ".join(notes))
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
            notices = {notice: archive.read(info + notice) if info + notice in names else None
                       for notice in ("LICENSE", "THIRD_PARTY_NOTICES.txt")}
        checks.check("wheel %s: holds opm/py.typed" % label, "opm/py.typed" in names)
        fields = [line.split(": ", 1) for line in meta.split("\n\n", 1)[0].splitlines() if ": " in line]
        extras = {value for key, value in fields if key == "Provides-Extra"}
        fields = dict(fields)
        checks.check("wheel %s: metadata names opm-power-monitor %s, MIT, a home page, the extras" % (label, version),
                     fields.get("Name") == "opm-power-monitor" and fields.get("Version") == version
                     and fields.get("License") == "MIT" and fields.get("Home-page", "").startswith("https://")
                     and {"numpy", "pandas", "matplotlib"} <= extras, meta)
        checks.check("wheel %s: carries the licence and the notices" % label,
                     all(notices[n] == open(os.path.join(SOURCE, n), "rb").read() for n in notices))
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
