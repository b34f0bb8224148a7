#!/usr/bin/env python3
"""Writes the release files from finished builds (make dist runs it).

    dist.py --linux BUILD --wheel-linux BUILD --win64 BUILD --win32 BUILD --out DIR

BUILD for Linux is configured for the prefix /usr; the one for the Linux
wheel links libstdc++ and libgcc into the library (make dist builds it); the
Windows builds are installed under BUILD/opm already (make windows does
that). Into DIR:

    opm-VERSION-win64.zip, opm-VERSION-win32.zip
    opm_VERSION_amd64.deb
    opm_power_monitor-VERSION-py3-none-manylinux_2_X_x86_64.whl
    opm_power_monitor-VERSION-py3-none-win_amd64.whl, ...-win32.whl

The wheels' distribution is opm-power-monitor (the name opm on the package
index is another project's); the package they install is opm. The Linux
wheel's manylinux tag is the newest glibc symbol version its library needs,
which must need no other library than the manylinux policy allows.

Binaries are stripped; the version is the project's (CMakeCache.txt), which
the Python package's own must match. Nothing is fetched: the wheels are zip
files written here with their RECORD, the .deb is dpkg-deb's.
"""
import argparse
import base64
import glob
import gzip
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WINDOWS = {
    # arch: (MinGW triplet, llvm-dlltool machine, wheel platform, bits)
    "win64": ("x86_64-w64-mingw32", "i386:x86-64", "win_amd64", 64, "X64"),
    "win32": ("i686-w64-mingw32", "i386", "win32", 32, "X86"),
}

# The zips' files, below the top folder opm-VERSION-ARCH/.
ZIP_FILES = ["bin/opm.dll", "bin/opm.exe", "lib/opm.lib", "lib/libopm.dll.a", "lib/opm.def",
             "include/opm/opm.h", "include/opm/PowerMonitor.h", "include/opm/opm_export.h",
             "README-windows.txt"]

# A fixed time for every member of the zips and wheels: the same inputs give
# the same files.
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def project_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    sys.exit("dist: no project version in %s/CMakeCache.txt" % build)


def python_version():
    text = open(os.path.join(SOURCE, "python", "opm", "_version.py")).read()
    return re.search(r'__version__ = "([^"]+)"', text).group(1)


def add_file(archive, name, data, executable=False):
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = ((0o755 if executable else 0o644) | stat.S_IFREG) << 16
    archive.writestr(info, data)


def strip_copy(strip, source, target):
    shutil.copyfile(source, target)
    run(strip, "--strip-all", target)


def windows_zip(build, arch, version, out):
    triplet, machine, platform, bits, lib_machine = WINDOWS[arch]
    tree = os.path.join(build, "opm")
    with tempfile.TemporaryDirectory() as work:
        for name in ("opm.dll", "opm.exe"):
            strip_copy(triplet + "-strip", os.path.join(tree, "bin", name), os.path.join(work, name))
        # The MSVC import library, from the linker's own .def.
        run("llvm-dlltool", "-m", machine, "-D", "opm.dll", "-d", os.path.join(tree, "lib", "opm.def"),
            "-l", os.path.join(work, "opm.lib"))
        readme = open(os.path.join(SOURCE, "windows", "README-windows.txt")).read()
        for key, value in (("VERSION", version), ("BITS", str(bits)), ("TRIPLET", triplet),
                           ("WHEEL_PLATFORM", platform), ("MACHINE", lib_machine)):
            readme = readme.replace("@%s@" % key, value)
        files = {
            "bin/opm.dll": os.path.join(work, "opm.dll"),
            "bin/opm.exe": os.path.join(work, "opm.exe"),
            "lib/opm.lib": os.path.join(work, "opm.lib"),
            "lib/libopm.dll.a": os.path.join(tree, "lib", "libopm.dll.a"),
            "lib/opm.def": os.path.join(tree, "lib", "opm.def"),
        }
        for header in ("opm.h", "PowerMonitor.h", "opm_export.h"):
            files["include/opm/" + header] = os.path.join(tree, "include", "opm", header)
        top = "opm-%s-%s" % (version, arch)
        path = os.path.join(out, top + ".zip")
        with zipfile.ZipFile(path, "w") as archive:
            for name in ZIP_FILES:
                if name == "README-windows.txt":
                    # Windows's own line ends, for Notepad.
                    add_file(archive, top + "/" + name, readme.replace("\n", "\r\n").encode())
                else:
                    add_file(archive, top + "/" + name, open(files[name], "rb").read())
        # The stripped DLL for the wheel.
        dll = open(os.path.join(work, "opm.dll"), "rb").read()
    return path, dll


# ---- Wheels ------------------------------------------------------------------

# The wheels' metadata is the package's own (python/pyproject.toml), as
# python/metadata.py writes it for cmake --install.
sys.path.insert(0, os.path.join(SOURCE, "python"))
import metadata as package_metadata  # noqa: E402

PROJECT = package_metadata.project_table(os.path.join(SOURCE, "python", "pyproject.toml"))

# What a manylinux library may need (PEP 600: the libraries every glibc
# system of the tag's age has), besides the symbol versions of glibc: glibc's
# own libraries and libgcc_s, whose symbol versions may go up to GCC_4.8.0
# (manylinux2014's, the oldest policy of a manylinux_2_Y tag). libstdc++ is
# linked into the wheel's library: the GLIBCXX of Debian's is newer than any
# policy allows.
MANYLINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                       "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
MANYLINUX_GCC = (4, 8, 0)


def elf_needs(library_path):
    """The libraries an ELF file needs and the symbol versions it asks of
    them, as readelf tells: ({"libc.so.6", ...}, {("GLIBC", (2, 34)), ...})."""
    dynamic = subprocess.run(["readelf", "-d", "-W", library_path], check=True, capture_output=True,
                             text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    versions = subprocess.run(["readelf", "-V", "-W", library_path], check=True, capture_output=True,
                              text=True).stdout
    # Only the section of versions needed (.gnu.version_r), not those defined.
    needs = versions.split(".gnu.version_r", 1)[1] if ".gnu.version_r" in versions else ""
    asked = set()
    for family, number in re.findall(r"Name: ([A-Z_]+)_([0-9.]+)", needs):
        asked.add((family, tuple(int(part) for part in number.split("."))))
    return needed, asked


def manylinux_platform(library_path):
    """The wheel platform that is true of the library: manylinux_2_Y_x86_64
    for the newest GLIBC_2.Y it needs. Exits when it needs more than the
    policy allows (libstdc++: linked in it must be)."""
    needed, asked = elf_needs(library_path)
    beyond = sorted(needed - MANYLINUX_LIBRARIES)
    beyond += sorted("%s_%s" % (family, ".".join(map(str, number))) for family, number in asked
                     if family not in ("GLIBC", "GCC") or (family == "GCC" and number > MANYLINUX_GCC))
    if beyond:
        sys.exit("dist: %s needs %s: no manylinux wheel" % (library_path, ", ".join(beyond)))
    newest = max((number for family, number in asked if family == "GLIBC"), default=(2, 17))
    return "manylinux_%d_%d_x86_64" % (newest[0], newest[1])


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "sha256=" + digest


def metadata_text(version, readme):
    lines = package_metadata.metadata_lines(PROJECT, version) + ["Description-Content-Type: text/plain"]
    return "\n".join(lines) + "\n\n" + readme


def wheel(version, platform, library_name, library, out):
    """A wheel of the package with the library inside it, beside the modules
    (the package's folder is the second place it looks), and py.typed."""
    info = package_metadata.dist_info_name(PROJECT, version)
    name = "%s-py3-none-%s.whl" % (info[:-len(".dist-info")], platform)
    members = []
    package = os.path.join(SOURCE, "python", "opm")
    for module in sorted(os.listdir(package)):
        if module.endswith(".py") or module == "py.typed":
            members.append(("opm/" + module, open(os.path.join(package, module), "rb").read()))
    members.append(("opm/" + library_name, library))
    readme = ("opm: optical power monitors on a serial port, through libopm.\n\n"
              "This wheel carries the library (%s) inside the package opm: nothing\n"
              "else is needed. The package is typed (py.typed). Extras: numpy gives\n"
              "Readings.to_numpy() arrays, pandas to_dataframe(), matplotlib draws\n"
              "`python -m opm plot` pictures.\n\n"
              "The distribution is opm-power-monitor; it installs the package opm,\n"
              "which the unrelated distribution \"opm\" of the package index also\n"
              "installs: the two cannot live in one environment.\n" % library_name)
    metadata = metadata_text(version, readme)
    wheel_file = ("Wheel-Version: 1.0\n"
                  "Generator: opm packaging/dist.py\n"
                  "Root-Is-Purelib: false\n"
                  "Tag: py3-none-%s\n" % platform)
    members += [(info + "/METADATA", metadata.encode()), (info + "/WHEEL", wheel_file.encode()),
                (info + "/top_level.txt", (package_metadata.PACKAGE + "\n").encode())]
    members.sort(key=lambda member: member[0])
    record = "".join("%s,%s,%d\n" % (member, record_hash(data), len(data)) for member, data in members)
    record += info + "/RECORD,,\n"
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w") as archive:
        for member, data in members:
            add_file(archive, member, data, executable=member == "opm/" + library_name)
        add_file(archive, info + "/RECORD", record.encode())
    return path


def linux_wheel(build, version, out):
    """The Linux wheel, with the library of `build` stripped, tagged for
    the glibc it needs."""
    found = [path for path in glob.glob(os.path.join(build, "libopm.so.*.*")) if not os.path.islink(path)]
    if len(found) != 1:
        sys.exit("dist: no one libopm.so.VERSION in %s: %s" % (build, found))
    with tempfile.TemporaryDirectory() as work:
        library = os.path.join(work, "libopm.so.0")
        strip_copy("strip", found[0], library)
        platform = manylinux_platform(library)
        return wheel(version, platform, "libopm.so.0", open(library, "rb").read(), out)


# ---- The Debian package ----------------------------------------------------------

DESCRIPTION = """\
Description: driver library and tools for optical power monitors
 opm drives optical power monitors on a serial port (USB serial adapters):
 the shared library libopm with its C and C++ interfaces, headers, a CMake
 package and a pkg-config file; the command-line tool opm (readings, logs,
 settings, a live view, and opm serve for Prometheus and the browser); the
 simulated unit opm-sim on a pseudo-terminal; man pages, bash completion,
 a udev rule for the adapters (group dialout, a 1 ms latency timer), the
 Python package opm, and examples of Prometheus alert rules and a systemd
 unit for opm serve.
"""

COPYRIGHT = """\
opm: a driver library and tools for optical power monitors on a serial port.

Copyright (C) 2026 the opm developers.

The terms under which opm may be used and passed on are those that come
with its sources.
"""


def shlib_depends(root, files):
    """dpkg-shlibdeps' Depends for the ELF files, the package's own library
    found in the tree."""
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "debian"))
        open(os.path.join(work, "debian", "control"), "w").write(
            "Source: opm\n\nPackage: opm\nArchitecture: any\n")
        libdir = os.path.dirname(glob.glob(os.path.join(root, "usr", "lib", "*", "libopm.so.*"))[0])
        output = subprocess.run(["dpkg-shlibdeps", "-O", "-l" + libdir, "--ignore-missing-info"] + files,
                                cwd=work, check=True, capture_output=True, text=True).stdout
    depends = re.search(r"shlibs:Depends=(.*)", output)
    return depends.group(1).strip() if depends else ""


def debian_package(build, version, maintainer, out):
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "root")
        env = dict(os.environ, DESTDIR=root)
        run("cmake", "--install", build, "--strip", env=env, stdout=subprocess.DEVNULL)
        usr = os.path.join(root, "usr")
        # Man pages compressed, as Debian has them.
        for page in glob.glob(os.path.join(usr, "share", "man", "man*", "*.[0-9]")):
            with open(page, "rb") as source, open(page + ".gz", "wb") as target:
                target.write(gzip.compress(source.read(), 9, mtime=0))
            os.unlink(page)
        rules = os.path.join(usr, "lib", "udev", "rules.d")
        os.makedirs(rules)
        shutil.copyfile(os.path.join(SOURCE, "contrib", "udev", "60-opm.rules"),
                        os.path.join(rules, "60-opm.rules"))
        doc = os.path.join(usr, "share", "doc", "opm")
        os.makedirs(doc)
        open(os.path.join(doc, "copyright"), "w").write(COPYRIGHT)
        # The alert rules and the systemd unit are examples to adapt (the
        # battery threshold, the instance's arguments): under the docs, not
        # active on install.
        examples = os.path.join(doc, "examples")
        os.makedirs(examples)
        for example in ("prometheus/opm-alerts.yml", "systemd/opm-serve@.service", "systemd/lab.conf"):
            shutil.copyfile(os.path.join(SOURCE, "contrib", example),
                            os.path.join(examples, os.path.basename(example)))
        changelog = ("opm (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n" %
                     (version, version, maintainer, "Thu, 01 Jan 2026 00:00:00 +0000"))
        open(os.path.join(doc, "changelog.gz"), "wb").write(gzip.compress(changelog.encode(), 9, mtime=0))
        for directory, folders, files in os.walk(root):
            os.chmod(directory, 0o755)
            for name in files:
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    executable = os.access(path, os.X_OK) and os.path.basename(directory) == "bin"
                    os.chmod(path, 0o755 if executable else 0o644)
        elves = sorted(glob.glob(os.path.join(usr, "bin", "*")) +
                       [path for path in glob.glob(os.path.join(usr, "lib", "*", "libopm.so.*"))
                        if not os.path.islink(path)])
        depends = shlib_depends(root, elves)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs
                   if not os.path.islink(os.path.join(d, f)))
        control_dir = os.path.join(root, "DEBIAN")
        os.makedirs(control_dir)
        control = ("Package: opm\nVersion: %s\nArchitecture: amd64\nMaintainer: %s\n"
                   "Installed-Size: %d\nDepends: %s\nRecommends: python3\n"
                   "Suggests: python3-numpy, python3-matplotlib\n"
                   "Section: electronics\nPriority: optional\nMulti-Arch: no\n%s" %
                   (version, maintainer, (size + 1023) // 1024, depends, DESCRIPTION))
        open(os.path.join(control_dir, "control"), "w").write(control)
        # The library's soname and the package that provides it; ldconfig
        # after installation.
        open(os.path.join(control_dir, "shlibs"), "w").write(
            "libopm %s opm (>= %s)\n" % (version.split(".")[0], version))
        open(os.path.join(control_dir, "triggers"), "w").write("activate-noawait ldconfig\n")
        sums = []
        for directory, _, files in sorted(os.walk(usr)):
            for name in sorted(files):
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    sums.append("%s  %s\n" % (hashlib.md5(open(path, "rb").read()).hexdigest(),
                                              os.path.relpath(path, root)))
        open(os.path.join(control_dir, "md5sums"), "w").write("".join(sums))
        for name in os.listdir(control_dir):
            os.chmod(os.path.join(control_dir, name), 0o644)
        path = os.path.join(out, "opm_%s_amd64.deb" % version)
        run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, path, stdout=subprocess.DEVNULL)
        library = [p for p in glob.glob(os.path.join(usr, "lib", "*", "libopm.so.*.*"))][0]
        return path, open(library, "rb").read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", required=True)
    parser.add_argument("--wheel-linux", required=True,
                        help="the build whose libopm has libstdc++ linked in, for the Linux wheel")
    parser.add_argument("--win64", required=True)
    parser.add_argument("--win32", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--maintainer", default="opm developers <opm@example.org>")
    args = parser.parse_args()

    version = project_version(args.linux)
    if python_version() != version:
        sys.exit("dist: the Python package says %s, the project %s" % (python_version(), version))
    os.makedirs(args.out, exist_ok=True)
    # A wheel of an earlier run may carry another tag (another glibc): it
    # would lie beside the new one.
    stale = package_metadata.dist_info_name(PROJECT, "")[:-len("-.dist-info")]
    for old in glob.glob(os.path.join(args.out, stale + "-*.whl")):
        os.unlink(old)
    written = []
    deb, libopm = debian_package(args.linux, version, args.maintainer, args.out)
    written += [deb, linux_wheel(args.wheel_linux, version, args.out)]
    for arch in ("win64", "win32"):
        archive, dll = windows_zip(getattr(args, arch), arch, version, args.out)
        written += [archive, wheel(version, WINDOWS[arch][2], "opm.dll", dll, args.out)]
    for path in written:
        print("%9d  %s" % (os.path.getsize(path), path))


if __name__ == "__main__":
    main()
