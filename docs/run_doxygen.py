#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs Doxygen and fails on every warning, and on an undocumented enum value.

    run_doxygen.py DOXYGEN DOXYFILE

Doxygen itself fails the run on a warning (the Doxyfile says so), but it does
not warn about an enum value without a comment; this reads its XML output for
those and reports each in Doxygen's own words.
"""

import glob
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def output_directory(doxyfile: str) -> str:
    with open(doxyfile, encoding="utf-8") as config:
        for line in config:
            match = re.match(r"\s*OUTPUT_DIRECTORY\s*=\s*(.*?)\s*$", line)
            if match:
                return match.group(1).strip('"')
    raise SystemExit("%s names no OUTPUT_DIRECTORY" % doxyfile)


def has_text(element) -> bool:
    return element is not None and "".join(element.itertext()).strip() != ""


def undocumented_enum_values(xml_dir: str):
    for path in sorted(glob.glob(os.path.join(xml_dir, "*.xml"))):
        root = ElementTree.parse(path).getroot()
        for compound in root.iter("compounddef"):
            owner = compound.findtext("compoundname")
            kind = "file" if compound.get("kind") == "file" else "class"
            for enum in compound.iter("memberdef"):
                if enum.get("kind") != "enum" or enum.get("prot") != "public":
                    continue
                location = enum.find("location")
                where = "%s:%s" % (location.get("file"), location.get("line"))
                for value in enum.iter("enumvalue"):
                    if not (has_text(value.find("briefdescription"))
                            or has_text(value.find("detaileddescription"))):
                        yield "%s: error: Member %s (enumvalue) of %s %s is not documented." % (
                            where, value.findtext("name"), kind, owner)


def main() -> int:
    doxygen, doxyfile = sys.argv[1], sys.argv[2]
    code = subprocess.run([doxygen, doxyfile]).returncode
    if code != 0:
        return code
    problems = list(undocumented_enum_values(os.path.join(output_directory(doxyfile), "xml")))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
