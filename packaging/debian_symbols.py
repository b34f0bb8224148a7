#!/usr/bin/env python3
"""Writes debian/libopm0.symbols from a finished Debian build (make dist
leaves one under build-dist/debian/opm-VERSION), C++ names demangled:

    debian_symbols.py build-dist/debian/opm-VERSION [VERSION]

A release that adds exports runs it and keeps the older symbols' versions
(the version a symbol first came with, which a program built against it
then asks for): VERSION is the one given to the new ones, the project's by
default. A symbol gone from the library is an ABI break: dpkg-gensymbols
fails the build on it, and the soname's number must change.
"""
import os
import re
import subprocess
import sys

tree = os.path.abspath(sys.argv[1])
version = sys.argv[2] if len(sys.argv) > 2 else re.search(r"opm-([^/]+)$", tree).group(1)
target = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "debian", "libopm0.symbols")

old = {}
if os.path.exists(target):
    for line in open(target):
        found = re.match(r'^ (?:\(c\+\+\)"(.+)"|(\S+)) (\S+)$', line.rstrip("\n"))
        if found:
            old[found.group(1) or found.group(2)] = found.group(3)

done = subprocess.run(["dpkg-gensymbols", "-plibopm0", "-P" + os.path.join(tree, "debian", "libopm0"),
                       "-v" + version, "-I/dev/null", "-O/dev/stdout"], cwd=tree, check=True,
                      capture_output=True, text=True)
symbols = [line.split()[0] for line in done.stdout.splitlines() if line.startswith(" ")]
rows = []
for symbol in symbols:
    name, _, node = symbol.partition("@")
    if name.startswith("_Z"):
        demangled = subprocess.run(["c++filt", name], check=True, capture_output=True, text=True).stdout.strip()
        key = '%s@%s' % (demangled, node)
        rows.append((key, ' (c++)"%s" %s' % (key, old.get(key, version))))
    else:
        rows.append((symbol, " %s %s" % (symbol, old.get(symbol, version))))
with open(target, "w") as out:
    out.write("libopm.so.0 libopm0 #MINVER#\n* Build-Depends-Package: libopm-dev\n")
    out.write("".join(row + "\n" for _, row in sorted(rows)))
print("%d symbols in %s" % (len(rows), target))
