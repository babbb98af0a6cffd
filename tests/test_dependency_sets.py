"""The dependency sets that CI installs at the lower bounds stand exactly there: every lower bound that
pyproject.toml declares has its pinned line, so no "oldest" run quietly takes a newest release."""

import pathlib
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parents[1]
if not (ROOT / "pyproject.toml").exists():  # tests copied away from the clone have nothing to read
    pytest.skip("no pyproject.toml beside the tests", allow_module_level=True)
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def lower_bounds(requirements):
    bounds = {}
    for text in requirements:
        req = Requirement(text)
        lower = [spec.version for spec in req.specifier if spec.operator == ">="]
        assert len(lower) == 1, text  # every requirement states its lower bound
        bounds[req.name.lower()] = Version(lower[0])
    return bounds


def pins(name):
    pinned = {}
    for line in (ROOT / "ci" / name).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            (spec,) = Requirement(line).specifier
            assert spec.operator == "==", line
            pinned[Requirement(line).name.lower()] = Version(spec.version)
    return pinned


def test_the_oldest_set_pins_every_dependency_and_extra_at_its_lower_bound():
    declared = PROJECT["project"]["dependencies"]
    declared += [req for extra in PROJECT["project"]["optional-dependencies"].values() for req in extra]
    assert pins("constraints-oldest.txt") == lower_bounds(declared)


def test_the_oldest_build_tools_are_the_lower_bounds_of_the_build():
    declared = PROJECT["build-system"]["requires"] + ["cmake" + PROJECT["tool"]["scikit-build"]["cmake"]["version"]]
    assert pins("build-tools-oldest.txt") == lower_bounds(declared)
