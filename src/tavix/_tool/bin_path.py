"""The path record of the optimal-bin search."""

from . import tool


class _Bin_Path:
    """One path of the optimal-bin search: its node list `path`, the sum of the information values
    of its bins `sum_iv` and the event rate of its last bin `last_y_mean`.

    A record is made once and never changed (its fields cannot be reassigned); it hashes by
    identity, so the search can keep records in a set while each holds its own node list.
    """

    # Records pickle by the name users import, so saved work spaces load whichever file holds it.
    __module__ = "tavix.Tool"
    __slots__ = ("path", "sum_iv", "last_y_mean")

    def __init__(self, path, sum_iv=0, last_y_mean=None):
        object.__setattr__(self, "path", path)
        object.__setattr__(self, "sum_iv", sum_iv)
        object.__setattr__(self, "last_y_mean", last_y_mean)

    def __setattr__(self, name, value):
        raise AttributeError("a path record is not changed after it is made")

    def __delattr__(self, name):
        raise AttributeError("a path record is not changed after it is made")

    def __reduce__(self):
        return (tool()._Bin_Path, (self.path, self.sum_iv, self.last_y_mean))

    def __repr__(self):
        return "_Bin_Path(%r, %r, %r)" % (self.path, self.sum_iv, self.last_y_mean)
