"""The code blocks that the README and the pages under docs/ say to run from the repository's folder
run there as written: each is fed to `python -` (as a notebook, a REPL or a script saved there runs
it) with the repository's folder as the current folder, after the example run they rest on."""

import glob
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import tavix

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
WHERE = "from the repository's folder"
FENCE = re.compile(r"^\s*(```|~~~)")


def runnable_blocks(path):
    """(line number, code) of each code block, indented or fenced, whose lead-in paragraph says to
    run it from the repository's folder."""
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    blocks, lead_in, paragraph = [], "", []
    i = 0
    while i < len(lines):
        line = lines[i]
        fenced = FENCE.match(line)
        if fenced or (line.startswith("    ") and not paragraph):
            start, code = i + 1, []
            if fenced:
                i += 1
                while i < len(lines) and not FENCE.match(lines[i]):
                    code.append(lines[i])
                    i += 1
                i += 1
            else:
                while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                    code.append(lines[i])
                    i += 1
            if WHERE in " ".join(lead_in.split()):
                blocks.append((start, textwrap.dedent("\n".join(code)).strip() + "\n"))
            lead_in = ""
            continue
        if line.strip():
            paragraph.append(line)
        elif paragraph:
            lead_in, paragraph = " ".join(paragraph), []
        i += 1
    return blocks


BLOCKS = [(os.path.relpath(page, ROOT), number, code) for page in PAGES for number, code in runnable_blocks(page)]


@pytest.fixture(scope="module")
def repository(tmp_path_factory):
    """The repository's folder as a user has it after `scripts/demo`: every entry of the checkout
    (linked), and a copy of examples/ in which examples/run_flow.py has made the example data (a
    small share of it) and run steps 1 to 10."""
    folder = tmp_path_factory.mktemp("repository")
    for name in os.listdir(ROOT):
        if name == "examples" or name.startswith("."):
            continue
        os.symlink(os.path.join(ROOT, name), folder / name)
    shutil.copytree(os.path.join(ROOT, "examples"), folder / "examples",
                    ignore=shutil.ignore_patterns("data", "work", "__pycache__"))
    done = subprocess.run([sys.executable, "examples/run_flow.py", "--scale", "0.03"], cwd=folder, env=_env(),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    return folder


def _env():
    # The tavix this run imports (the installed package, or a source tree built in place), as a
    # user's interpreter finds it: the current folder still comes first on the search path.
    root = os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.environ.get("PYTHONPATH", ""), root] if p))


def test_the_readme_gives_blocks_to_run_from_the_repository():
    assert [page for page, _, _ in BLOCKS].count("README.md") >= 1


@pytest.mark.parametrize("page, line, code", BLOCKS, ids=["%s:%d" % (page, line) for page, line, _ in BLOCKS])
def test_a_block_runs_from_the_repository_as_written(repository, page, line, code):
    done = subprocess.run([sys.executable, "-"], input=code, cwd=repository, env=_env(), capture_output=True,
                          text=True)
    assert done.returncode == 0, "%s line %d:\n%s" % (page, line, done.stderr[-4000:])
