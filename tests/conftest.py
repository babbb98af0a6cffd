import numpy as np
import pytest


@pytest.fixture(autouse=True)
def _seeded():
    """Random shuffles and samples use numpy's global generator: seed it for every test."""
    np.random.seed(12345)
    yield


@pytest.fixture
def fresh_python(tmp_path):
    """Runs a script in a fresh interpreter that imports the same tavix as the tests do.

    The interpreter starts in a scratch folder, so a source checkout in the current folder can
    never shadow the built package.
    """
    import os
    import pathlib
    import subprocess
    import sys

    import tavix

    root = str(pathlib.Path(tavix.__file__).resolve().parents[1])
    scratch = tmp_path / "fresh-python"
    scratch.mkdir(exist_ok=True)

    def run(script, *args, check=True):
        env = {**os.environ, "PYTHONPATH": root}
        return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              check=check, cwd=scratch, env=env)

    return run
