"""Writes the package's metadata, as pip would install it, from
pyproject.toml, for `cmake --install` (importlib.metadata.version() of the
distribution then answers for the installed package too):

    python3 metadata.py pyproject.toml VERSION OUT_DIR

OUT_DIR/NAME-VERSION.dist-info/ (NAME the distribution's name with "_" for
"-") receives METADATA, INSTALLER and top_level.txt. The wheels of
packaging/dist.py take their METADATA from here too.
"""
import os
import sys
from typing import Any, Dict, List

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib  # type: ignore[no-redef]

# The import package every distribution of ours installs.
PACKAGE = "opm"


def project_table(source: str) -> Dict[str, Any]:
    with open(source, "rb") as f:
        return dict(tomllib.load(f)["project"])


def dist_info_name(project: Dict[str, Any], version: str) -> str:
    """The folder of the installed metadata (and of a wheel's), PEP 427."""
    return f"{project['name'].replace('-', '_')}-{version}.dist-info"


def metadata_lines(project: Dict[str, Any], version: str) -> List[str]:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}"]
    if "license" in project:
        lines.append(f"License: {project['license'].get('text', '')}")
    urls = project.get("urls", {})
    if "Homepage" in urls:
        lines.append(f"Home-page: {urls['Homepage']}")
    for name, url in urls.items():
        lines.append(f"Project-URL: {name}, {url}")
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines.append(f"Requires-Python: {project['requires-python']}")
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    return lines


def main() -> None:
    source, version, out = sys.argv[1:4]
    project = project_table(source)
    folder = os.path.join(out, dist_info_name(project, version))
    os.makedirs(folder, exist_ok=True)
    for name, text in [("METADATA", "\n".join(metadata_lines(project, version)) + "\n"), ("INSTALLER", "cmake\n"),
                       ("top_level.txt", PACKAGE + "\n")]:
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
