"""The fixture tree of the port listing (tests/fixtures/ports/tree.txt), built
under a folder of a test's own, and what the listing makes of it
(listing.json beside it). Shared by the Python package's tests and the tool's."""
import json
import os
import re

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "ports")


def _text(escaped):
    r"""The bytes of a file's TEXT, \xHH standing for the byte HH."""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), escaped.encode())


def build(root):
    """Builds the tree under `root`; returns (sysfs, dev), the roots to list."""
    with open(os.path.join(FIXTURES, "tree.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, path, rest = (line.split(" ", 2) + [""])[:3]
            at = os.path.join(root, path)
            os.makedirs(os.path.dirname(at), exist_ok=True)
            if kind == "file":
                with open(at, "wb") as out:
                    out.write(_text(rest) + b"\n")
            elif kind == "link":
                target = os.path.join(root, rest)
                os.makedirs(target, exist_ok=True)
                os.symlink(os.path.relpath(target, os.path.dirname(at)), at)
            else:
                raise ValueError("tree.txt: unknown entry %r" % line)
    return os.path.join(root, "sys"), os.path.join(root, "dev")


def listing(root):
    """The ports listed from the tree under `root`: a list of dicts, as the
    listing's JSON text holds them."""
    with open(os.path.join(FIXTURES, "listing.json"), encoding="utf-8") as f:
        return json.loads(f.read().replace("{root}", root))
