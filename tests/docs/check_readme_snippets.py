#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the README's code taken from the examples is that code.

    check_readme_snippets.py SOURCE_DIR          # checks SOURCE_DIR/README.md
    check_readme_snippets.py SOURCE_DIR --self-test

A code block right after a line "<!-- example: PATH -->" must equal the file
PATH (relative to SOURCE_DIR) without its licence line; after
"<!-- example: PATH [NAME] -->" it must equal the lines between the file's two
"//! [NAME]" markers, without their common indentation. --self-test alters
the README in memory and expects each alteration to be caught.
"""

import difflib
import os
import re
import sys

MARKER = re.compile(r"^<!-- example: (\S+)(?: \[([\w-]+)\])? -->$")
LICENCE = "// SPDX-License-Identifier: MIT"


def expected_text(source_dir: str, path: str, region):
    full = os.path.join(source_dir, path)
    if not os.path.isfile(full):
        return None, "%s does not exist" % path
    with open(full, encoding="utf-8") as source:
        lines = source.read().splitlines()
    if region is None:
        return lines[1:] if lines[:1] == [LICENCE] else lines, None
    marker = "//! [%s]" % region
    at = [i for i, line in enumerate(lines) if line.strip() == marker]
    if len(at) != 2:
        return None, "%s has %d lines %r, not two" % (path, len(at), marker)
    body = lines[at[0] + 1:at[1]]
    indent = min((len(line) - len(line.lstrip()) for line in body if line.strip()), default=0)
    return [line[indent:] for line in body], None


def check(readme: str, source_dir: str) -> list:
    """The problems found, one text each."""
    problems = []
    lines = readme.splitlines()
    marked = 0
    for number, line in enumerate(lines):
        match = MARKER.match(line)
        if not match:
            continue
        marked += 1
        where = "README.md:%d" % (number + 1)
        start = number + 1
        if start >= len(lines) or not lines[start].startswith("```"):
            problems.append("%s: no code block right after the marker" % where)
            continue
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("```")), None)
        if end is None:
            problems.append("%s: the code block does not end" % where)
            continue
        expected, error = expected_text(source_dir, match.group(1), match.group(2))
        if error:
            problems.append("%s: %s" % (where, error))
            continue
        block = lines[start + 1:end]
        if block != expected:
            diff = difflib.unified_diff(expected, block, match.group(1), "README.md", lineterm="")
            problems.append("%s: differs from %s:\n%s" % (where, match.group(1), "\n".join(diff)))
    if marked == 0:
        problems.append("README.md marks no code block as coming from an example")
    return problems


def self_test(readme: str, source_dir: str) -> int:
    lines = readme.splitlines()
    first = next(i for i, line in enumerate(lines) if MARKER.match(line))
    marker = MARKER.match(lines[first])

    def altered(index: int, text: str) -> str:
        return "\n".join(lines[:index] + [text] + lines[index + 1:]) + "\n"

    cases = [
        ("a changed line", altered(first + 2, lines[first + 2] + " ")),
        ("a missing file", altered(first, "<!-- example: examples/none/main.cpp -->")),
        ("an unknown region", altered(first, "<!-- example: %s [none] -->" % marker.group(1))),
        ("a marker without a block", altered(first + 1, "")),
        ("no marker at all", "\n".join(l for l in lines if not MARKER.match(l)) + "\n"),
    ]
    failed = 0
    if check(readme, source_dir):
        print("FAIL the README as it is")
        failed += 1
    for name, text in cases:
        if check(text, source_dir):
            print("PASS %s is caught" % name)
        else:
            print("FAIL %s is not caught" % name)
            failed += 1
    print("%d passed, %d failed" % (len(cases) + 1 - failed, failed))
    return 1 if failed else 0


def main() -> int:
    source_dir = sys.argv[1]
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as source:
        readme = source.read()
    if sys.argv[2:] == ["--self-test"]:
        return self_test(readme, source_dir)
    problems = check(readme, source_dir)
    for problem in problems:
        print(problem)
    print("README snippets: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
