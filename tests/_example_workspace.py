"""A work folder holding a small copy of the example data and the example instruction file, for the
end-to-end flow tests."""

import os
import shutil
import sys

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def example_workspace(tmp, share):
    """Writes `share` of the example data into tmp/data and copies the instruction file beside it."""
    sys.path.insert(0, EXAMPLES)
    try:
        import make_data
    finally:
        sys.path.remove(EXAMPLES)
    make_data.make(str(tmp / "data"), share)
    shutil.copy(os.path.join(EXAMPLES, "instructions.ini"), tmp / "instructions.ini")
