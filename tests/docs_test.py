#!/usr/bin/env python3
"""The documents hold together.

- README.md stays short (under 16 kB) and links every document of docs/.
- Every relative link of README.md, HACKING.md, bench/README.md and docs/
  names a file that exists, and a link to a heading (`file.md#heading`, or
  `#heading` in the same file) names a heading that is there, as GitHub
  makes its anchors.

Links inside code (fenced blocks and `inline code`) are not links.

Usage: docs_test.py [unittest arguments]
"""
import os
import re
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README_LIMIT = 16000

LINK = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def documents():
    names = ["README.md", "HACKING.md", os.path.join("bench", "README.md")]
    docs = os.path.join(SOURCE, "docs")
    if os.path.isdir(docs):
        names += [os.path.join("docs", n) for n in sorted(os.listdir(docs)) if n.endswith(".md")]
    return [n for n in names if os.path.isfile(os.path.join(SOURCE, n))]


def prose_lines(text):
    """The lines outside fenced code, with inline code blanked out."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r"`[^`]*`", "``", line)


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, without punctuation,
    blanks as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    fenced = False
    for line in read(path).split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if match:
            base = anchor(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def links(name):
    for number, line in prose_lines(read(os.path.join(SOURCE, name))):
        for match in LINK.finditer(line):
            yield number, match.group(1)


class TestDocs(unittest.TestCase):
    def test_the_readme_is_short(self):
        size = os.path.getsize(os.path.join(SOURCE, "README.md"))
        self.assertLess(size, README_LIMIT, "README.md is %d bytes: move the detail into docs/" % size)

    def test_the_readme_links_every_document(self):
        linked = {os.path.normpath(target.split("#")[0]) for _, target in links("README.md")}
        missing = [n for n in documents() if n.startswith("docs" + os.sep) and n not in linked]
        self.assertEqual(missing, [], "README.md links none of these")

    def test_every_relative_link_resolves(self):
        broken = []
        for name in documents():
            here = os.path.dirname(os.path.join(SOURCE, name))
            for number, target in links(name):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                    continue
                path, _, fragment = target.partition("#")
                full = os.path.normpath(os.path.join(here, path)) if path else os.path.join(SOURCE, name)
                where = "%s:%d: %s" % (name, number, target)
                if not os.path.exists(full):
                    broken.append(where + " (no such file)")
                elif fragment and full.endswith(".md") and fragment not in anchors(full):
                    broken.append(where + " (no such heading)")
        self.assertEqual(broken, [], "links that lead nowhere")


class TestAnchors(unittest.TestCase):
    """The anchors the link check expects, as GitHub writes them."""

    def test_headings_become_github_anchors(self):
        for heading, expected in [
            ("The C API", "the-c-api"),
            ("A unit in a long run: the supervisor's policy", "a-unit-in-a-long-run-the-supervisors-policy"),
            ("`opm serve`: units on the network", "opm-serve-units-on-the-network"),
            ("Building, testing, installing from source", "building-testing-installing-from-source"),
            ("What `make demo` shows", "what-make-demo-shows"),
            ("opm.exe", "opmexe"),
        ]:
            self.assertEqual(anchor(heading), expected, heading)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
