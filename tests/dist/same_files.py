#!/usr/bin/env python3
"""Two runs of make dist, from the same sources, gave the same files:

    same_files.py DIST OTHER_DIST

Every file of DIST is in OTHER_DIST with the same bytes, and no other.
For a zip or wheel that differs, the entries that differ; for a .deb, the
members of its data and control parts that differ.
"""
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def zip_members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: (info.date_time, digest(archive.read(info))) for info in archive.infolist()}


def deb_members(path):
    members = {}
    with tempfile.TemporaryDirectory() as work:
        for part, option in (("data", "--fsys-tarfile"), ("control", "--ctrl-tarfile")):
            data = subprocess.run(["dpkg-deb", option, path], check=True, capture_output=True).stdout
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                for member in tar.getmembers():
                    content = tar.extractfile(member).read() if member.isfile() else b""
                    members["%s:%s" % (part, member.name)] = (member.mtime, member.mode, digest(content))
    return members


def explain(first, second):
    """The members that differ, where the files are archives."""
    if first.endswith((".zip", ".whl")):
        a, b = zip_members(first), zip_members(second)
    elif first.endswith(".deb"):
        a, b = deb_members(first), deb_members(second)
    else:
        return ""
    names = sorted(name for name in set(a) | set(b) if a.get(name) != b.get(name))
    return "; ".join("%s: %s against %s" % (name, a.get(name), b.get(name)) for name in names[:20])


def main():
    first, second = sys.argv[1:3]
    names = sorted(os.listdir(first))
    others = sorted(os.listdir(second))
    failed = 0
    if names != others:
        print("FAIL the two runs wrote different files: %s against %s" % (names, others))
        failed += 1
    for name in names:
        if name not in others:
            continue
        a, b = (open(os.path.join(d, name), "rb").read() for d in (first, second))
        if a == b:
            print("ok   %s is the same in both runs (%d bytes, sha256 %s)" % (name, len(a), digest(a)))
        else:
            failed += 1
            print("FAIL %s differs between the two runs" % name)
            why = explain(os.path.join(first, name), os.path.join(second, name))
            if why:
                print("     " + why)
    total = len(names) + (names != others)
    print("reproducible: %d of %d tests passed, %d failed" % (total - failed, total, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
