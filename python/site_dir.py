"""Prints where this Python looks for packages under an install prefix,
relative to it: the first such folder under PREFIX/lib on sys.path, or else
lib/pythonX.Y/site-packages.

    python3 site_dir.py PREFIX
"""
import os
import sys

prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
for entry in sys.path:
    entry = os.path.normpath(entry)
    relative = os.path.relpath(entry, prefix)
    # prefix/lib/...: /usr/local/lib/... is not a folder of the prefix /usr.
    if relative.split(os.sep)[0] == "lib" and os.path.basename(entry) in ("site-packages", "dist-packages"):
        print(relative)
        break
else:
    print(os.path.join("lib", "python%d.%d" % sys.version_info[:2], "site-packages"))
