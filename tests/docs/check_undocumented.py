#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shows that the API reference's settings fail on an undocumented public name.

    check_undocumented.py RUN_DOXYGEN DOXYGEN DOXYFILE COPY_DIR HEADER...

RUN_DOXYGEN is docs/run_doxygen.py, which the docs target runs; DOXYFILE reads the headers from COPY_DIR. Each case copies the real headers
there, takes one comment (or one line of one) away, and expects Doxygen to
fail with the warning that names what lost its documentation; the unaltered
copy must pass, so that each failure is the removed comment's doing.
"""

import os
import re
import shutil
import subprocess
import sys

# (case, header, line that loses its comment, what goes, warning expected)
# "block" removes the /// lines right above the line; "trailing" removes a
# ///< comment on the line itself; "line" removes the matching line.
CASES = [
    ("class", "ZuSocketServer.h", r"^class ZUSOCKET_EXPORT ZuSocketServer\b", "block",
     "Compound ZuSocketServer is not documented"),
    ("member function", "ZuSocketServer.h", r"^\s*int maxFrameSize\(\) const;", "block",
     "Member maxFrameSize() const (function) of class ZuSocketServer is not documented"),
    ("signal", "ZuSocketServer.h", r"^\s*void sgClientGone\(int nClient\);", "block",
     "Member sgClientGone(int nClient) (signal) of class ZuSocketServer is not documented"),
    ("enum value", "ZuSocketClient.h", r"^\s*NoDescriptors\b", "trailing",
     "Member NoDescriptors (enumvalue) of class ZuSocketClient is not documented"),
    ("enum", "ZuSocketClient.h", r"^\s*enum Failure\b", "block",
     "Member Failure (enumeration) of class ZuSocketClient is not documented"),
    ("one parameter", "ZuSocketServer.h", r"^\s*/// \\param strData the text, one line", "line",
     "parameter 'strData'"),
    ("return value", "ZuSocketServer.h", r"^\s*/// \\return the port, 0 when not listening", "line",
     "return type of member ZuSocketServer::serverPort is not documented"),
    ("global function", "ZuSocketVersion.h", r"^ZUSOCKET_EXPORT const char \*zuSocketVersion\(\);",
     "block", "Member zuSocketVersion() (function) of file ZuSocketVersion.h is not documented"),
]


def mutate(lines, pattern, how):
    regex = re.compile(pattern)
    hits = [i for i, line in enumerate(lines) if regex.search(line)]
    if len(hits) != 1:
        raise SystemExit("pattern %r matches %d lines, not one" % (pattern, len(hits)))
    at = hits[0]
    if how == "line":
        return lines[:at] + lines[at + 1:]
    if how == "trailing":
        if "///<" not in lines[at]:
            raise SystemExit("no ///< comment on line %r" % lines[at])
        return lines[:at] + [lines[at].split("///<")[0].rstrip() + "\n"] + lines[at + 1:]
    start = at
    while start > 0 and lines[start - 1].lstrip().startswith("///"):
        start -= 1
    if start == at:
        raise SystemExit("no /// comment above %r" % lines[at])
    return lines[:start] + lines[at:]


def run(command, copy_dir, headers, case):
    shutil.rmtree(copy_dir, ignore_errors=True)
    os.makedirs(copy_dir)
    for header in headers:
        shutil.copy(header, copy_dir)
    if case:
        path = os.path.join(copy_dir, case[1])
        with open(path, encoding="utf-8") as source:
            lines = source.readlines()
        lines = mutate(lines, case[2], case[3])
        with open(path, "w", encoding="utf-8") as target:
            target.writelines(lines)
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def main() -> int:
    command = [sys.executable] + sys.argv[1:4]
    copy_dir, headers = sys.argv[4], sys.argv[5:]
    failed = 0
    code, output = run(command, copy_dir, headers, None)
    if code != 0:
        print("FAIL unaltered headers: doxygen exited %d\n%s" % (code, output))
        failed += 1
    else:
        print("PASS unaltered headers")
    for case in CASES:
        code, output = run(command, copy_dir, headers, case)
        if code != 0 and case[4] in output:
            print("PASS %s without its comment fails" % case[0])
        else:
            print("FAIL %s: doxygen exited %d without \"%s\"\n%s" % (case[0], code, case[4], output))
            failed += 1
    print("%d passed, %d failed" % (len(CASES) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
