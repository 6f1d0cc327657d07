#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the examples against an installed package and runs each one.

    run_examples.py build BUILD_DIR SOURCE_DIR WORK_DIR PACKAGE GENERATOR
    run_examples.py run NAME SOURCE_DIR WORK_DIR

"build" installs BUILD_DIR into WORK_DIR/prefix once and builds every
example (tests/examples/project) against that prefix alone; "run" runs one
example, built there, against a real companion that it starts and stops
itself. Every example folder needs a row in RUNS, so none is left unrun.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import time

TIMEOUT = 120  # seconds for any one wait; generous for a loaded machine


def clean_environment(work_dir: str, **extra: str) -> dict:
    """No LD_LIBRARY_PATH or prefix paths from the caller: the installed run
    paths must suffice."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work_dir,
                   "LANG": "C.UTF-8"}
    environment.update(extra)
    return environment


def read_line(process: subprocess.Popen, pattern: str, what: str) -> re.Match:
    """The first line of the process's standard output, which must match."""
    ready, _, _ = select.select([process.stdout], [], [], TIMEOUT)
    line = process.stdout.readline() if ready else ""
    match = re.fullmatch(pattern, line.rstrip("\n"))
    if not match:
        raise SystemExit("%s printed %r, not a line like %s" % (what, line, pattern))
    return match


class Processes:
    """Starts processes and ends those still running, each by its own pid."""

    def __init__(self) -> None:
        self._started = []

    def start(self, command, **arguments) -> subprocess.Popen:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **arguments)
        self._started.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *_) -> None:
        for process in self._started:
            if process.poll() is None:
                process.kill()
            process.wait()


def companion_command(source_dir: str, *arguments: str) -> list:
    return [sys.executable, os.path.join(source_dir, "companion", "python", "example_echo.py"),
            *arguments]


def start_listening_companion(processes: Processes, source_dir: str) -> str:
    companion = processes.start(companion_command(source_dir, "--port", "0"))
    return read_line(companion, r'\{"listening":(\d+)\}', "the Python companion").group(1)


def finish(process: subprocess.Popen, what: str) -> str:
    """Waits for the process to end with 0 and returns what it printed."""
    output, _ = process.communicate(timeout=TIMEOUT)
    if process.returncode != 0:
        raise SystemExit("%s exited %d after printing %r" % (what, process.returncode, output))
    return output


def expect(what: str, output: str, expected) -> None:
    if output.rstrip("\n") not in expected:
        raise SystemExit("%s printed %r, expected %s" % (what, output, " or ".join(map(repr, expected))))
    print("%s: %s" % (what, output.rstrip("\n")))


def client_host(name: str, expected: str):
    """A run of the example NAME, which takes a listening companion's port and
    prints one line."""

    def run_client(source_dir, examples, work_dir, processes):
        port = start_listening_companion(processes, source_dir)
        host = processes.start([os.path.join(examples, name, name), port],
                               env=clean_environment(work_dir))
        expect(name, finish(host, name), [expected])

    return run_client


def run_server_host(source_dir, examples, work_dir, processes):
    host = processes.start([os.path.join(examples, "server-host", "server-host"), "0"],
                           env=clean_environment(work_dir))
    port = read_line(host, r"listening on (\d+)", "server-host").group(1)
    companion = processes.start(companion_command(source_dir, "--connect", "--port", port))
    # An echo companion in the server role answers with its echo of the line,
    # as JSON or as the line itself.
    expect("server-host", finish(host, "server-host"), ['0 {"echo":"hello"}', "0 hello"])
    companion.wait(timeout=TIMEOUT)


def run_widgets_host(source_dir, examples, work_dir, processes):
    port = start_listening_companion(processes, source_dir)
    picture = os.path.join(work_dir, "widgets-host.png")
    if os.path.exists(picture):
        os.remove(picture)
    test = processes.start([os.path.join(examples, "widgets-test", "tst_widgetshost")],
                           env=clean_environment(work_dir, QT_QPA_PLATFORM="offscreen",
                                                 ZUSOCKET_EXAMPLE_PORT=port,
                                                 ZUSOCKET_EXAMPLE_PICTURE=picture))
    print(finish(test, "tst_widgetshost"))
    if not os.path.getsize(picture):
        raise SystemExit("no picture of the window in %s" % picture)
    print("widgets-host: the window's picture is %s" % picture)


def run_replies(source_dir, examples, work_dir, processes):
    """The host example in its reply and coroutine forms; the second is built
    only where QCoro is installed, and the run says so when it is not."""
    for name in ("host_reply", "host_coroutine"):
        program = os.path.join(examples, "replies", name)
        if name == "host_coroutine" and not os.path.exists(program):
            print("host_coroutine not built: QCoro is not installed")
            continue
        port = start_listening_companion(processes, source_dir)
        host = processes.start([program, port], env=clean_environment(work_dir))
        expect(name, finish(host, name), ['{"echo":"hello"}'])


def run_companion_process(source_dir, examples, work_dir, processes):
    """The host starts the Python companion itself: in the default meeting it
    listens and the host's client asks; with HostListens it connects back and
    echoes the line in the server role."""
    companion = os.path.join(source_dir, "companion", "python", "example_echo.py")
    for name, expected in (("companion-process", '{"echo":"hello"}'),
                           ("companion-process-server", "hello")):
        host = processes.start([os.path.join(examples, "companion-process", name), companion],
                               env=clean_environment(work_dir))
        expect(name, finish(host, name), [expected])


def run_quick(source_dir, examples, work_dir, processes):
    """The Quick window starts the Python companion itself, asks it once it is
    ready, shows the answer and saves its picture on the offscreen platform."""
    picture = os.path.join(work_dir, "quick-host.png")
    if os.path.exists(picture):
        os.remove(picture)
    host = processes.start([os.path.join(examples, "quick", "quick-host"), "--ask", "hello",
                            "--ask", "raw:plain text", "--screenshot", picture, sys.executable,
                            os.path.join(source_dir, "companion", "python", "example_echo.py")],
                           env=clean_environment(work_dir, QT_QPA_PLATFORM="offscreen",
                                                 QT_QUICK_BACKEND="software"))
    output = finish(host, "quick-host").splitlines()
    if len(output) != 3 or not re.fullmatch(r"ready after \d+ ms", output[0]):
        raise SystemExit("quick-host printed %r, not its ready line and two answers" % output)
    expect("quick-host", output[1], ['answer {"echo":"hello"}'])
    expect("quick-host", output[2], ["answer plain text"])
    print("quick-host: %s" % output[0])
    if not os.path.getsize(picture):
        raise SystemExit("no picture of the window in %s" % picture)
    print("quick-host: the window's picture is %s" % picture)


RUNS = {
    "request-host": client_host("request-host", '1 {"echo":"hello"}'),
    "server-host": run_server_host,
    "blocking-worker": client_host("blocking-worker", '0001#{"echo":"hello"}'),
    "widgets-host": run_widgets_host,
    "replies": run_replies,
    "companion-process": run_companion_process,
    "quick": run_quick,
}


def step(what: str, command: list, log: str, **arguments) -> None:
    with open(log, "w") as output:
        code = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT, **arguments).returncode
    if code != 0:
        with open(log) as output:
            sys.stdout.write(output.read())
        raise SystemExit("%s failed (%d); log: %s" % (what, code, log))


def build(build_dir, source_dir, work_dir, package, generator) -> int:
    started = time.monotonic()
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    prefix = os.path.join(work_dir, "prefix")
    examples = os.path.join(work_dir, "examples")
    step("install", ["cmake", "--install", build_dir, "--prefix", prefix],
         os.path.join(work_dir, "install.log"))
    environment = clean_environment(work_dir)
    step("configure", ["cmake", "-S", os.path.join(source_dir, "tests", "examples", "project"),
                       "-B", examples, "-G", generator, "-DCMAKE_PREFIX_PATH=" + prefix,
                       "-DZUSOCKET_PACKAGE=" + package,
                       "-DZUSOCKET_EXAMPLES_DIR=" + os.path.join(source_dir, "examples")],
         os.path.join(work_dir, "configure.log"), env=environment)
    step("build", ["cmake", "--build", examples, "-j4"], os.path.join(work_dir, "build.log"),
         env=environment)
    print("examples built against %s in %.1f s" % (prefix, time.monotonic() - started))
    return 0


def run(name, source_dir, work_dir) -> int:
    if name not in RUNS:
        raise SystemExit("examples/%s has no run in tests/examples/run_examples.py" % name)
    with Processes() as processes:
        RUNS[name](source_dir, os.path.join(work_dir, "examples"), work_dir, processes)
    return 0


def main() -> int:
    if len(sys.argv) == 7 and sys.argv[1] == "build":
        return build(*sys.argv[2:])
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        return run(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
