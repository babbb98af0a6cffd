"""The package's Python modules import one another without a circle among the pools' rooms, the
list of other libraries' private parts, and the instruction readers with the filters and the step
records; each of them imports alone, as the first module of a fresh interpreter."""

import ast
import pathlib

import pytest

import tavix

ROOT = pathlib.Path(tavix.__file__).resolve().parent


def _module_names():
    """Dotted name -> path of every Python module of the package."""
    found = {}
    for path in ROOT.rglob("*.py"):
        parts = ("tavix",) + path.relative_to(ROOT).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


MODULES = _module_names()


def _imported(name, path):
    """The package's Python modules that `name` imports, at its top or inside a function, with the
    packages that hold them (imported first); its own packages left out."""
    package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
    targets = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                held = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(held + ([node.module] if node.module else []))
            targets.add(base)
            targets.update(base + "." + alias.name for alias in node.names)
    found = set()
    for target in targets:
        parts = target.split(".")
        for end in range(2, len(parts) + 1):
            held = ".".join(parts[:end])
            if held in MODULES and held != name and not name.startswith(held + "."):
                found.add(held)
    return found


GRAPH = {name: _imported(name, path) for name, path in MODULES.items()}


def _circle_through(start):
    """A shortest circle of imports from `start` back to itself, or None."""
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        step = []
        for name in frontier:
            for nxt in sorted(GRAPH.get(name, ())):
                if nxt == start:
                    return paths[name] + [start]
                if nxt not in paths:
                    paths[nxt] = paths[name] + [nxt]
                    step.append(nxt)
        frontier = step
    return None


WATCHED = sorted(name for name in MODULES if name.startswith("tavix._pools")) + [
    "tavix._private_uses", "tavix._pool_server", "tavix.Config", "tavix.Filter", "tavix._records",
    "tavix._filter_table"]


def test_the_graph_sees_imports_inside_functions():
    # Config reads the filters' names only when an instruction file is checked.
    assert "tavix._filter_table" in GRAPH["tavix.Config"]
    assert "tavix._pools.context" in GRAPH["tavix._private_uses"]


@pytest.mark.parametrize("name", WATCHED)
def test_no_circle_of_imports_passes_through(name):
    assert _circle_through(name) is None


@pytest.mark.parametrize("name", WATCHED)
def test_each_imports_alone_in_a_fresh_interpreter(fresh_python, name):
    out = fresh_python("import importlib, sys\nimportlib.import_module(sys.argv[1])\nprint('ok')\n", name)
    assert out.stdout.split() == ["ok"]
