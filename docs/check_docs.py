#!/usr/bin/env python3
"""The references of make docs say what the headers and the package hold:

    check_docs.py DOCS_DIR

- Doxygen warned of nothing (DOCS_DIR/doxygen-warnings.log is empty);
- every C function that opm.h declares, and every public member of the
  classes of PowerMonitor.h and UnitSupervisor.h, has an entry with a
  description (Doxygen's XML beside the HTML);
- the Python page of the package documents every name of opm.__all__,
  and each module's page is there.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "python"))


def text(element):
    return "".join(element.itertext()).strip() if element is not None else ""


def members(xml_file, kinds):
    """(name, described) of each member of the kinds in a compound file."""
    tree = ElementTree.parse(xml_file)
    found = []
    for member in tree.iter("memberdef"):
        deleted = re.search(r"=\s*(delete|default)\s*$", member.findtext("argsstring") or "")
        if member.get("kind") in kinds and member.get("prot", "public") == "public" and not deleted:
            described = text(member.find("briefdescription")) or text(member.find("detaileddescription"))
            found.append((member.findtext("name"), bool(described)))
    return found


def main():
    docs = sys.argv[1]
    results = []

    def check(name, ok, detail=""):
        results.append(bool(ok))
        print("%-4s %s" % ("ok" if ok else "FAIL", name))
        if not ok and detail:
            print("     " + str(detail))

    log = os.path.join(docs, "doxygen-warnings.log")
    warnings = open(log).read() if os.path.exists(log) else "no log"
    check("Doxygen warned of nothing", not warnings.strip(), warnings[:2000])
    xml = os.path.join(docs, "c++-xml")
    check("the C and C++ reference's front page", os.path.exists(os.path.join(docs, "c++", "index.html")))

    header = open(os.path.join(SOURCE, "include", "opm", "opm.h")).read()
    functions = set(re.findall(r"OPM_API\s[^;(]*?\b(\w+)\s*\(", header))
    documented = dict(members(os.path.join(xml, "opm_8h.xml"), {"function"}))
    missing = sorted(f for f in functions if not documented.get(f))
    check("each of the %d C functions of opm.h has its description" % len(functions),
          functions and not missing, "without: %s" % missing)

    for compound in ("classopm_1_1PowerMonitor.xml", "classopm_1_1UnitSupervisor.xml"):
        path = os.path.join(xml, compound)
        found = members(path, {"function", "variable", "enum", "typedef"}) if os.path.exists(path) else []
        bare = sorted({name for name, described in found if not described})
        check("each public member of %s has its description (%d)" % (compound[5:-4].replace("_1_1", "::"),
                                                                       len(found)),
              found and not bare, "without: %s" % bare)

    import opm
    page = os.path.join(docs, "python", "opm.html")
    html = open(page, encoding="utf-8").read() if os.path.exists(page) else ""
    # pydoc puts the package's version into the page's heading.
    entry = r'(name|id)="%s[-"]|<strong>%s</strong>'
    absent = [name for name in opm.__all__
              if name != "__version__" and not re.search(entry % (re.escape(name), re.escape(name)), html)]
    check("the Python reference documents each of the %d names of opm.__all__" % len(opm.__all__),
          html and not absent and "version %s" % opm.__version__ in html, "absent: %s" % absent)
    pages = sorted(os.path.basename(p) for p in glob.glob(os.path.join(docs, "python", "*.html")))
    check("the Python reference has its index and a page per module",
          {"index.html", "opm.html", "opm.ports.html", "opm.plot.html"} <= set(pages), pages)

    passed = sum(results)
    print("docs: %d of %d tests passed, %d failed" % (passed, len(results), len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
