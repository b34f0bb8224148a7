"""Writes the package's metadata, as pip would install it, from
pyproject.toml, for `cmake --install` (importlib.metadata.version("opm")
then answers for the installed package too):

    python3 metadata.py pyproject.toml VERSION OUT_DIR

OUT_DIR/opm-VERSION.dist-info/ receives METADATA, INSTALLER and
top_level.txt.
"""
import os
import sys

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib  # type: ignore[no-redef]

source, version, out = sys.argv[1:4]
with open(source, "rb") as f:
    project = tomllib.load(f)["project"]

lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
         f"Summary: {project['description']}"]
if "license" in project:
    lines.append(f"License: {project['license'].get('text', '')}")
for name, url in project.get("urls", {}).items():
    lines.append(f"Project-URL: {name}, {url}")
if project.get("keywords"):
    lines.append("Keywords: " + ",".join(project["keywords"]))
lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
lines.append(f"Requires-Python: {project['requires-python']}")
for extra, requirements in project.get("optional-dependencies", {}).items():
    lines.append(f"Provides-Extra: {extra}")
    lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]

folder = os.path.join(out, f"{project['name']}-{version}.dist-info")
os.makedirs(folder, exist_ok=True)
for name, text in [("METADATA", "\n".join(lines) + "\n"), ("INSTALLER", "cmake\n"),
                   ("top_level.txt", project["name"] + "\n")]:
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
