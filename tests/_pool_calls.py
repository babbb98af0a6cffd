"""Each pool of the package: the call with a pool of two workers, and the same work in the calling
process, on a table X, its target y and the bin statistics s of its equal-frequency bins."""

import pytest

import tavix.Bins as B
from tavix import PathfitPool as P

CALLS = {
    "FreqBin_mp": (lambda X, y, s: B.FreqBin_mp(X, cores=2), lambda X, y, s: B.FreqBin(X)),
    "OptBin_mp": (lambda X, y, s: B.OptBin_mp(X, y, cores=2), lambda X, y, s: B.OptBin(X, y)),
    "MonoSuggest_mp": (lambda X, y, s: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2),
                       lambda X, y, s: B.MonoSuggest({"train": X}, {"train": y}, None, "train")),
    "trans_woe_value_mp": (lambda X, y, s: B.trans_woe_value_mp(X, dict(s), False, 2),
                           lambda X, y, s: B.trans_woe_value(X, dict(s), False)),
    "PathfitPool": (lambda X, y, s: P.LogisticReg(X, y, n_core=2, iter_num=2).fit(),
                    lambda X, y, s: P.LogisticReg(X, y, n_core=1, iter_num=2).fit()),
}


# Python 3.12 and later warn at each fork of a process with other threads alive (a test process's
# runner keeps one). The package's own pools never fork one; a test that chooses the fork start
# method itself runs under this mark.
CHOSEN_FORK = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
