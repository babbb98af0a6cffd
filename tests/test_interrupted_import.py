"""A Ctrl-C (or memory that runs out) while a module of the package loads its libraries stops the
import with the KeyboardInterrupt (the MemoryError) itself, also a Ctrl-C that a library drops as it
loads; no module that it left without its names stays behind to run a flow."""

import pytest

# Raises STOP (once, as one Ctrl-C does) when `TARGET` is imported during the import of the flow,
# then reports what the importer saw and whether the flow's module is loaded.
SCRIPT = """
import importlib.abc, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
TARGET, STOP = %r, %r
class Sly:
    @property
    def dtype(self):
        signal.raise_signal(signal.SIGINT)
        return "float64"
class Interrupting(importlib.abc.MetaPathFinder):
    fired = False
    def find_spec(self, name, path, target=None):
        if name == TARGET and not self.fired:
            self.fired = True
            if STOP != "dropped":
                raise getattr(__builtins__, STOP)
            import numpy
            numpy.dtype("float64") == Sly()  # numpy drops the KeyboardInterrupt the handler raises
        return None
sys.meta_path.insert(0, Interrupting())
try:
    from tavix.ScoreCard import CardFlow
    print("imported", hasattr(sys.modules["tavix.ScoreCard"], "FreqBin_mp"))
except BaseException as error:
    print("raised", type(error).__name__)
print("loaded", "tavix.ScoreCard" in sys.modules)
"""


@pytest.mark.parametrize("stop", ["KeyboardInterrupt", "MemoryError", "dropped"])
@pytest.mark.parametrize("target", [
    "sklearn.tree._tree",   # a library of the binning module
    "statsmodels.api",      # another of its libraries, imported late in its load
    "tavix.Cutter",         # a sibling that the flow's module imports itself
    "tavix.Filter",         # a Python sibling, imported after the binning module loaded
])
def test_an_interrupted_import_raises_the_interrupt(fresh_python, target, stop):
    raised = "KeyboardInterrupt" if stop == "dropped" else stop
    assert fresh_python(SCRIPT % (target, stop)).stdout.split() == ["raised", raised, "loaded", "False"]
