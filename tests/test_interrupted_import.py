"""A Ctrl-C while a module of the package loads its libraries stops the import with the
KeyboardInterrupt itself; no module that the interruption left without its names stays behind to
run a flow."""

import pytest

# Raises KeyboardInterrupt (once, as one Ctrl-C does) when `TARGET` is imported during the import of
# the flow, then reports what the importer saw and which of the package's modules are loaded.
SCRIPT = """
import importlib.abc, sys
TARGET = %r
class Interrupting(importlib.abc.MetaPathFinder):
    fired = False
    def find_spec(self, name, path, target=None):
        if name == TARGET and not self.fired:
            self.fired = True
            raise KeyboardInterrupt
        return None
sys.meta_path.insert(0, Interrupting())
try:
    from tavix.ScoreCard import CardFlow
    print("imported", hasattr(sys.modules["tavix.ScoreCard"], "FreqBin_mp"))
except BaseException as error:
    print("raised", type(error).__name__)
print("loaded", "tavix.ScoreCard" in sys.modules)
"""


@pytest.mark.parametrize("target", [
    "sklearn.tree._tree",   # a library of the binning module
    "statsmodels.api",      # another of its libraries, imported late in its load
    "tavix.Cutter",         # a sibling that the flow's module imports itself
    "tavix.Filter",         # a Python sibling, imported after the binning module loaded
])
def test_an_interrupted_import_raises_the_interrupt(fresh_python, target):
    assert fresh_python(SCRIPT % target).stdout.split() == ["raised", "KeyboardInterrupt", "loaded", "False"]

