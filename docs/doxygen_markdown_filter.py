#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Doxygen input filter for the project's Markdown files.

    doxygen_markdown_filter.py SOURCE_DIR PAGES FILE

Prints FILE with a named anchor on every heading, "<page>-<slug>" with the
slug a repository browser gives the heading (the first heading names the page
itself), and with links to the other Markdown pages of the reference (listed
in the file PAGES, one path a line), or to their sections, turned into
references to those anchors, and links to an example's source into
references to its page. A link to a section that does not exist becomes a
reference Doxygen cannot resolve, so the run fails on it. Images are named
by file name, as Doxygen finds them on its image path. Fenced code stays as
it is.
"""

import os
import re
import sys

LINK = re.compile(r"(!?)\[([^\]]*)\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")


def page_id(relative: str) -> str:
    stem = relative[:-3] if relative.endswith(".md") else relative
    return re.sub(r"[^a-z0-9]+", "-", stem.lower()).strip("-")


def slug(heading: str) -> str:
    text = re.sub(r"[^\w\- ]", "", heading.lower())
    return text.replace(" ", "-")


def main() -> int:
    source_dir, path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3])
    with open(sys.argv[2], encoding="utf-8") as listing:
        pages = {os.path.abspath(line.strip()) for line in listing if line.strip()}
    here = os.path.dirname(path)
    page = page_id(os.path.relpath(path, source_dir))

    def target(link: str) -> str:
        if "://" in link or link.startswith(("mailto:", "@ref")):
            return link
        file_part, _, fragment = link.partition("#")
        if file_part:
            resolved = os.path.normpath(os.path.join(here, file_part))
            if not os.path.isfile(resolved):
                return link
            # An example's source has a page of its own, named by its path in examples/.
            in_examples = os.path.relpath(resolved, os.path.join(source_dir, "examples"))
            if resolved.endswith((".cpp", ".h")) and not in_examples.startswith(".."):
                return "@ref " + in_examples
            if resolved not in pages:
                return link
            other = page_id(os.path.relpath(resolved, source_dir))
        else:
            other = page
        return "@ref " + (other + "-" + fragment if fragment else other)

    def replace(match: re.Match) -> str:
        bang, text, link = match.groups()
        if bang:
            return "![%s](%s)" % (text, os.path.basename(link))
        return "[%s](%s)" % (text, target(link))

    seen = {}
    in_fence = False
    first = True
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            print(line)
            continue
        if in_fence:
            print(line)
            continue
        heading = HEADING.match(line)
        if heading:
            if first:
                label = page
                first = False
            else:
                name = slug(heading.group(2))
                count = seen.get(name, 0)
                seen[name] = count + 1
                label = page + "-" + (name if count == 0 else "%s-%d" % (name, count))
            line = "%s %s {#%s}" % (heading.group(1), LINK.sub(replace, heading.group(2)), label)
        else:
            line = LINK.sub(replace, line)
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
