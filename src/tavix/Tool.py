"""Helper operations shared by the tavix modules: data files, special values, value distributions,
categories, the path record of the optimal-bin search, and regression, search-result and
reject-inference helpers.

Each concern lives in a module of its own under `tavix._tool`; this module is where users and the
native modules find them, by these names. The operations look each other up here when they run,
so a replacement set on this module reaches every caller.

Nothing here evaluates text as code: special-value group labels are read by a literal-only parser,
and data folders are read as CSV or Parquet, never unpickled.
"""

import os
import types

import numpy as np
import pandas as pd

from tavix import _kernels
from ._tool.bin_path import _Bin_Path
from ._tool.categories import to_series, value_counts_weight_y
from ._tool.data_files import (_BYTE_ORDER_MARKS, _CSV_LAYOUT_FAULTS, _CSV_MISSING_TOKENS, _DATA_READERS,
                               _OTHER_SEPARATORS, _TITLE_LINE_LIMIT, _TITLE_SHOWN, _arrow_text_chunks, _check_layout,
                               _file_state, _index_as_columns, _is_inferred_text, _likely_encodings, _nested_columns,
                               _plain_text, _quiet, _read_beside_layout, _read_csv, _read_parquet, _refuse_empty,
                               _say_not_read, _set_aside_faults, _text_objects, _untitled_columns, _why_not_read,
                               load_all_files)
from ._tool.decimals import get_decimals
from ._tool.regression import _GROUP_WORD, get_gsplit_gindex, parse_x_group, trans_y
from ._tool.reject import predict_proba
from ._tool.search_results import parse_dict_col
from ._tool.special_values import _spec_del, _spec_mask, _spec_None, is_spec_value, parse_spec_group
from ._tool.value_counts import (_aligned_weights, _ascending, _ascending_mixed, _row_counts, _sortable,
                                 value_counts_weight)

# The operations name this module as their home, so that pickles (pool tasks, saved results) and
# introspection name the module users import, whichever file holds the code. (os, np, pd and
# _kernels stay names of this module, as `from tavix.Tool import *` hands them on.)
for _op in list(globals().values()):
    if isinstance(_op, types.FunctionType) and _op.__module__.startswith("tavix._tool."):
        _op.__module__ = __name__
del _op, types
