"""Instruction-file readers of the modelling flow.

`CardFlow(inst_file)` reads the instruction file (INI, extended interpolation: a value may refer
to another with ``${key}`` or ``${SECTION:key}``) and calls the ten readers below, in this order,
each with the flow object and the parser. Each reader takes its own section and sets every one of
its settings as a plain attribute of the flow object; keyword settings given to `CardFlow` are
applied afterwards and replace them.

Reading
-------
The file must be a readable regular file in the given encoding (UTF-8 by default, with or without a
byte-order mark); any other path (missing, a folder, a named pipe, a device, a symbolic-link loop)
or a text in another encoding is refused as "The instruction file <path> cannot be read: <reason>",
before any setting is taken.

Comments: a line whose first character (after any indentation) is ``#`` or ``;`` is a comment;
nothing else is. A value is read whole, as the standard INI reader with extended interpolation
reads it: ``model_name = run #3`` is the name "run #3", ``work_space = work ; scratch`` the folder
"work ; scratch". Since other INI readers end a value at a ``#`` or ``;`` after a space or a tab,
every value holding one (or beginning with one) is named in one printed line (the file, the
section, the setting and the value as read), saying that a comment goes on a line of its own; the
value itself is kept. A ``$`` is written ``$$``; ``${key}`` and ``${SECTION:key}`` refer to
another value.

Values
------
* Texts are taken as written (surrounding quotes are removed). ``None``, ``null`` or an empty
  value mean None where the setting allows it (an empty list setting is an empty list); a yes/no
  setting reads ``None`` or ``null`` as None, which is false.
* Numbers, booleans, lists and mappings are JSON or Python literals (``{"x01": "L+"}``,
  ``['{-997}', '{-999}']``, ``0.02``, ``true``/``True``). They are parsed, never evaluated as code:
  anything else is rejected with an error naming the setting.
* Lists of column names may also be written as comma-separated text: ``exclude_cols = id, month``.
* Per-variable settings (``spec_value``, ``mono``, ``distr_min``, ...) are always mappings of
  variable name to value; the ``default_`` companion applies to the variables they do not list.
* Folder and file paths that are relative are taken relative to the folder of the instruction file
  (the flow hands the readers a parser that carries the file's absolute path as `inst_file_path`;
  without it, paths stay as written until the flow is built). A path may be quoted (both ends, the
  same quote); a leading ``~`` is the home folder (write ``./~name`` for a folder named so). A path
  holding a line break (an indented line below a setting continues its value) or a quote that is
  not closed is refused naming the setting.
* The flow makes every path absolute once, when it is built: a relative path given as a keyword
  setting is taken from the current folder at that moment, so a later change of the current folder
  (a notebook's ``%cd``) moves no folder of the flow.
* ``coef_sign`` may be ``file://<path>`` of a JSON file holding the mapping.

Keyword settings (``CardFlow(path, key=value)``), and settings assigned on a built flow (checked
before ``start``, ``redo_bins`` and ``dat_update`` do anything), are read as the same value written
in the file: a text for a list of names is that one name (``exclude_cols="id"`` is ``["id"]``, as
``exclude_cols = id`` is), a tuple is a list, and a text for a yes/no setting is read as the file
reads it (``true``/``yes``/``on``/``1`` and ``false``/``no``/``off``/``0``, letter case ignored;
any other text is refused, never taken as true). A value of another kind (``work_space=None``, a
number for a list, a function) is refused with a TypeError naming the setting and what it takes: a
setting holds plain values (None, numbers, texts, and lists and mappings of them), which the
settings snapshot keeps. None is taken as the file takes ``None`` or ``null``: where the setting
allows it (a limit switched off, no list of names), for a yes/no setting (as false), and, as a
keyword alone, for ``y`` and ``model_data_file_path`` (a flow built from keyword settings alone to
read results back).

A setting that the file leaves out gets the default shown below; the four marked *required* have
no sensible default and must be in the file. Section titles are case-sensitive, keys are not.
A section or key that is not in the table is an error naming the closest valid one; values that
only feed ``${...}`` references go in ``[DEFAULT]``. Keyword settings given to `CardFlow` must be
names of the table too.

A setting that gives names out of a fixed set (a selection measure, filters) lists them as
"choices" or "keys" below; one that names columns, variables (the keys of a per-variable mapping
too) or data sets says so as "names". The flow refuses a name out of its set, and a `model_name`
that is more than a plain name (a path separator, "..", a control character), when it is built;
it refuses a column, variable or data set that the data sets do not hold in step 1, once they are
read (or read back from the work space by a run that resumes) and before anything is computed or
saved. Each refusal names the setting, the name and the closest names there are.

Numeric settings have a valid range, shown as "valid" below. The flow checks every setting it holds
against it when it is built, after the keyword settings are applied and before anything is
written, and the binning functions check the settings they are given directly; a value outside
its range (a bool is no number here, nor is NaN) is an error naming the setting, the value and the
range. So are the settings that the report step alone reads, which would otherwise fail there after
steps 9 and 10 replaced their results: ``show_lift`` (a list of shares in percent, each above 0 and
at most 100, or None; a single number is no list) and ``fine_head``; and ``var_describe_file_path``
must name a file the report can read (it exists, is no folder, is comma-separated text ending
``.csv`` or ``.txt`` or else a workbook, and holds two columns, variable and description), or the
flow is refused naming the setting, the file and why. A setting assigned on a built flow meets the
same checks before ``start``, ``redo_bins`` or ``dat_update`` replaces anything.
Where a whole number is asked, one written with a fraction (``freqBin_cnt = 20.0``) is that whole
number, in the file, as a keyword and assigned alike.

{table}
"""

import ast
import configparser
import copy
import difflib
import json
import math
import numbers
import os
import re
import unicodedata

_REQUIRED = object()


class _Range:
    """The values a numeric setting may take. `test` sees a finite number (never a bool, never NaN
    or an infinity); `whole` asks for an integer; `none` also lets None through; `each` means the
    setting is a mapping (variable or group -> value) and every entry must hold a valid value."""

    def __init__(self, text, test, whole=False, none=False, each=False):
        self.text, self.test, self.whole, self.none, self.each = text, test, whole, none, each

    def holds(self, value):
        if value is None:
            return self.none
        if isinstance(value, bool) or not isinstance(value, (numbers.Integral if self.whole else numbers.Real)):
            return False
        if not math.isfinite(value):
            return False
        if self.whole and abs(value) > _WHOLE_MAX:
            return False
        return bool(self.test(value))

    def for_each(self, prefix):
        """The same values asked of every entry of a mapping."""
        return _Range(prefix + self.text, self.test, self.whole, self.none, each=True)


class _ListOf:
    """The values of a list setting: None (when `none`), or a list (or tuple) each of whose items is
    a valid value of `item` (a _Range)."""

    each = False

    def __init__(self, text, item, none=False):
        self.text, self.item, self.none = text, item, none

    def problem(self, value):
        """None when `value` is valid, else the offending value as shown: the value itself when it
        is no list, or the first item that is not valid with its place in the list."""
        if value is None:
            return None if self.none else repr(value)
        if type(value) not in (list, tuple):
            return repr(value)
        for place, item in enumerate(value, 1):
            if not self.item.holds(item):
                return "%r (item %d)" % (item, place)
        return None


# The largest count or limit a whole-number setting may hold: the native side holds it in a machine
# integer, and a longer number is a slip of the keyboard (no table comes near it).
_WHOLE_MAX = 2**31 - 1


def _whole_from(low, none=False, none_text=None):
    shown = "a whole number of at least %d and at most %d" % (low, _WHOLE_MAX)
    if none:
        shown += ", or None" + (" (%s)" % none_text if none_text else "")
    return _Range(shown, lambda v: v >= low, whole=True, none=none)


# One bin carries no information, and a limit of one (or less) would leave every variable that.
_BIN_CNT_MAX = _whole_from(2, none=True, none_text="no limit")
# The least share of a bin is the tree's least leaf weight: beyond one half no cut is possible.
_SHARE_OF_BIN = _Range("a number from 0 to 0.5", lambda v: 0 <= v <= 0.5)
_RATE_GAIN = _Range("a number from 0 up to (not including) 1, or None (no minimum)", lambda v: 0 <= v < 1, none=True)
_LEVELS = _Range("1, 2 or 3", lambda v: v in (1, 2, 3))
_SHARE_OR_ALL = _Range("a number above 0 and at most 1, or None (no limit)", lambda v: 0 < v <= 1, none=True)

# The one-variable search `_x1Bin` takes a variable's value as it is: a limit of one bin or a least
# share above one half are searches of their own there (ending with one interval), but a value of
# the wrong kind is not.
_SEARCH_SHARE = _Range("a number from 0 to 1", lambda v: 0 <= v <= 1)
_SEARCH_RATE_GAIN = _Range("a number of at least 0, or None (no minimum)", lambda v: v >= 0, none=True)
_SEARCH_BIN_CNT = _whole_from(1, none=True, none_text="no limit")

# What the entries of a mapping setting are keyed by: the description and the valid values say it
# of every entry. "listed": the keys name the variables of a kind, as the description tells.
_PER = {"variable": ("per variable: ", "for each variable, "), "group": ("per variable group: ", "for each group, "),
        "listed": ("", "for each variable, ")}
_PER_VARIABLE_KINDS = ("variable", "listed")


class _Choices:
    """The names a text setting, or the keys of a mapping setting (`keys`), may be: `names()` gives
    them when the flow is built, from the modules that take the setting (what they accept is read
    there, so a measure added to them counts); `shown` is how the settings reference lists them
    (a test holds it to names())."""

    def __init__(self, what, names, shown, keys=False):
        self.what, self.names, self.shown, self.keys = what, names, shown, keys

    def given(self, value):
        """The names `value` gives (none for a value of another kind, left to its first reader)."""
        if self.keys:
            return list(value) if isinstance(value, dict) else []
        return [value] if isinstance(value, str) else []


def _measures():
    from . import Pathfit

    # the information criteria are measured from the fit itself, the others by a scorer
    return list(Pathfit.SCORERS) + ["aic", "bic"]


def _filter_names():
    from ._filter_table import FILTERS

    return list(FILTERS)


def _fore_filter_names():
    from ._filter_table import FORE_FILTERS

    return list(FORE_FILTERS)


_MEASURES = _Choices("a selection measure", _measures, "roc_auc, ks, r2, aic, bic")
_FILTER_KEYS = _Choices("a filter", _filter_names, "big_miss, big_homogeneity, small_iv, big_psi, big_ivCoV, big_corr",
                        keys=True)

# What the names a setting gives refer to, checked once the data sets are read: "column" a column of
# some data set, "columns" a list of them, "variables" a list of columns of the training data set
# (as are the keys of a per-variable mapping), "data set" a loaded data set, "data sets" a mapping
# whose entries list loaded data sets, "reject data set" a data set of the reject folder.
_REFERS = {"column": "a column of the data sets", "columns": "columns of the data sets",
           "variables": "columns of the training data set", "data set": "a loaded data set",
           "data sets": "loaded data sets", "reject data set": "a data set of the reject folder"}

# The letters of the merge policies of small special-value bins, as the merge reads them.
_POLICY_LETTERS = ('one letter: "N" no merge; into the bin of the nearest event rate "A" (any bin) or "a" (no '
                   'special-value bin); into the bin of the highest "B" or lowest "S" event rate; into the first '
                   '"F", last "L" or a middle "M"/"m" interval bin; any other letter merges nothing')

_OPT_DRIVERS = ("OptBin", "OptBin_mp")
_FREQ_BINNING = ("FreqBin", "FreqBin_mp", "_x1FreqBin")


class _Setting(tuple):
    """One setting of the table. It unpacks as (section, key, kind, default, description); besides,
    `valid` holds its valid values (None: any value of its kind), `per` what the entries of its
    mapping are keyed by (None: not a mapping of variables or groups), `search` the values the
    one-variable search `_x1Bin` takes of a variable's entry, `checked_by` the binning functions
    that check the setting when it is given to them directly (the flow checks all), `choices` the
    names it may give (a _Choices), `refers` what the names it gives refer to (see _REFERS) and
    `form` how a text value is built, as the settings reference tells it."""

    def __new__(cls, section, key, kind, default, description, valid=None, per=None, search=None, checked_by=(),
                choices=None, refers=None, form=None):
        assert refers is None or refers in _REFERS, refers
        if per is not None:
            description = _PER[per][0] + description
            if valid is not None:
                valid = valid.for_each(_PER[per][1])
        row = super().__new__(cls, (section, key, kind, default, description))
        row.section, row.key, row.kind, row.default, row.description = row
        row.valid, row.per, row.search, row.checked_by = valid, per, search, checked_by
        row.choices, row.refers, row.form = choices, refers, form
        return row


_S = _Setting
# Kinds: text, path, int, number, bool, literal (any literal), value (a literal, or else the text as
# written), list, mapping, coef_sign, y_label; a trailing "?" also allows None.
_SETTINGS = [
    # ---------------------------------------------------------------- project
    _S("PROJECT INST", "work_space", "path", _REQUIRED, "folder of the result files and workbooks; created when missing"),
    _S("PROJECT INST", "model_name", "text", "scorecard", "name of the model; the report workbook is <model_name>_Report.xlsx",
       form='a plain name, without a path separator, ".." or a control character: the workbook lies in the work '
            'space'),
    _S("PROJECT INST", "no_cores", "int?", None,
       "worker processes: None = all processors, -n = processors minus n, 1 = single process; a pool never "
       "has more workers than the processors, nor more than it has tasks",
       valid=_Range("a whole number from -%d to %d, or None (all processors)" % (_WHOLE_MAX, _WHOLE_MAX),
                    lambda v: True, whole=True, none=True)),
    # ---------------------------------------------------------------- data
    _S("DATA INST", "model_data_file_path", "path", _REQUIRED, "folder of the model data sets (training data and others)"),
    _S("DATA INST", "performance_data_file_path", "path?", None, "folder of the performance data sets"),
    _S("DATA INST", "psi_data_file_path", "path?", None, "folder of the stability (PSI) data sets"),
    _S("DATA INST", "oot_data_file_path", "path?", None, "folder of the out-of-time data sets"),
    _S("DATA INST", "reject_data_file_path", "path?", None, "folder of the reject data sets"),
    _S("DATA INST", "train_data_name", "text", _REQUIRED, "name (file name without ending) of the training data set"),
    _S("DATA INST", "y", "text", _REQUIRED, "target column", refers="column"),
    _S("DATA INST", "y_label", "y_label?", None,
       'target values, {"unevent": value, "event": value}; None when the target is already 0/1'),
    _S("DATA INST", "sample_weight_col", "text?", None, "sample-weight column (weighted counts)",
       refers="column"),
    _S("DATA INST", "fit_weight_col", "text?", None,
       "weight column of the regression fit, taken as counts of records: the p-values follow the total "
       "weight (scale sampling weights to the row count first)", refers="column"),
    _S("DATA INST", "measure_weight_col", "text?", None, "weight column of the stepwise selection measure",
       refers="column"),
    _S("DATA INST", "y_stat_group_cols", "list?", None, "columns by which the target statistics are grouped",
       refers="columns"),
    _S("DATA INST", "exclude_cols", "list?", None, "columns that are not variables (ids, dates, ...)",
       refers="columns"),
    _S("DATA INST", "var_describe_file_path", "path?", None, "file of variable descriptions for the report",
       form="a file of two columns, variable and description: comma-separated text ending .csv or .txt, else a "
            "workbook; it must exist and be readable when the flow is built"),
    # ---------------------------------------------------------------- categorical data
    _S("CATE DATA INST", "order_cate_vars", "mapping", {},
       "ordered categorical variables: variable -> list of its categories in order (or None: sorted)", per="listed"),
    _S("CATE DATA INST", "unorder_cate_vars", "mapping", {},
       "unordered categorical variables: variable -> share below which small categories are merged (or None)",
       per="listed", valid=_Range("a share from 0 up to (not including) 1, or None", lambda v: 0 <= v < 1, none=True)),
    _S("CATE DATA INST", "no_wild_treat", "mapping", {}, 'code of unseen categories, "L", "H", "M" or "m"', per="variable"),
    _S("CATE DATA INST", "default_no_wild_treat", "text?", "M", "code of unseen categories for unlisted variables"),
    # ---------------------------------------------------------------- binning
    _S("BINS INST", "freqBin_cnt", "int", 20, "number of equal-frequency bins", valid=_whole_from(2),
       checked_by=_FREQ_BINNING),
    _S("BINS INST", "spec_value", "mapping", {}, 'list of special-value groups, e.g. ["{-999}", "{-997,-998}"]',
       per="variable"),
    _S("BINS INST", "default_spec_value", "list", [], "special-value groups of unlisted variables"),
    _S("BINS INST", "mono_suggest", "bool", False, "suggest the monotonicity of every variable (step 4)"),
    _S("BINS INST", "mono", "mapping", {},
       'shape of the event rate, one of "N", "A", "L", "L+", "L-", "U" (a suggestion such as "Uu" or "Un" is not '
       'a code)', per="variable"),
    _S("BINS INST", "default_mono", "text", "N", 'shape of unlisted variables, one of the codes of mono'),
    _S("BINS INST", "distr_min", "mapping", {}, "least share of a bin", per="variable", valid=_SHARE_OF_BIN,
       search=_SEARCH_SHARE, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "default_distr_min", "number", 0.02, "least share of a bin for unlisted variables",
       valid=_SHARE_OF_BIN, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "rate_gain_min", "mapping", {}, "least event-rate difference of neighbouring bins", per="variable",
       valid=_RATE_GAIN, search=_SEARCH_RATE_GAIN, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "default_rate_gain_min", "number?", 0.001, "least event-rate difference for unlisted variables",
       valid=_RATE_GAIN, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "bin_cnt_max", "mapping", {}, "most bins (None: no limit)", per="variable", valid=_BIN_CNT_MAX,
       search=_SEARCH_BIN_CNT, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "default_bin_cnt_max", "int?", None, "most bins of unlisted variables (None: no limit)",
       valid=_BIN_CNT_MAX, checked_by=_OPT_DRIVERS),
    _S("BINS INST", "spec_distr_min", "mapping", {},
       "least share of a special-value bin (a number, or group -> number)", per="variable"),
    _S("BINS INST", "default_spec_distr_min", "literal", None,
       "least share of a special-value bin for unlisted variables (None: never merged)"),
    _S("BINS INST", "spec_comb_policy", "mapping", {},
       "merge policy of small special-value bins (a letter, or group -> letter)", per="variable",
       form=_POLICY_LETTERS),
    _S("BINS INST", "default_spec_comb_policy", "value", "N", 'merge policy for unlisted variables ("N": no merge)',
       form=_POLICY_LETTERS),
    _S("BINS INST", "cust_bins", "mapping", {}, "bin label list given by the user", per="variable"),
    _S("BINS INST", "optBin_prcs", "int", 2, "speed/precision level of the optimal-bin search: 1, 2 or 3",
       valid=_LEVELS, checked_by=_OPT_DRIVERS),
    # ---------------------------------------------------------------- filters
    _S("FILTER INST", "fore_filters", "mapping?", None,
       'pre-filters run before the optimal binning: name -> threshold ("big_homogeneity", "small_iv", "big_miss")',
       choices=_Choices("a pre-filter", _fore_filter_names, "big_homogeneity, small_iv, big_miss", keys=True)),
    _S("FILTER INST", "filters", "mapping", {}, "filters run after the WOE transformation: name -> threshold",
       choices=_FILTER_KEYS),
    _S("FILTER INST", "filter_data_names", "mapping", {}, "filter name -> list of data-set names it is evaluated on",
       choices=_FILTER_KEYS, refers="data sets"),
    _S("FILTER INST", "user_save", "list?", [], "variables always kept (None: none)", refers="variables"),
    _S("FILTER INST", "user_set", "list?", [],
       "variables that make up the model, without a selection (None or empty: the stepwise search)",
       refers="variables"),
    # ---------------------------------------------------------------- model
    _S("MODEL CONFIG", "measure_index", "text", "roc_auc", "selection measure of the stepwise search",
       choices=_MEASURES),
    _S("MODEL CONFIG", "measure_frac", "number?", None,
       "share (or count) of the validation rows the measure is taken on; None: all",
       valid=_Range("a number other than 0 (a share between -1 and 1, or else a whole count), or None (all)",
                    lambda v: v != 0 and (abs(v) <= 1 or float(v).is_integer()), none=True)),
    _S("MODEL CONFIG", "measure_data_name", "text?", None, "data set the measure is taken on; None: the training data",
       refers="data set"),
    _S("MODEL CONFIG", "pvalue_max", "number?", 0.05, "largest p-value of a model variable", valid=_SHARE_OR_ALL),
    _S("MODEL CONFIG", "vif_max", "number?", 3, "largest variance inflation factor",
       valid=_Range("a number of at least 1, or None (no limit)", lambda v: v >= 1, none=True)),
    _S("MODEL CONFIG", "corr_max", "number?", 0.7, "largest correlation between model variables", valid=_SHARE_OR_ALL),
    _S("MODEL CONFIG", "coef_sign", "coef_sign", {},
       'required sign of the coefficient, "+" or "-"; or file://<path> of a JSON file', per="variable"),
    _S("MODEL CONFIG", "default_coef_sign", "text?", None, "sign required of unlisted variables (None: any)"),
    _S("MODEL CONFIG", "X_group_format", "value", None, "how a variable's group is read from its name (None: no groups)",
       form='words split by one separator character, the word "group" marking the group\'s place: "group_var" '
            '(the group first, split by "_"), "var.x.group" (third, split by ".")'),
    _S("MODEL CONFIG", "cnt_in_group", "mapping", {}, "most model variables of that group", per="group",
       valid=_whole_from(1)),
    _S("MODEL CONFIG", "default_cnt_in_group", "int?", None, "most model variables of an unlisted group",
       valid=_whole_from(1, none=True, none_text="no limit")),
    _S("MODEL CONFIG", "fea_cnt", "int", 15, "most model variables", valid=_whole_from(1)),
    # ---------------------------------------------------------------- scorecard
    _S("CARD INST", "base_points", "number", 600, "score at the base event rate",
       valid=_Range("a finite number", lambda v: True)),
    _S("CARD INST", "base_event_rate", "number", 0.05, "base event rate, strictly between 0 and 1",
       valid=_Range("a number above 0 and below 1", lambda v: 0 < v < 1)),
    _S("CARD INST", "pdo", "number", 20, "points by which the score falls when the event odds double",
       valid=_Range("a number other than 0", lambda v: v != 0)),
    # ---------------------------------------------------------------- report
    _S("REPORT INST", "score_interval_cnt", "int", 10, "number of score intervals of the performance tables",
       valid=_whole_from(1)),
    _S("REPORT INST", "fine_score_interval_cnt", "int?", None, "number of fine score intervals (None: none)",
       valid=_whole_from(1, none=True, none_text="none")),
    _S("REPORT INST", "score_interval_cut_by", "value", None,
       "data set whose scores define the intervals (None: each data set its own)", refers="data set"),
    _S("REPORT INST", "fine_head", "literal", None, "how many fine intervals are shown at the head (None: all)",
       valid=_whole_from(1, none=True, none_text="all")),
    # a LIFT indicator is the event rate of the riskiest share of the rows over the overall rate: a share
    # of 0 holds no row, and one above 100 percent is the whole data set again
    _S("REPORT INST", "show_lift", "literal", [1, 5, 10], "head shares, in percent, of the LIFT indicators",
       valid=_ListOf("a list of shares in percent, each a number above 0 and at most 100 (such as [1, 5, 10]), or "
                     "None (no LIFT indicator)", _Range("", lambda v: 0 < v <= 100), none=True)),
    _S("REPORT INST", "score_reverse", "bool", False, "higher scores mean higher risk"),
    # ---------------------------------------------------------------- bin modification
    _S("MODIFY BINS INST", "redo_bins_cols", "list", [], "variables to bin again (empty: all)"),
    _S("MODIFY BINS INST", "redo_type", "value", "opt", 'which bins are redone: text or list holding "freq" and/or "opt"'),
    # ---------------------------------------------------------------- reject inference
    _S("REJECT INFER INST", "reject_train_data_name", "text?", None, "reject data set used for reject inference",
       refers="reject data set"),
    # An iteration number is never 0 or below, so such a limit, like None, runs until it stalls.
    _S("REJECT INFER INST", "rej_iter_num", "int?", 10, "most reject-inference iterations (None: until it stalls)",
       valid=_Range("a whole number from -%d to %d, or None (until it stalls)" % (_WHOLE_MAX, _WHOLE_MAX),
                    lambda v: True, whole=True, none=True)),
    _S("REJECT INFER INST", "rej_optBin_prcs", "int", 2, "precision level of the optimal-bin search in reject inference",
       valid=_LEVELS),
    _S("REJECT INFER INST", "only_base_feas", "bool", False, "reject inference uses the first model's variables only"),
]
del _S

# Views of the table.
_BY_KEY = {row.key: row for row in _SETTINGS}
# setting -> its valid values; settings not listed take any value of their kind.
_RANGES = {row.key: row.valid for row in _SETTINGS if row.valid is not None}
# setting -> the values the one-variable search takes of a variable's entry.
_SEARCH_RANGES = {row.key: row.search for row in _SETTINGS if row.search is not None}


def setting_names():
    """The names of every setting of the table, in table order."""
    return [row.key for row in _SETTINGS]


def per_variable():
    """The settings holding one entry per variable (the `default_` companion covers the others)."""
    return frozenset(row.key for row in _SETTINGS if row.per in _PER_VARIABLE_KINDS)


# The parameters of the native binning functions, in their positional order (which callers rely
# on), from which scripts/gen-settings-headers writes the native side's parameter lists. A name
# alone is a setting of the table, with the table's default; (name, default, True) the same with
# the function's own default; (name, default) a parameter of the function's own, _REQUIRED for
# none; (name, _ENTRY) a variable's entry of the per-variable setting `name`, whose default is
# that of its `default_` companion.
_ENTRY = object()
_DRIVER_PARAMETERS = [
    ("X_dats", _REQUIRED), ("y_dats", _REQUIRED), "y_label", ("weight_dats", None), ("train_name", None), "mono",
    "default_mono", ("sgst_monos", {}), "distr_min", "default_distr_min", "rate_gain_min", "default_rate_gain_min",
    "bin_cnt_max", "default_bin_cnt_max", "spec_value", "default_spec_value", "spec_distr_min",
    "default_spec_distr_min", "spec_comb_policy", "default_spec_comb_policy", "order_cate_vars", "unorder_cate_vars",
    # an unlisted variable's unseen categories are left to the one-variable binning's own default
    "no_wild_treat", ("default_no_wild_treat", None, True), "cust_bins", ("cores", None), "optBin_prcs"]
_ENTRY_POINTS = {
    "OptBin_mp": _DRIVER_PARAMETERS,
    # the pool twin without its core count
    "OptBin": [p for p in _DRIVER_PARAMETERS if p != ("cores", None)],
    "_x1OptBin": [
        ("x_dats", _REQUIRED), ("y_dats", _REQUIRED), "y_label", ("weight_dats", None), ("train_name", None),
        ("mono", _ENTRY), ("sgst_mono", None), ("distr_min", _ENTRY), ("rate_gain_min", _ENTRY),
        ("bin_cnt_max", _ENTRY), ("spec_value", _ENTRY), ("spec_distr_min", _ENTRY), "default_spec_distr_min",
        ("spec_comb_policy", {}), "default_spec_comb_policy", ("is_cate", False), ("is_order", False),
        ("no_wild_treat", _ENTRY), ("order_list", None), ("unorder_combine_thv", None), ("cust_bin", None),
        "optBin_prcs", ("Q_info", None)],
    "_x1Bin": [
        ("x", _REQUIRED), ("y", _REQUIRED), "y_label", ("weight", None), ("mono", _ENTRY), ("sgst_mono", None),
        ("distr_min", _ENTRY), ("rate_gain_min", _ENTRY), ("bin_cnt_max", _ENTRY), ("spec_value", _ENTRY),
        ("spec_distr_min", _ENTRY), "default_spec_distr_min", ("spec_comb_policy", {}), "default_spec_comb_policy",
        ("cust_bin", None), "optBin_prcs"],
    "_x1FreqBin": [
        ("x", _REQUIRED), ("weight", None), "freqBin_cnt", ("spec_value", _ENTRY), ("is_cate", False),
        ("is_order", False), ("no_wild_treat", _ENTRY), ("order_list", None), ("y", None), "y_label",
        ("unorder_combine_thv", None), ("Q_info", None)],
    "FreqBin": [
        ("X", _REQUIRED), ("y", None), "y_label", ("weight", None), "freqBin_cnt", "spec_value", "default_spec_value",
        "order_cate_vars", "unorder_cate_vars", "no_wild_treat", ("default_no_wild_treat", None, True)],
}
_ENTRY_POINTS["FreqBin_mp"] = _ENTRY_POINTS["FreqBin"] + [("cores", None)]
_ENTRY_POINTS["_x1MonoSuggest"] = [
    ("x_dats", _REQUIRED), ("y_dats", _REQUIRED), ("w_dats", None), ("train_name", "train"), ("spec_value", _ENTRY),
    ("is_cate", False), ("is_order", False), ("no_wild_treat", _ENTRY), ("order_list", None), "y_label",
    ("Q_info", None)]
_ENTRY_POINTS["MonoSuggest"] = [
    ("X_dats", _REQUIRED), ("y_dats", _REQUIRED), ("w_dats", None), ("train_name", "train"), "spec_value",
    "default_spec_value", "order_cate_vars", "unorder_cate_vars", "no_wild_treat", ("default_no_wild_treat", None, True),
    "y_label"]
_ENTRY_POINTS["MonoSuggest_mp"] = _ENTRY_POINTS["MonoSuggest"] + [("cores", None)]


# The keywords of the stepwise regression `Pathfit.LogisticReg` after its first parameter `y_label`,
# in the constructor's order, each with the setting both flows hand it; `results_save` (the records
# workbook) follows them.
MODEL_KEYWORDS = (
    ("user_save_cols", "user_save"), ("user_set_cols", "user_set"), ("measure", "measure_index"),
    ("measure_frac", "measure_frac"), ("pvalue_max", "pvalue_max"), ("vif_max", "vif_max"), ("corr_max", "corr_max"),
    ("coef_sign", "coef_sign"), ("default_coef_sign", "default_coef_sign"), ("X_group_format", "X_group_format"),
    ("cnt_in_group", "cnt_in_group"), ("default_cnt_in_group", "default_cnt_in_group"), ("fea_cnt", "fea_cnt"))


def _model_parameters(y_label, **own):
    """A stepwise regression constructor's parameters, in order, as entry_parameters gives them:
    y_label where the constructor takes it, the keywords of MODEL_KEYWORDS with their settings'
    defaults (those named in `own` with the constructor's own instead), then results_save."""
    out = [("y_label", _BY_KEY["y_label"].default, "y_label")] if y_label else []
    for keyword, setting in MODEL_KEYWORDS:
        out.append((keyword, own.pop(keyword) if keyword in own else _BY_KEY[setting].default, setting))
    assert not own, own
    return out + [("results_save", None, None)]


# The constructors of tavix.Pathfit's estimators, whose parameter lists scripts/gen-settings-headers
# writes. Their measure share is 1 (every validation row) where a flow hands None; the base class
# keeps the stricter limits it was written with.
_MODEL_CONSTRUCTORS = {
    "LogisticReg": _model_parameters(True, measure_frac=1),
    "LinearReg": _model_parameters(False, measure="r2", measure_frac=1),
    "_Regression": _model_parameters(True, measure=None, measure_frac=1, pvalue_max=0.01, corr_max=0.6),
}


def model_parameters(constructor):
    """The parameters of the constructor `constructor` of tavix.Pathfit (a key of
    _MODEL_CONSTRUCTORS) after self, in order: (name, default, setting) with setting the table's
    key the flows hand it, or None for the constructor's own parameter."""
    return list(_MODEL_CONSTRUCTORS[constructor])


def entry_parameters(function):
    """The parameters of the binning function `function`, in order: (name, default, setting) with
    default _REQUIRED for a required one and setting the table's key it carries (the flow's
    setting of that name), or None for the function's own parameter."""
    out = []
    for p in _ENTRY_POINTS[function]:
        if isinstance(p, str):
            out.append((p, _BY_KEY[p].default, p))
        elif p[1] is _ENTRY:
            out.append((p[0], _BY_KEY["default_" + p[0]].default, None))
        else:
            out.append((p[0], p[1], p[0] if p[2:] == (True,) else None))
    return out



_NONE_TEXTS = {"", "none", "null"}


def _fail(where, key, problem):
    """Refuses the value of `key`: ValueError naming the instruction file (when `where`, the section
    or (section, file path), knows it), the section, the setting and the problem."""
    section, path = where if isinstance(where, tuple) else (where, None)
    source = " %s" % path if path else ""
    raise ValueError("instruction file%s, section [%s], setting %r: %s" % (source, section, key, problem))


# How deep a list or mapping of the instruction file may nest: the readers' parsers and the deep
# copy of the settings snapshot recurse once per level, far below the interpreter's limit.
_NESTING_MAX = 100


def _nesting(text):
    """How deep the brackets of `text` nest, those between quotes left out."""
    depth = deepest = 0
    quote = None
    escaped = False
    for ch in text:
        if quote:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True  # \' and \" inside a quoted text close nothing
            elif ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "[{(":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]})":
            depth -= 1
    return deepest


def _literal(section, key, text):
    """A JSON or Python literal; never evaluated as code."""
    if _nesting(text) > _NESTING_MAX:
        _fail(section, key, "the value nests lists or mappings more than %d deep; write the value flat"
              % _NESTING_MAX)
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        pass
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        _fail(section, key, "%r is not a JSON or Python literal" % (text,))


def _unquote(text):
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    return text


def _base_folder(parser):
    source = getattr(parser, "inst_file_path", None)
    return os.path.dirname(source) if source else None


def _resolve(parser, path):
    base = _base_folder(parser)
    if base is None or os.path.isabs(path):
        return path
    return os.path.normpath(os.path.join(base, path))


def _home(path):
    """`path` with a leading ~ or ~user made the home folder, or None when that home is unknown."""
    if not path.startswith("~"):
        return path
    expanded = os.path.expanduser(path)
    return None if expanded.startswith("~") else expanded


def _path_fault(path):
    """What makes the text `path` no path of a folder or file as meant, or None."""
    if "\n" in path or "\r" in path:
        return ("it holds a line break: an indented line below a setting continues its value, so write "
                "the whole path on one line")
    if any(unicodedata.category(ch) == "Cc" for ch in path):
        return "it holds a control character %r; write the path without it" % (
            next(ch for ch in path if unicodedata.category(ch) == "Cc"),)
    return None


def _read_path(section, key, parser, text):
    """A folder or file path as written in the instruction file: quotes removed, ~ made the home
    folder, and a relative path taken from the folder of the instruction file."""
    fault = _path_fault(text)
    if fault is None and (text[:1] in ("'", '"') or text[-1:] in ("'", '"')):
        if not (len(text) >= 2 and text[0] == text[-1]):
            fault = ("the quote of %s is not closed; write the path between two quotes of the same kind, "
                     "or without quotes" % (text,))
    if fault is not None:
        _fail(section, key, fault)
    path = _home(_unquote(text))
    if path is None:
        _fail(section, key, "the home folder of %s is not known; write the full path (or ./%s for a folder "
                            "named so)" % (text, _unquote(text)))
    return _resolve(parser, path)


def _read_coef_sign(section, key, parser, text):
    if text.startswith("file://"):
        path = _read_path(section, key, parser, text[len("file://"):])
        try:
            with open(path, encoding="utf-8") as f:
                value = json.load(f)
        except (OSError, ValueError) as e:
            _fail(section, key, "cannot read the JSON file %r (%s)" % (path, e))
    else:
        value = _literal(section, key, text)
    if not isinstance(value, dict):
        _fail(section, key, "must be a mapping of variable name to sign")
    return value


def _convert(section, key, kind, raw, parser):
    optional = kind.endswith("?")
    kind = kind.rstrip("?")
    text = raw.strip()
    if not text and kind in ("literal", "value"):
        return None
    if not text and kind in ("list", "mapping"):
        return [] if kind == "list" else {}
    if text.lower() in _NONE_TEXTS and kind not in ("literal", "value"):
        # a yes/no setting written None is read as the keyword None is: false, compared with true
        if optional or (kind == "bool" and text):
            return None
        _fail(section, key, "a value is required" if not text else "None is not allowed here")
    if kind == "text":
        return _unquote(text)
    if kind == "path":
        return _read_path(section, key, parser, text)
    if kind == "bool":
        flag = parser.BOOLEAN_STATES.get(text.lower())
        if flag is None:
            _fail(section, key, "%r is not a boolean (true/false)" % (text,))
        return flag
    if kind == "coef_sign":
        return _read_coef_sign(section, key, parser, text)
    if kind == "list" and text[:1] not in "[(":
        # plain column names may be written without list syntax: "id, month"
        try:
            value = _literal(section, key, text)
        except ValueError:
            return [_unquote(part.strip()) for part in text.split(",") if part.strip()]
        if not isinstance(value, (list, tuple)):
            _fail(section, key, "must be a list")
        return list(value)
    if kind == "value":
        try:
            return _literal(section, key, text)
        except ValueError:
            return _unquote(text)
    value = _literal(section, key, text)
    if kind == "int":
        value = _whole(value)
        if isinstance(value, bool) or not isinstance(value, int):
            _fail(section, key, "%r is not a whole number" % (text,))
    elif kind == "number":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            _fail(section, key, "%r is not a number" % (text,))
    elif kind == "list":
        if not isinstance(value, (list, tuple)):
            _fail(section, key, "must be a list")
        value = list(value)
    elif kind == "mapping":
        if not isinstance(value, dict):
            _fail(section, key, "must be a mapping (variable name -> value)")
    elif kind == "y_label":
        if value is not None and not (isinstance(value, dict) and {"unevent", "event"} <= set(value)):
            _fail(section, key, 'must be a mapping with the keys "unevent" and "event"')
    return value


def _wording(key):
    from . import wording

    return wording[key]


def _closest(name, candidates):
    """The candidate most like `name` (letter case ignored): a misspelt setting is usually one
    letter or one word away from the one that was meant."""
    by_lower = {c.lower(): c for c in candidates}
    best = difflib.get_close_matches(name.lower(), list(by_lower), n=1, cutoff=0.0)
    return by_lower[best[0]] if best else ""


# The most an instruction file may hold: far more than any table of settings, so a path that names
# a data file or an endless device by mistake is refused instead of read into memory.
_INST_FILE_MAX = 64 * 2**20


def _instruction_path(inst_file):
    """The path `inst_file` gives, as text (bytes are file-system bytes); TypeError for anything
    else: a list or an open file would be taken for names of files."""
    if isinstance(inst_file, (str, bytes, os.PathLike)):
        return os.fsdecode(os.fspath(inst_file))
    raise TypeError(_wording("1601") % (type(inst_file).__name__,))


def _unreadable(path, reason):
    raise ValueError(_wording("1600") % (path, reason))


def _open_fault(path, error):
    """Why `path` could not be opened (an OSError), with what to do about it."""
    import errno

    if error.errno == errno.ENOENT:
        where = "" if os.path.isabs(path) else " (a relative path is taken from the current folder, %s)" % os.getcwd()
        return "there is no such file%s; give the path of the instruction file" % where
    if error.errno == errno.ELOOP:
        return "its symbolic links lead in a circle; point the link at the instruction file itself"
    if error.errno == errno.ENOTDIR:
        return "a part of its path is a file, not a folder; give the path of the instruction file"
    if error.errno in (errno.EACCES, errno.EPERM):
        return "permission denied; give your user the right to read it"
    return "%s; give the path of a readable file" % (error.strerror or error)


def _kind_fault(mode):
    """Why a file of the mode `mode` is no instruction file, or None for a regular file."""
    import stat

    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return "it is a folder; give the path of the instruction file inside it"
    kind = ("a named pipe (FIFO)" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "no regular file")
    return "it is %s, not a regular file; save the instructions in a file and give its path" % kind


def _file_bytes(path):
    """The bytes of the regular file `path`. Opened without waiting (a named pipe would block until
    a writer came) and checked as opened, so no other kind of file is ever read."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        _unreadable(path, _open_fault(path, e))
    except UnicodeEncodeError:
        _unreadable(path, "the path " + _encoding_fault(path))
    except ValueError:  # a NUL character, which no path holds
        _unreadable(path, "the path holds a NUL character; give the path of the instruction file")
    try:
        fault = _kind_fault(os.fstat(fd).st_mode)
    except BaseException:
        os.close(fd)
        raise
    if fault is not None:
        os.close(fd)
        _unreadable(path, fault)
    with os.fdopen(fd, "rb") as f:
        os.set_blocking(fd, True)
        try:
            data = f.read(_INST_FILE_MAX + 1)
        except OSError as e:
            _unreadable(path, "%s; give the path of a readable file" % (e.strerror or e))
    if len(data) > _INST_FILE_MAX:
        _unreadable(path, "it holds more than %d MB, far more than an instruction file; give the path of the "
                          "instruction file" % (_INST_FILE_MAX // 2**20))
    return data


_ENCODING_FIX = ("save the file as UTF-8, or give the encoding it is written in: CardFlow(%r, encoding=%r)")


def _file_text(path, data, encoding):
    """The text of the instruction file `path` whose bytes are `data`, in `encoding` (UTF-8 with or
    without a byte-order mark: Windows editors start UTF-8 files with one, which would otherwise
    become part of the first section title)."""
    import codecs

    try:
        name = codecs.lookup(encoding).name if encoding is not None else None
    except LookupError:
        _unreadable(path, "the encoding %r is unknown; give one Python knows, such as 'utf-8' or 'latin-1'"
                    % (encoding,))
    except TypeError:
        _unreadable(path, "the encoding %r is no name of an encoding; give one such as 'utf-8'" % (encoding,))
    if name is None:
        import locale

        name = locale.getpreferredencoding(False)
    utf16 = data[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE) and not name.startswith("utf-16")
    try:
        text = data.decode("utf-8-sig" if name == "utf-8" else name)
    except UnicodeDecodeError as e:
        if utf16:
            _unreadable(path, "it is UTF-16 text (it starts with a UTF-16 byte-order mark); " + _ENCODING_FIX
                        % (path, "utf-16"))
        line = data[:e.start].count(b"\n") + 1
        _unreadable(path, "line %d is not %s text (the byte 0x%02x); " % (line, name, data[e.start])
                    + _ENCODING_FIX % (path, "latin-1"))
    if "\0" in text:
        line = text[:text.index("\0")].count("\n") + 1
        _unreadable(path, "line %d holds a NUL character, as UTF-16 text read as %s does; " % (line, name)
                    + _ENCODING_FIX % (path, "utf-16"))
    return text


def read_instruction_file(parser, inst_file, encoding):
    """Reads the instruction file `inst_file` (a path: str, bytes or os.PathLike) in `encoding` into
    `parser`, and tells the readers where it lies (`parser.inst_file_path`, absolute), so that the
    relative paths it holds are taken from its folder.

    A path that is no readable regular file (missing, a folder, a symbolic-link loop, a named pipe,
    a device) or whose text is not in `encoding` raises ValueError "The instruction file <path>
    cannot be read: <reason>"; a text the parser cannot parse raises the parser's error, naming the
    file and the line. Returns None."""
    import io

    path = _instruction_path(inst_file)
    text = _file_text(path, _file_bytes(path), encoding)
    parser.read_file(io.StringIO(text, newline=None), source=path)
    parser.inst_file_path = os.path.abspath(path)


def _check_sections(parser):
    """Every section of the file must be one of the readers': a misspelt title would otherwise
    leave all its settings at their defaults without a word."""
    known = list(dict.fromkeys(sec for sec, *_ in _SETTINGS))
    for section in parser.sections():
        if section not in known:
            raise ValueError(_wording("1611") % (section, _closest(section, known)))


def _check_keys(parser, section):
    """Every key written in the section must be one of its settings (keys of [DEFAULT], which only
    feed ${...} references, are not the section's own)."""
    own = getattr(parser, "_sections", {}).get(section, {})
    names = [key for sec, key, *_ in _SETTINGS if sec == section]
    lower = {n.lower() for n in names}
    for key in own:
        if key.lower() in lower:
            continue
        home = [(sec, k) for sec, k, *_ in _SETTINGS if k.lower() == key.lower()]
        if home:
            raise ValueError(_wording("1613") % (section, key, home[0][1], home[0][0]))
        raise ValueError(_wording("1612") % (section, key, _closest(key, names)))


def check_keywords(names):
    """Keyword settings must be settings: a misspelt one would be kept as an attribute nobody
    reads, and the setting meant would keep its value.

    `names`: the keyword names given to a flow. Raises TypeError for the first that is no setting,
    naming the closest setting; returns None."""
    known = [key for _, key, *_ in _SETTINGS]
    for name in names:
        if name not in known:
            raise TypeError(_wording("1614") % (name, _closest(str(name), known)))


def _range_problem(key, value):
    """None when `value` is a valid value of the setting `key`, else the offending value as shown."""
    valid = _RANGES.get(key)
    if valid is None:
        return None
    if isinstance(valid, _ListOf):
        return valid.problem(value)
    if not valid.each:
        return None if valid.holds(value) else repr(value)
    if not isinstance(value, dict):
        return repr(value)
    for name, entry in value.items():
        if not valid.holds(entry):
            return "%r (entry %r)" % (entry, name)
    return None


def valid_range(key):
    """The text of the values the setting `key` may take, or None for a setting of any value."""
    valid = _RANGES.get(key)
    return valid.text if valid is not None else None


def check_ranges(flow):
    """Every numeric setting the flow holds must lie in its range: a value outside it would give
    every variable one bin, divide by zero or switch a check off several steps later, after
    earlier results were replaced. Settings the flow does not hold are left to their first reader."""
    own = vars(flow)
    for section, key, *_ in _SETTINGS:
        if key in own:
            problem = _range_problem(key, own[key])
            if problem is not None:
                # A value that is no number at all (a text '3') is told as such, not as out of range.
                valid = _RANGES[key]
                if isinstance(valid, _ListOf):
                    kind = "setting_no_list" if type(own[key]) not in (list, tuple) else "1650"
                else:
                    kind = "1650" if valid.each or _is_number(own[key]) else "setting_no_number"
                raise ValueError(_wording(kind) % (section, key, problem, valid.text))


def _is_number(value):
    return value is None or (isinstance(value, numbers.Real) and not isinstance(value, bool))


def _closest_names(name, candidates, only_close=False):
    """The up to three candidates most like `name` (letter case ignored), as a message shows them;
    the one most alike when none is close, or "" with `only_close`."""
    by_lower = {}
    for c in candidates:
        by_lower.setdefault(str(c).lower(), c)
    lower = str(name).lower()
    best = difflib.get_close_matches(lower, list(by_lower), n=3, cutoff=0.6)
    if only_close and not best:
        return ""
    best = best or difflib.get_close_matches(lower, list(by_lower), n=1, cutoff=0.0)
    shown = [repr(by_lower[b]) for b in best]
    return " or ".join([", ".join(shown[:-1]), shown[-1]] if len(shown) > 1 else shown) or "none"


def _listed(names):
    return ", ".join(repr(n) for n in names) or "none"


def check_choices(flow):
    """Every name a setting the flow holds gives out of a fixed set (a selection measure, a filter)
    must be one of them: an unknown one would stop the flow in step 7 or 8, after the earlier
    results were replaced."""
    own = vars(flow)
    for row in _SETTINGS:
        if row.choices is None or row.key not in own:
            continue
        names = None
        for name in row.choices.given(own[row.key]):
            names = row.choices.names() if names is None else names
            if name not in names:
                raise ValueError(_wording("1693") % (row.section, row.key, repr(name), row.choices.what,
                                                     _closest_names(name, names), _listed(names)))


def _name_faults(name):
    """What makes `name` more than a part of a file name in the work space, or None."""
    text = str(name)
    faults = []
    if any(sep in text for sep in {"/", "\\", os.sep, os.altsep} - {None}):
        faults.append("a path separator")
    if text == "..":
        faults.append('".."')
    if any(unicodedata.category(ch) == "Cc" for ch in text):
        faults.append("a control character")
    return " and ".join(faults) or None


def _encoding_fault(text):
    """Why the file system cannot take the name or path `text` in its encoding, or None."""
    try:
        os.fsencode(text)
    except UnicodeEncodeError as e:
        import sys

        return ("%r holds %r, which the file system's encoding %s cannot write; use other characters, or run "
                "Python in UTF-8 (PYTHONUTF8=1, or a UTF-8 locale such as LC_ALL=C.UTF-8)"
                % (text, text[e.start:e.end], sys.getfilesystemencoding()))
    return None


def check_model_name(flow):
    """`model_name` names the report workbook inside the work space: a name that is a path (or
    that the file system cannot take) would write the workbook elsewhere, or fail at the end of
    the run. `flow`: the flow holding the setting. Raises ValueError naming what the name holds;
    returns None."""
    own = vars(flow)
    if "model_name" not in own:
        return
    faults = _name_faults(own["model_name"])
    if faults is not None:
        raise ValueError(_wording("1694") % (_BY_KEY["model_name"].section, "model_name", repr(own["model_name"]),
                                             faults))
    fault = _encoding_fault(str(own["model_name"]))
    if fault is not None:
        raise ValueError(_wording("1698") % (_BY_KEY["model_name"].section, "model_name", fault))


def settle_paths(flow):
    """Makes every folder and file path setting of `flow` absolute, once, when the flow is built: a
    leading ~ is the home folder, and a relative path (a keyword setting's; the instruction file's
    are taken from its folder as they are read) is taken from the current folder now, so a later
    change of the current folder (a notebook's %cd) moves no path. A path holding a line break or a
    control character, a ~ of an unknown home and a path the file system's encoding cannot write are
    refused with a ValueError naming the setting. A value that is no path (None) is left as it is;
    a path already absolute stays the very object it was. Returns None."""
    own = vars(flow)
    for row in _SETTINGS:
        if row.kind.rstrip("?") != "path" or not isinstance(own.get(row.key), (str, bytes, os.PathLike)):
            continue
        value = own[row.key]
        path = os.fsdecode(os.fspath(value))
        fault = _path_fault(path)
        home = _home(path) if fault is None else None
        if fault is None and home is None:
            fault = "the home folder of %s is not known; write the full path (or ./%s for a folder named so)" % (
                path, path)
        fault = fault or _encoding_fault(home)
        if fault is not None:
            raise ValueError(_wording("1698") % (row.section, row.key, fault))
        absolute = os.path.abspath(home)
        if absolute != value:
            setattr(flow, row.key, absolute)


# The longest file name a flow makes of `model_name`: the reject flow's report workbook (the
# temporary names of the atomic writes are cut to fit, the final names cannot be).
_LONGEST_MODEL_FILE = "%s_Report[REJECT].xlsx"


def _name_max(folder):
    """The most bytes a file name may have in `folder` (or the nearest folder above it that exists
    already: the work space is made later); 255 where the system does not say."""
    folder = os.path.abspath(os.fspath(folder))
    while not os.path.isdir(folder) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError, AttributeError):
        return 255


def check_model_name_length(flow):
    """The files named by `model_name` must fit the work space's file-name limit: a name too long
    passes every step but the last, which fails renaming its finished workbook. `flow`: the flow
    holding the settings. Raises ValueError naming the setting and the limit; returns None."""
    own = vars(flow)
    if "model_name" not in own or own.get("work_space") is None:
        return
    longest = _LONGEST_MODEL_FILE % own["model_name"]
    size = len(os.fsencode(longest))
    limit = _name_max(own["work_space"])
    if size > limit:
        raise ValueError(_wording("3304") % (_BY_KEY["model_name"].section, "model_name", longest, size, limit,
                                             size - limit))


def _description_fault(path):
    """Why the report could not read the variable description file `path`, or None; with the table
    read, (None, table)."""
    from ._report.sheets import _read_description_table

    text = str(path)
    if not os.path.exists(text):
        where = "" if os.path.isabs(text) else " (a relative path is taken from the current folder, %s)" % os.getcwd()
        return "there is no such file%s" % where, None
    if os.path.isdir(text):
        return "it is a folder", None
    try:
        table = _read_description_table(path)
    except Exception as e:  # what the reader says of the file (a workbook that is none, a text cut short)
        return "%s (%s)" % (str(e).strip().rstrip(".") or "it cannot be read", type(e).__name__), None
    if table.shape[1] < 2:
        return "it holds %d column%s" % (table.shape[1], "" if table.shape[1] == 1 else "s"), None
    return None, table


def check_description_file(flow):
    """The variable descriptions of `flow` are read by the report step alone, after every other step
    saved its result: a file that the report cannot read (missing, a folder, a text that is no
    workbook, a single column) is refused now, naming the setting, and so is a description holding
    a character that a workbook cell cannot hold (naming the file, the line and the text). Raises
    ValueError; returns None."""
    path = vars(flow).get("var_describe_file_path")
    if path is None:
        return
    from openpyxl.cell.cell import ILLEGAL_CHARACTERS_RE

    fault, table = _description_fault(path)
    if fault is not None:
        raise ValueError(_wording("description_file_unreadable") % (_BY_KEY["var_describe_file_path"].section,
                                                                   "var_describe_file_path", str(path), fault))
    # the descriptions alone reach the cells: the variables are named by the flow's own column titles
    for line, value in enumerate(table.iloc[:, 1], 2):
        if isinstance(value, str) and ILLEGAL_CHARACTERS_RE.search(value):
            raise ValueError(_wording("3305") % (path, line, repr(value)))


def check_group_format(flow):
    """`X_group_format` must be a form the regression can read a group from: a form it cannot read
    would stop the flow in step 8, after the earlier results were replaced."""
    own = vars(flow)
    if own.get("X_group_format") is None:
        return
    from ._tool.regression import get_gsplit_gindex

    try:
        get_gsplit_gindex(own["X_group_format"])
    except ValueError as e:
        raise ValueError(_wording("1698") % (_BY_KEY["X_group_format"].section, "X_group_format", e)) from None


# ---------------------------------------------------------------- the kind of a given value

# The list settings that hold names (columns, variables): a text given for one is that one name, as
# the instruction file reads "exclude_cols = id".
_NAME_LISTS = ("y_stat_group_cols", "exclude_cols", "user_save", "user_set", "redo_bins_cols")
# Settings the flow is built without (a flow made of keyword settings alone, to read results back):
# None is taken for them although the instruction file must give them.
_KEYWORD_NONE = ("y", "model_data_file_path")
# The kinds whose values their valid range checks (a number or None, told as "no number" otherwise).
_NUMERIC_KINDS = ("int", "number")
# The texts a yes/no setting takes (letter case ignored): the INI reader's own, as the file reads them.
_FLAG_TEXTS = configparser.RawConfigParser.BOOLEAN_STATES

_PLAIN_VALUES = "a plain value (None, a number, a text, or a list or mapping of them)"
# What a setting of each kind takes, as a refusal tells it.
_TAKES = {
    "text": "a text",
    "path": "a path (a text or an os.PathLike)",
    "bool": 'true or false: True or False, or a text the instruction file reads so ("true", "yes", "on", "1" '
            'or "false", "no", "off", "0")',
    "list": "a list",
    "names": "a list of names (one name may be given as a text)",
    "mapping": "a mapping",
    "per variable": "a mapping of variable name to value",
    "literal": _PLAIN_VALUES,
    "value": _PLAIN_VALUES,
    "coef_sign": 'a mapping of variable name to sign ("+" or "-"), or the text file://<path> of a JSON file '
                 'holding one',
    "y_label": 'a mapping with the keys "unevent" and "event"',
}


def _takes(row):
    """What the setting `row` takes, as its refusal tells it."""
    kind = row.kind.rstrip("?")
    if row.key in _NAME_LISTS:
        kind = "names"
    elif kind == "mapping" and row.per is not None:
        kind = "per variable"
    text = _TAKES[kind]
    if _takes_none(row) and kind not in ("literal", "value"):
        text += ", or None" + (" (false)" if kind == "bool" else "")
    return text


def _takes_none(row):
    # a yes/no setting given None reads it as false (it is compared with true), as it always did
    return row.kind.endswith("?") or row.kind in ("y_label", "bool") or row.key in _KEYWORD_NONE


def _described(value):
    """`value` as a refusal names it: its kind, and the value itself when it is short."""
    if value is None:
        return "None"
    if callable(value) and hasattr(value, "__qualname__"):
        return "the %s %s" % ("function" if type(value).__name__ in ("function", "builtin_function_or_method")
                              else type(value).__name__, value.__qualname__)
    shown = repr(value)
    if len(shown) > 60:
        shown = shown[:57] + "..."
    return "the %s %s" % (type(value).__name__, shown)


def _not_plain(value, depth=0):
    """The first part of `value` that is no plain value (what an instruction file can write: None,
    a bool, a number, a text, and lists, tuples, sets and mappings of them), or None when all are.
    Such values survive the deep copy and the pickling of the settings snapshot."""
    if depth > _NESTING_MAX:
        return value
    if value is None or isinstance(value, (str, bytes, bool, numbers.Number)) or _is_numpy_bool(value):
        return None
    if type(value) in (list, tuple, set, frozenset):
        parts = value
    elif type(value) is dict:
        parts = [part for item in value.items() for part in item]
    else:
        return value
    for part in parts:
        found = _not_plain(part, depth + 1)
        if found is not None:
            return found
    return None


def _is_numpy_bool(value):
    import numpy

    return isinstance(value, numpy.bool_)


def _refuse_kind(row, value, error=TypeError):
    found = _not_plain(value)
    if found is not None and found is not value:
        raise error(_wording("setting_not_plain") % (row.section, row.key, _takes(row),
                                                     "%s holding %s" % (_described(value), _described(found))))
    if found is not None:
        raise error(_wording("setting_not_plain") % (row.section, row.key, _takes(row), _described(value)))
    raise error(_wording("setting_kind") % (row.section, row.key, _takes(row), _described(value)))


def _settled(row, value):
    """The value the setting `row` holds for the given `value` (a keyword setting, or one assigned on
    a built flow): `value` itself when it is of the setting's kind, else the value the instruction
    file would read from it (one name for a list of names, a yes/no text read as a flag, a tuple as
    a list). Raises TypeError naming the setting and what it takes for a value of another kind, and
    ValueError for a text that no yes/no setting takes."""
    kind = row.kind.rstrip("?")
    if kind in _NUMERIC_KINDS:
        return value  # the valid range tells a value of another kind (check_ranges)
    if value is None:
        if _takes_none(row) or kind in ("literal", "value"):
            return None
        _refuse_kind(row, value)
    if kind == "text":
        if isinstance(value, str):
            return value
    elif kind == "path":
        if isinstance(value, (str, bytes, os.PathLike)):
            return value
    elif kind == "bool":
        if isinstance(value, bool):
            return value
        if _is_numpy_bool(value) or (isinstance(value, numbers.Integral) and value in (0, 1)):
            return bool(value)
        if isinstance(value, str):
            flag = _FLAG_TEXTS.get(value.strip().lower())
            if flag is None:
                raise ValueError(_wording("setting_flag_text") % (row.section, row.key, repr(value)))
            return flag
    elif kind == "list":
        if isinstance(value, str) and row.key in _NAME_LISTS:
            return [value]
        if type(value) in (list, tuple) and _not_plain(value) is None:
            return value if type(value) is list else list(value)
    elif kind == "coef_sign":
        if isinstance(value, str):
            try:
                return _read_coef_sign(row.section, row.key, None, value.strip())
            except ValueError as e:  # told as a keyword's refusal, not as the instruction file's
                raise ValueError(_wording("1698") % (row.section, row.key, str(e).split(": ", 1)[-1])) from None
        if type(value) is dict and _not_plain(value) is None:
            return value
    elif kind in ("mapping", "y_label"):
        if type(value) is dict and _not_plain(value) is None:
            if kind == "y_label" and not {"unevent", "event"} <= set(value):
                raise ValueError(_wording("setting_kind") % (row.section, row.key, _takes(row), _described(value)))
            return value
    elif _not_plain(value) is None:  # literal, value
        return value
    _refuse_kind(row, value)


def _whole(value):
    """A number of a whole value written with a fraction (20.0, numpy's float 20.0) as that whole
    number; any other value as it is (20.5, NaN and the infinities stay to be refused)."""
    if isinstance(value, (bool, numbers.Integral)) or not isinstance(value, numbers.Real) or _is_numpy_bool(value):
        return value
    as_float = float(value)
    return int(as_float) if math.isfinite(as_float) and as_float.is_integer() else value


def _whole_read(row, value):
    """`value` of the setting `row` with each number where a whole number is asked (an int setting,
    or a whole number's range) read as one (see _whole): freqBin_cnt = 20.0 is 20, in the file, as a
    keyword and assigned alike."""
    valid = row.valid
    if row.kind.rstrip("?") != "int" and not (isinstance(valid, _Range) and valid.whole):
        return value
    if not (isinstance(valid, _Range) and valid.each):
        return _whole(value)
    if type(value) is not dict or all(_whole(entry) is entry for entry in value.values()):
        return value
    return {key: _whole(entry) for key, entry in value.items()}


def settle_kinds(flow):
    """Every setting `flow` holds must be of its kind, as the instruction file would read the same
    value: a text for a list of names is that one name (exclude_cols="id" excludes the column "id",
    not the letters "i" and "d"), a text for a yes/no setting is read as the file reads it
    (score_reverse="false" is False, never true as a text is), a tuple for a list is that list. Any
    other value of another kind (work_space=None, a number for a list, a function) is refused with
    TypeError naming the setting and what it takes, before anything is written: it would fail with
    an error naming no setting, be read wrongly several steps later, or leave the settings snapshot
    unpicklable. A value made over is assigned to the flow; one of its kind stays the very object
    it was. Settings the flow does not hold are left to their first reader. Returns None."""
    own = vars(flow)
    for row in _SETTINGS:
        if row.key not in own:
            continue
        if row.key == "only_base_feas" and type(flow).__name__ == "CardRej":
            # the reject flow's own construction tells base features by an equality test with true,
            # so a text given to it (even "True") gives none, as it always did
            continue
        value = own[row.key]
        settled = _whole_read(row, _settled(row, value))
        if settled is not value:
            setattr(flow, row.key, settled)


def check_settings(flow):
    """The checks of a flow's settings when it is built, before anything is written: the kinds (a
    value made over as the instruction file reads it), ranges, the names of fixed sets, the model
    name and its length, the group format, the variable descriptions."""
    settle_kinds(flow)
    check_ranges(flow)
    check_choices(flow)
    check_model_name(flow)
    check_model_name_length(flow)
    check_group_format(flow)
    check_description_file(flow)


def _names_given(row, value):
    """The names the setting `row` gives by `value`, each with the entry it sits in (or None)."""
    if value is None:
        return []
    if row.per in _PER_VARIABLE_KINDS or row.refers == "data sets":
        if not isinstance(value, dict):
            return []
        if row.refers != "data sets":
            return [(key, None) for key in value]
        return [(name, key) for key, names in value.items() if isinstance(names, (list, tuple)) for name in names]
    if row.refers in ("columns", "variables"):
        return [(name, None) for name in value] if isinstance(value, (list, tuple)) else []
    return [(value, None)]


def check_names(flow, datas, model_use, reject_use):
    """Every name a setting gives (a column, a variable, a data set) must be among the data sets
    just read into `datas` (data use -> data-set name -> table): a misspelt one would be passed over
    without a word (an unweighted fit, an id column binned as a variable) or stop a later step,
    after the earlier results were replaced. Columns may be in any data set; variables must be
    columns of the training data set. A nest without the model data (a data update) is not checked.

    `flow`: the flow whose settings give the names; `datas`: the nest just read; `model_use` and
    `reject_use`: the data uses of the model data and of the reject data. Raises ValueError naming
    the setting, the name and the closest existing names; returns None."""
    if model_use not in datas:
        return
    own = vars(flow)
    train = own.get("train_data_name")
    if train not in datas[model_use]:
        folder = (own.get("use_data_file_path") or {}).get(model_use)
        raise ValueError(_wording("1622") % (folder, repr(train), _listed(datas[model_use])))
    variables = dict.fromkeys(datas[model_use][train].columns)
    columns = dict.fromkeys(c for use in datas for table in datas[use].values() for c in table.columns)
    data_sets = dict.fromkeys(n for use in datas for n in datas[use])
    labelled = dict.fromkeys("%s(%s)" % (n, use) for use in datas for n in datas[use])
    for row in _SETTINGS:
        if row.key not in own or (row.refers is None and row.per not in _PER_VARIABLE_KINDS):
            continue
        for name, entry in _names_given(row, own[row.key]):
            if row.refers == "column" or row.refers == "columns":
                if name not in columns:
                    raise ValueError(_wording("1695") % (row.section, row.key, repr(name),
                                                         _closest_names(name, columns)))
            elif row.refers in ("data set", "data sets"):
                if name not in data_sets and not (row.key == "score_interval_cut_by" and name in labelled):
                    raise ValueError(_wording("1697") % (row.section, row.key, repr(name),
                                                         _listed(data_sets), _closest_names(name, data_sets)))
            elif row.refers == "reject data set":
                if reject_use in datas and name not in datas[reject_use]:
                    raise ValueError(_wording("1697") % (row.section, row.key, repr(name),
                                                         _listed(datas[reject_use]),
                                                         _closest_names(name, datas[reject_use])))
            elif name not in variables:
                raise ValueError(_wording("1696") % (row.section, row.key, repr(name), repr(train),
                                                     _closest_names(name, variables)))
            elif row.refers == "variables":
                _check_is_variable(flow, row, name)


# The settings that make a column no variable (the target, the weights, the groups, the exclusions),
# in the order the flow takes them.
_NOT_VARIABLE_SETTINGS = ("y", "sample_weight_col", "fit_weight_col", "measure_weight_col", "y_stat_group_cols",
                          "exclude_cols")


def _check_is_variable(flow, row, name):
    """A list of variables (kept, or making up the model) may not name a column the flow leaves out of
    the variables: the steps before the model would pass it over and the model step fail to find it."""
    for key in _NOT_VARIABLE_SETTINGS:
        value = getattr(flow, key, None)
        if value is None:
            continue
        given = value if key in ("y_stat_group_cols", "exclude_cols") and isinstance(value, (list, tuple)) else [value]
        if any(name == column for column in given):
            raise ValueError(_wording("setting_names_no_variable") % (row.section, row.key, repr(name), key))


def check_argument(key, value, function):
    """The same range check for a setting handed to a function directly: ValueError when `value`
    lies outside the valid values of the setting `key`, the message naming the setting, the value,
    the function (`function`, its name) and the valid values; returns None otherwise."""
    problem = _range_problem(key, value)
    if problem is not None:
        raise ValueError(_wording("1651") % (key, problem, function, _RANGES[key].text))


def check_arguments(function, arguments):
    """The range check of every setting among `arguments` (a mapping of parameter name to value,
    in parameter order) that the binning function `function` checks when it is given directly;
    the first one out of range is the error."""
    for key, value in arguments.items():
        row = _BY_KEY.get(key)
        if row is not None and function in row.checked_by:
            check_argument(key, value, function)


def check_search_argument(key, value):
    """The kind check of a parameter of the one-variable search `_x1Bin`: ValueError when `value`
    is no valid value of the parameter `key` (one the search takes a range of); returns None
    otherwise."""
    valid = _SEARCH_RANGES[key]
    if not valid.holds(value):
        raise ValueError(_wording("1651") % (key, repr(value), "_x1Bin", valid.text))


def check_search_arguments(arguments):
    """The kind check of every parameter among `arguments` (a mapping of parameter name to value,
    in parameter order) that the one-variable search `_x1Bin` takes a range of; the first one out
    of range is the error."""
    for key, value in arguments.items():
        if key in _SEARCH_RANGES:
            check_search_argument(key, value)


# Other INI readers end a value at a "#" or ";" that follows a space or a tab (or begins it); this
# one reads such a value whole, as the parser gives it, and says so.
_OTHER_READERS_COMMENT = re.compile(r"(?:^|[ \t])[#;]", re.MULTILINE)


def _say_spaced_marks(parser):
    """Prints one line for every value of `parser` (each once, [DEFAULT] too) that holds a "#" or ";"
    after a space or a tab, or begins with one: the value is read whole, and a comment belongs on a
    line of its own. Nothing of the value is changed."""
    if getattr(parser, "_tavix_marks_said", False):
        return
    parser._tavix_marks_said = True
    source = getattr(parser, "inst_file_path", None) or "the instruction file"
    sections = [("DEFAULT", getattr(parser, "_defaults", {}))] + list(getattr(parser, "_sections", {}).items())
    for section, values in sections:
        for key, value in values.items():
            if isinstance(value, str) and _OTHER_READERS_COMMENT.search(value):
                print(_wording("setting_spaced_comment_mark") % (source, section, key, repr(value)))


def _interpolated(parser, where, key):
    """The value of `key` in the section of `where` with its ${...} references filled in; a reference
    that cannot be filled in is refused naming the setting."""
    import configparser

    section = where[0]
    try:
        return parser.get(section, key)
    except configparser.InterpolationSyntaxError as e:
        _fail(where, key, "%s; write $$ for a dollar sign, and ${key} or ${SECTION:key} for a reference" % e.message)
    except configparser.InterpolationDepthError:
        _fail(where, key, "its ${...} references refer to each other in a circle, or more than %d deep; "
                          "write one of them as a plain value" % configparser.MAX_INTERPOLATION_DEPTH)
    except configparser.InterpolationMissingOptionError as e:
        _fail(where, key, "the reference ${%s} names no setting there is; write it in [DEFAULT] (or in the "
                          "section it names), or write $$ for a dollar sign" % (e.reference,))
    except configparser.InterpolationError as e:
        _fail(where, key, "%s; write $$ for a dollar sign" % (e.message,))


def _apply_section(flow, parser, section):
    _say_spaced_marks(parser)
    _check_keys(parser, section)
    where = (section, getattr(parser, "inst_file_path", None))
    for sec, key, kind, default, _ in _SETTINGS:
        if sec != section:
            continue
        if parser.has_section(section) and parser.has_option(section, key):
            value = _convert(where, key, kind, _interpolated(parser, where, key), parser)
        elif default is _REQUIRED:
            _fail(where, key, "is required but missing from the instruction file; add a line %s = <value> to "
                              "the section" % key)
        else:
            value = copy.deepcopy(default)  # each flow gets its own lists and mappings
        setattr(flow, key, value)


def project_inst(flow, parser):
    """[PROJECT INST]: work space, model name, core count. Being read first, it also refuses a
    section no reader knows, before any setting is taken."""
    _check_sections(parser)
    _apply_section(flow, parser, "PROJECT INST")


def data_inst(flow, parser):
    """[DATA INST]: data folders, training data set, target, weights, non-variable columns."""
    _apply_section(flow, parser, "DATA INST")


def cate_data_inst(flow, parser):
    """[CATE DATA INST]: categorical variables and the coding of unseen categories."""
    _apply_section(flow, parser, "CATE DATA INST")


def bins_inst(flow, parser):
    """[BINS INST]: equal-frequency and optimal binning."""
    _apply_section(flow, parser, "BINS INST")


def filter_inst(flow, parser):
    """[FILTER INST]: pre-filters, filters and the user's kept or fixed variables."""
    _apply_section(flow, parser, "FILTER INST")


def model_inst(flow, parser):
    """[MODEL CONFIG]: the stepwise logistic regression."""
    _apply_section(flow, parser, "MODEL CONFIG")


def card_inst(flow, parser):
    """[CARD INST]: the scorecard scaling."""
    _apply_section(flow, parser, "CARD INST")


def report_inst(flow, parser):
    """[REPORT INST]: the performance tables of the report."""
    _apply_section(flow, parser, "REPORT INST")


def modify_inst(flow, parser):
    """[MODIFY BINS INST]: re-binning chosen variables."""
    _apply_section(flow, parser, "MODIFY BINS INST")


def reject_infer_inst(flow, parser):
    """[REJECT INFER INST]: reject inference."""
    _apply_section(flow, parser, "REJECT INFER INST")


# What every section reader takes and does, after its own first line.
_READER_TEXT = """

    `flow`: the flow (CardFlow, CardRej) that gets each setting of the section as an attribute of its
    name: the value `parser` (the instruction file, a ConfigParser with extended interpolation) gives,
    converted to the setting's kind, else the setting's default (a fresh copy of a list or mapping).
    A key the section does not know, a required setting that is missing and a value that does not
    read as its kind raise ValueError naming the section and the key. Returns None."""
for _reader in (project_inst, data_inst, cate_data_inst, bins_inst, filter_inst, model_inst, card_inst, report_inst,
                modify_inst, reject_infer_inst):
    _reader.__doc__ += _READER_TEXT


def reference():
    """The settings reference, row by row in table order: (section, key, kind, default as shown,
    description, [(label, text), ...] of what else the row declares: its valid values, the names it
    may give, what the names it gives refer to)."""
    out = []
    for row in _SETTINGS:
        shown = "*required*" if row.default is _REQUIRED else repr(row.default)
        notes = []
        if row.valid is not None:
            notes.append(("valid", row.valid.text))
        if row.choices is not None:
            notes.append(("keys" if row.choices.keys else "choices", row.choices.shown))
        if row.form is not None:
            notes.append(("form", row.form))
        if row.refers is not None or row.per in _PER_VARIABLE_KINDS:
            notes.append(("names", _REFERS[row.refers or "variables"]))
        out.append((row.section, row.key, row.kind, shown, row.description, notes))
    return out


def _settings_table():
    lines = []
    section = None
    for sec, key, kind, shown, description, notes in reference():
        if sec != section:
            section = sec
            lines.append("")
            lines.append("[%s]" % sec)
        lines.append("  %-28s %-12s default %s" % (key, kind, shown))
        lines.append("  %-28s %s" % ("", description))
        lines.extend("  %-28s %s: %s" % ("", label, text) for label, text in notes)
    return "\n".join(lines)


__doc__ = __doc__.replace("{table}", "Settings\n--------" + _settings_table())
