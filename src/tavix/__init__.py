"""tavix: credit scorecards from binned variables, WOE and stepwise logistic models.

The native modules (ScoreCard, Bins, Cutter, Category, Pathfit, RefusalFlow, PathfitPool, Tree)
are imported on demand: `import tavix.ScoreCard`. Importing the package itself loads none of them.
"""

from ._messages import wording

__version__ = "0.1.0"

__all__ = ["wording", "__version__"]
