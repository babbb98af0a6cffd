"""Search results: parameter records as table rows."""

import pandas as pd


def parse_dict_col(record):
    """A parameter record (mapping of parameter name to value) as a Series indexed by name, so that
    `Series.apply(parse_dict_col)` over a column of records gives one column per parameter.

    The values are held as objects, so a whole-number parameter beside a fractional one keeps its
    own type: the table built by the apply then types each column by its own values."""
    return pd.Series(dict(record), dtype=object)
