#!/usr/bin/env python3
"""The Python package's reference (make docs), with Python's own pydoc:

    python_reference.py OUT_DIR

One HTML page per public module into OUT_DIR (opm.html: the package and
every name of its __all__; opm.ports.html, opm.plot.html), linked to each
other, and index.html. The pages name each module's file by its place in
the package, not by where this tree lies. Importing the package loads no
library, so no libopm is needed.
"""
import os
import pydoc
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "python"))

MODULES = ["opm", "opm.ports", "opm.plot"]


class Doc(pydoc.HTMLDoc):
    def filelink(self, url, path):
        return os.path.relpath(path, os.path.join(SOURCE, "python"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    doc = Doc()
    import opm
    if not os.path.dirname(opm.__file__).startswith(os.path.join(SOURCE, "python")):
        sys.exit("docs: opm was imported from %s, not from this tree" % opm.__file__)
    for name in MODULES:
        module = __import__(name, fromlist=["_"])
        page = doc.page(pydoc.describe(module), doc.document(module, name))
        with open(os.path.join(out, name + ".html"), "w", encoding="utf-8") as target:
            target.write(page)
    rows = "".join('<li><a href="%s.html">%s</a></li>\n' % (name, name) for name in MODULES)
    with open(os.path.join(out, "index.html"), "w", encoding="utf-8") as index:
        index.write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>opm %s: the Python reference"
                    "</title></head><body><h1>opm %s: the Python reference</h1>\n<ul>\n%s</ul>\n"
                    "<p>The C and C++ reference: <a href=\"../c++/index.html\">../c++/</a>.</p></body></html>\n"
                    % (opm.__version__, opm.__version__, rows))
    print("%d modules into %s" % (len(MODULES), out))


if __name__ == "__main__":
    main()
