#!/usr/bin/env python3
"""Runs the commands of README.md and checks what it shows.

Usage: readme_test.py [--stop-at-first-failure] SOURCE_DIR BUILD_DIR QUENLAY [README]

Every fenced block of the README carries a marker on the line before it:

  <!-- ci -->                 a set-up command, which .ci/run takes from the
                              README and runs; they must be the first two sh
                              blocks, and no other block is one
  <!-- test -->               an sh block that this test runs
  <!-- test: r -->            an R block, run with Rscript
  <!-- test: python -->       a Python block, run with a python3 that has pandas
  <!-- test: file NAME -->    a block whose text this test saves as NAME
  <!-- test: output -->       the standard output of the run block just before
  <!-- test: table NAME -->   (before a Markdown table) the file NAME, as the
                              table shows it: a cell is a field, "␣" a space

A block without a marker fails the test, so no command can be added to the
README without being run. Blocks run in the README's order, each in a new
process in one scratch directory, which holds a copy of examples/, a fake
build/release (the install scripts of BUILD_DIR, so that `cmake --install
build/release` and `cpack` work there), `Quenlay` first on PATH and HOME. An
sh block must exit with 0; `apt`, `apt-get` and `dpkg` in it only simulate
what they would do. The R and Python blocks are skipped where Rscript or pandas is
missing, unless CI is set.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- (ci|test(?:: (r|python|output|file \S+|table \S+))?) -->$")
FENCE = re.compile(r"^```(\S*)\s*$")


class Item:
    def __init__(self, kind, line, marker=None, language=None, text=None, rows=None):
        self.kind = kind  # "block" or "table"
        self.line = line  # 1-based line of the block's opening fence or first row
        self.marker = marker
        self.language = language
        self.text = text
        self.rows = rows


def parse(lines, problems):
    """The README's fenced blocks and marked tables, with their markers."""
    items = []
    pending = None  # (marker, line) waiting for its block
    i = 0
    while i < len(lines):
        line = lines[i]
        number = i + 1
        if line.startswith("<!-- ci") or line.startswith("<!-- test"):
            m = MARKER.match(line)
            if not m:
                problems.append(f"README.md:{number}: unknown marker {line!r}")
            elif pending:
                problems.append(f"README.md:{pending[1]}: marker {pending[0]!r} has no block")
            pending = (m.group(1), number) if m else None
            i += 1
            continue
        fence = FENCE.match(line)
        if fence:
            end = i + 1
            while end < len(lines) and not re.match(r"^```\s*$", lines[end]):
                end += 1
            if end == len(lines):
                problems.append(f"README.md:{number}: block never closed")
                break
            marker = pending[0] if pending and pending[1] == number - 1 else None
            if pending and marker is None:
                problems.append(f"README.md:{pending[1]}: marker {pending[0]!r} is not right before its block")
            items.append(Item("block", number, marker, fence.group(1), "".join(l + "\n" for l in lines[i + 1:end])))
            pending = None
            i = end + 1
            continue
        if pending and pending[0].startswith("test: table ") and pending[1] == number - 1 and line.startswith("|"):
            end = i
            while end < len(lines) and lines[end].startswith("|"):
                end += 1
            items.append(Item("table", number, pending[0], rows=lines[i:end]))
            pending = None
            i = end
            continue
        if pending and pending[1] == number - 1:
            problems.append(f"README.md:{pending[1]}: marker {pending[0]!r} is not followed by its block")
            pending = None
        i += 1
    if pending:
        problems.append(f"README.md:{pending[1]}: marker {pending[0]!r} has no block")
    return items


def check_markers(items, problems):
    sh_blocks = [it for it in items if it.kind == "block" and it.language == "sh"]
    for it in items:
        where = f"README.md:{it.line}"
        if it.kind == "table":
            continue
        if it.marker is None:
            problems.append(f"{where}: a ```{it.language} block without a marker: say what runs it "
                            "(see tests/readme/readme_test.py)")
        elif it.marker in ("ci", "test") and it.language != "sh":
            problems.append(f"{where}: marker {it.marker!r} is for sh blocks, not ```{it.language}")
        elif it.marker in ("test: r", "test: python") and it.language != it.marker[6:]:
            problems.append(f"{where}: marker {it.marker!r} on a ```{it.language} block")
        elif it.language == "sh" and it.marker not in ("ci", "test"):
            problems.append(f"{where}: an sh block must be run, by .ci/run (ci) or by this test (test)")
    ci = [it for it in items if it.marker == "ci"]
    if ci != sh_blocks[:2] or len(ci) != 2:
        problems.append("README.md: the two set-up commands, marked ci, must be the first two sh blocks, "
                        "which .ci/run runs; no other block is marked ci")
    for before, it in zip(items, items[1:]):
        if it.marker == "test: output" and before.marker not in ("test", "test: r", "test: python"):
            problems.append(f"README.md:{it.line}: an output block must follow a block that this test runs")
    if items and items[0].marker == "test: output":
        problems.append(f"README.md:{items[0].line}: an output block must follow a block that this test runs")


def split_row(row):
    """The cells of a Markdown table row; "\\|" is a bar inside a cell."""
    cells = re.split(r"(?<!\\)\|", row.strip())
    if cells[0] != "" or cells[-1] != "":
        raise ValueError(f"row does not start and end with '|': {row!r}")
    return [c.strip().replace("\\|", "|").replace("␣", " ") for c in cells[1:-1]]


def csv_field(text):
    if any(ch in text for ch in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def table_as_csv(rows):
    """The file that a Markdown table shows: its header, then its rows."""
    if len(rows) < 2 or not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", rows[1].strip()):
        raise ValueError("not a Markdown table with a header and a delimiter row")
    body = [rows[0]] + rows[2:]
    return "".join(",".join(csv_field(c) for c in split_row(r)) + "\n" for r in body)


def pandas_python():
    for candidate in ("python3", "/usr/bin/python3"):
        path = shutil.which(candidate)
        if path and subprocess.run([path, "-c", "import pandas"], capture_output=True).returncode == 0:
            return path
    return None


SH_PRELUDE = """\
# apt, apt-get and dpkg only simulate: the test installs nothing on the machine.
apt() { command apt --simulate "$@"; }
apt-get() { command apt-get --simulate "$@"; }
dpkg() { command dpkg --dry-run "$@"; }
"""


def main():
    args = sys.argv[1:]
    stop_at_first = bool(args) and args[0] == "--stop-at-first-failure"
    if stop_at_first:
        args = args[1:]
    if len(args) not in (3, 4):
        sys.exit(__doc__)
    source, build, quenlay = (os.path.abspath(a) for a in args[:3])
    readme = args[3] if len(args) == 4 else os.path.join(source, "README.md")
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    problems = []
    items = parse(lines, problems)
    check_markers(items, problems)
    if problems:
        print("\n".join(problems))
        return 1

    required = bool(os.environ.get("CI"))
    runners = {"test": ["bash", "-euo", "pipefail"]}
    rscript = shutil.which("Rscript")
    python = pandas_python()
    if rscript:
        runners["test: r"] = [rscript, "--vanilla"]
    if python:
        runners["test: python"] = [python]

    scratch = tempfile.mkdtemp(prefix="readme-test.", dir=build)
    try:
        os.mkdir(os.path.join(scratch, "bin"))
        os.symlink(quenlay, os.path.join(scratch, "bin", "Quenlay"))
        os.mkdir(os.path.join(scratch, "home"))
        shutil.copytree(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
        release = os.path.join(scratch, "build", "release")
        os.makedirs(release)
        for name in ("cmake_install.cmake", "CPackConfig.cmake"):
            shutil.copy(os.path.join(build, name), release)
        env = dict(os.environ, HOME=os.path.join(scratch, "home"),
                   PATH=os.path.join(scratch, "bin") + os.pathsep + os.environ.get("PATH", ""),
                   LC_ALL="C.UTF-8")
        env.pop("MAKEFLAGS", None)

        last_output = None  # (item, stdout) of the block run last
        for it in items:
            if problems and stop_at_first:
                break
            where = f"README.md:{it.line}"
            if it.marker == "ci":
                continue
            if it.marker.startswith("test: file "):
                path = os.path.join(scratch, it.marker[len("test: file "):])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(it.text)
                continue
            if it.marker.startswith("test: table "):
                name = it.marker[len("test: table "):]
                try:
                    shown = table_as_csv(it.rows)
                except ValueError as e:
                    problems.append(f"{where}: {e}")
                    continue
                try:
                    with open(os.path.join(scratch, name), encoding="utf-8", newline="") as f:
                        written = f.read()
                except OSError as e:
                    problems.append(f"{where}: cannot read {name}: {e}")
                    continue
                if shown != written:
                    problems.append(f"{where}: the table is not {name} as written; the file holds:\n{written}"
                                    f"and the table shows:\n{shown}")
                continue
            if it.marker == "test: output":
                if last_output is None:
                    continue  # its block was skipped
                if last_output != it.text:
                    problems.append(f"{where}: the block before printed:\n{last_output}"
                                    f"but the README shows:\n{it.text}")
                continue
            last_output = None
            runner = runners.get(it.marker)
            if runner is None:
                message = f"{where}: {it.marker}: no {'Rscript' if it.marker == 'test: r' else 'python3 with pandas'}"
                if required:
                    problems.append(message + " (required under CI; scripts/setup installs it)")
                else:
                    print(f"skipped {message}")
                continue
            suffix = {"test": ".sh", "test: r": ".R", "test: python": ".py"}[it.marker]
            script = os.path.join(scratch, f".block-{it.line}{suffix}")
            with open(script, "w", encoding="utf-8") as f:
                f.write((SH_PRELUDE if it.marker == "test" else "") + it.text)
            run = subprocess.run(runner + [script], cwd=scratch, env=env, capture_output=True, text=True)
            print(f"{where}: ran ({it.marker}), exit status {run.returncode}")
            if run.returncode != 0:
                problems.append(f"{where}: exit status {run.returncode}\n--- block:\n{it.text}"
                                f"--- stdout:\n{run.stdout}--- stderr:\n{run.stderr}")
            last_output = run.stdout
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
