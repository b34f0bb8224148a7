#!/usr/bin/env python3
"""Doxygen's input filter for the public headers (docs/Doxyfile): their
comments are plain C comments, written for people who read the header; this
hands them to Doxygen as documentation, without changing the headers.

- the file's first comment describes the file (\\file);
- a comment alone before a declaration documents it (/** */), and all of
  the declarations that follow it without a blank line (a member group,
  whose documentation each member gets: DISTRIBUTE_GROUP_DOC);
- a comment after a declaration on its line documents that one (/**< */);
- section banners (/* ---- Name ---- */) and the closing-brace comments
  stay plain comments;
- in the comments' text, the characters Doxygen would take for commands or
  markup (\\ @ < > & # % $) are escaped outside double quotes (Doxygen
  takes a quoted text as it is), so that <opm/opm.h> reads as written.
"""
import re
import sys

BANNER = re.compile(r"^(\s*)/\*\s*-{3,}\s*(.*?)\s*-{3,}\s*\*/\s*$")


def escape(text):
    """Escapes outside double quotes: Doxygen copies a quoted text as it
    is."""
    parts = re.split(r'("[^"\n]*")', text)
    return "".join(part if part.startswith('"') and part.endswith('"') and len(part) > 1
                   else re.sub(r"([\\@<>&#%$])", r"\\\1", part) for part in parts)


def filter_source(source):
    out = []
    i = 0
    first = True
    length = len(source)
    code_on_line = False
    while i < length:
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = length if end < 0 else end + 2
            comment = source[i:end]
            line_start = source.rfind("\n", 0, i) + 1
            banner = BANNER.match(source[line_start:source.find("\n", end) if "\n" in source[end:] else length])
            body = comment[2:-2]
            if banner and not code_on_line:
                out.append(comment)
            elif first and not code_on_line:
                out.append("/** \\file\n" + escape(body) + "*/")
            elif code_on_line:
                out.append("/**<" + escape(body) + "*/")
            else:
                out.append("/**" + escape(body) + "*/")
            first = False
            i = end
            continue
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = length if end < 0 else end
            comment = source[i + 2:end]
            if code_on_line and comment.strip().startswith("namespace"):
                out.append(source[i:end])
            elif code_on_line:
                out.append("///<" + escape(comment))
            else:
                out.append("///" + escape(comment))
            i = end
            continue
        if source[i] == '"':
            # A string literal, with its escapes, as it is.
            match = re.compile(r'"(?:\\.|[^"\\\n])*"').match(source, i)
            end = match.end() if match else i + 1
            out.append(source[i:end])
            code_on_line = True
            i = end
            continue
        char = source[i]
        if char == "\n":
            code_on_line = False
        elif not char.isspace():
            code_on_line = True
        out.append(char)
        i += 1
    return "".join(out)


def group_runs(text):
    """Wraps a leading comment and the run of declarations after it, when
    there are two or more, into a member group (///@{ ... ///@})."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if re.match(r"^\s*/\*\*[^<]", line) or re.match(r"^\s*/\*\*$", line):
            end = i
            while "*/" not in lines[end]:
                end += 1
            run = end + 1
            declarations = 0
            # A declaration with a comment of its own on its line, a brace,
            # a label, a comment or a blank line ends the run.
            while run < len(lines) and lines[run].strip() and "/**<" not in lines[run] \
                    and not lines[run].strip().startswith(("/*", "//", "#", "}")) \
                    and not lines[run].strip().endswith((":", "{")):
                declarations += lines[run].rstrip().endswith(";")
                run += 1
            if declarations >= 2 and "\\file" not in line:
                indent = re.match(r"^\s*", line).group(0)
                out += [indent + "///@{"] + lines[i:run] + [indent + "///@}"]
                i = run
                continue
        out.append(line)
        i += 1
    return "\n".join(out)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as header:
        sys.stdout.write(group_runs(filter_source(header.read())))
