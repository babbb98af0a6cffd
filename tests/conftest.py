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


try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests import hypothesis themselves and say what is missing
    pass
else:
    # Property tests stay quick by default; HYPOTHESIS_PROFILE=thorough runs many more examples by
    # hand. No example database: parallel workers share no files.
    _unchecked = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
    settings.register_profile("quick", max_examples=40, deadline=None, database=None,
                              suppress_health_check=_unchecked)
    settings.register_profile("thorough", max_examples=1500, deadline=None, database=None,
                              suppress_health_check=_unchecked)
    import os as _os

    settings.load_profile(_os.environ.get("HYPOTHESIS_PROFILE", "quick"))
