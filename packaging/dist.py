#!/usr/bin/env python3
"""Writes the release files from finished builds (make dist runs it).

    dist.py --linux BUILD --win64 BUILD --win32 BUILD --debian WORK --out DIR

BUILD for Linux holds the wheel's libopm.so, with Boost.Regex and libstdc++
linked in (make dist builds it); the Windows builds are installed under
BUILD/opm already (make windows does that). The Debian packages are built
from debian/ by dpkg-buildpackage in a copy of the source tree under WORK.
Into DIR:

    opm-VERSION-win64.zip, opm-VERSION-win32.zip
    libopm0_VERSION_amd64.deb, libopm-dev_VERSION_amd64.deb,
    opm_VERSION_amd64.deb, python3-opm_VERSION_all.deb, and the source
    package (opm_VERSION.dsc, opm_VERSION.tar.xz)
    opm_power_monitor-VERSION-py3-none-manylinux_2_X_x86_64.whl
    opm_power_monitor-VERSION-py3-none-win_amd64.whl, ...-win32.whl

The wheels' distribution is opm-power-monitor (the name opm on the package
index is another project's); the package they install is opm. The Linux
wheel's manylinux tag is the newest glibc symbol version its library needs,
which must need no other library than the manylinux policy allows.

Binaries are stripped; the version is the project's (CMakeCache.txt), which
the Python package's and debian/changelog's must match. Nothing is fetched:
the wheels are zip files written here with their RECORD.

The same sources give the same files: every time stamp is
SOURCE_DATE_EPOCH (make dist takes the last commit's time): the zips'
entries, the PE files' header and export table (set here, whatever the
linker wrote) and the Debian packages' (dpkg-buildpackage's own use of it).
"""
import argparse
import base64
import glob
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WINDOWS = {
    # arch: (MinGW triplet, llvm-dlltool machine, wheel platform, bits)
    "win64": ("x86_64-w64-mingw32", "i386:x86-64", "win_amd64", 64, "X64"),
    "win32": ("i686-w64-mingw32", "i386", "win32", 32, "X86"),
}

# The zips' files, below the top folder opm-VERSION-ARCH/.
ZIP_FILES = ["bin/opm.dll", "bin/opm.exe", "lib/opm.lib", "lib/libopm.dll.a", "lib/opm.def",
             "include/opm/opm.h", "include/opm/PowerMonitor.h", "include/opm/FailureKind.h",
             "include/opm/opm_export.h",
             "README-windows.txt", "LICENSE.txt", "THIRD_PARTY_NOTICES.txt"]


def source_date_epoch():
    """SOURCE_DATE_EPOCH, else the time of the last commit."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if not value:
        value = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True,
                               text=True).stdout.strip()
    if not value.isdigit():
        sys.exit("dist: no SOURCE_DATE_EPOCH and no git history to take it from")
    return int(value)


EPOCH = None  # set by main()


def zip_time():
    """The zips' and wheels' entry time: SOURCE_DATE_EPOCH in UTC (a zip
    holds no earlier time than 1980)."""
    return time.gmtime(max(EPOCH, 315532800))[:6]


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
    info = zipfile.ZipInfo(name, zip_time())
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = ((0o755 if executable else 0o644) | stat.S_IFREG) << 16
    archive.writestr(info, data)


def strip_copy(strip, source, target):
    shutil.copyfile(source, target)
    run(strip, "--strip-all", target, env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))


# ---- PE time stamps ------------------------------------------------------------

def pe_checksum(data, checksum_at):
    """The PE image checksum: 16-bit words summed with their carries, the
    checksum field left out, plus the file's length."""
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data[:checksum_at] + b"\0\0\0\0" + data[checksum_at + 4:]):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pe_set_time(data, epoch):
    """The PE file with its header's and its export table's time stamps set
    to epoch and its checksum made again. The linker and strip write the
    time of the build there unless told otherwise."""
    data = bytearray(data)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    struct.pack_into("<I", data, pe + 8, epoch)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    if export_rva:
        table = optional + optional_size
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= export_rva < address + size:
                struct.pack_into("<I", data, export_rva - address + raw + 4, epoch)
                break
        else:
            sys.exit("dist: the export table is in no section")
    checksum_at = optional + 64
    struct.pack_into("<I", data, checksum_at, pe_checksum(bytes(data), checksum_at))
    return bytes(data)


def windows_zip(build, arch, version, out):
    triplet, machine, platform, bits, lib_machine = WINDOWS[arch]
    tree = os.path.join(build, "opm")
    with tempfile.TemporaryDirectory() as work:
        for name in ("opm.dll", "opm.exe"):
            target = os.path.join(work, name)
            strip_copy(triplet + "-strip", os.path.join(tree, "bin", name), target)
            stamped = pe_set_time(open(target, "rb").read(), EPOCH)
            open(target, "wb").write(stamped)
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
        for header in ("opm.h", "PowerMonitor.h", "FailureKind.h", "opm_export.h"):
            files["include/opm/" + header] = os.path.join(tree, "include", "opm", header)
        top = "opm-%s-%s" % (version, arch)
        path = os.path.join(out, top + ".zip")
        with zipfile.ZipFile(path, "w") as archive:
            texts = {"README-windows.txt": readme,
                     "LICENSE.txt": open(os.path.join(SOURCE, "LICENSE")).read(),
                     "THIRD_PARTY_NOTICES.txt": open(os.path.join(SOURCE, "THIRD_PARTY_NOTICES.txt")).read()}
            for name in ZIP_FILES:
                if name in texts:
                    # Windows's own line ends, for Notepad.
                    add_file(archive, top + "/" + name, texts[name].replace("\n", "\r\n").encode())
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
    # The licence, and the notices of what the library carries inside.
    for notice in ("LICENSE", "THIRD_PARTY_NOTICES.txt"):
        members.append((info + "/" + notice, open(os.path.join(SOURCE, notice), "rb").read()))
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
        strip_copy_elf(found[0], library)
        platform = manylinux_platform(library)
        return wheel(version, platform, "libopm.so.0", open(library, "rb").read(), out)


# ---- The Debian packages ---------------------------------------------------------

DEBIAN_PACKAGES = ["libopm0_%s_amd64.deb", "libopm-dev_%s_amd64.deb", "opm_%s_amd64.deb",
                   "python3-opm_%s_all.deb", "opm_%s.dsc", "opm_%s.tar.xz"]


def changelog_version():
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "debian", "changelog"),
                           "-SVersion"], check=True, capture_output=True, text=True).stdout.strip()


def source_files():
    """The tree's files as git knows them (committed or not, ignored ones
    left out), without those deleted since."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    return sorted(name for name in set(listed) if name and os.path.lexists(os.path.join(SOURCE, name)))


def debian_packages(work, version, jobs, out):
    """dpkg-buildpackage in a copy of the tree: the source package and the
    binary ones, unsigned, without -dbgsym packages."""
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "opm-" + version)
    for name in source_files():
        target = os.path.join(tree, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), target, follow_symlinks=False)
    options = "noautodbgsym parallel=%d" % jobs
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH), DEB_BUILD_OPTIONS=options)
    with open(os.path.join(work, "build.log"), "w") as log:
        done = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "--build=full"], cwd=tree, env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stdout.write(open(os.path.join(work, "build.log")).read()[-6000:])
        sys.exit("dist: dpkg-buildpackage failed (%s/build.log)" % work)
    written = []
    for pattern in DEBIAN_PACKAGES:
        name = pattern % version
        shutil.copyfile(os.path.join(work, name), os.path.join(out, name))
        written.append(os.path.join(out, name))
    return written


def strip_copy_elf(source, target):
    shutil.copyfile(source, target)
    run("strip", "--strip-unneeded", "--remove-section=.comment", "--remove-section=.note", target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", required=True,
                        help="the build whose libopm has libstdc++ linked in, for the Linux wheel")
    parser.add_argument("--win64", required=True)
    parser.add_argument("--win32", required=True)
    parser.add_argument("--debian", required=True, help="where the Debian packages are built")
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    global EPOCH
    EPOCH = source_date_epoch()
    version = project_version(args.linux)
    if python_version() != version:
        sys.exit("dist: the Python package says %s, the project %s" % (python_version(), version))
    if changelog_version() != version:
        sys.exit("dist: debian/changelog says %s, the project %s" % (changelog_version(), version))
    os.makedirs(args.out, exist_ok=True)
    # A wheel of an earlier run may carry another tag (another glibc): it
    # would lie beside the new one.
    stale = package_metadata.dist_info_name(PROJECT, "")[:-len("-.dist-info")]
    for old in glob.glob(os.path.join(args.out, stale + "-*.whl")):
        os.unlink(old)
    written = debian_packages(os.path.abspath(args.debian), version, args.jobs, args.out)
    written.append(linux_wheel(args.linux, version, args.out))
    for arch in ("win64", "win32"):
        archive, dll = windows_zip(getattr(args, arch), arch, version, args.out)
        written += [archive, wheel(version, WINDOWS[arch][2], "opm.dll", dll, args.out)]
    # Release files of an earlier run that this one did not write (another
    # version, a renamed file) would pass for this release's.
    for name in sorted(os.listdir(args.out)):
        path = os.path.join(args.out, name)
        if path not in written and re.match(r"(opm|libopm|python3-opm).*\.(deb|whl|zip|dsc|tar\.xz)$", name):
            print("dist: removing %s, of an earlier run" % path)
            os.unlink(path)
    for path in written:
        print("%9d  %s" % (os.path.getsize(path), path))


if __name__ == "__main__":
    main()
