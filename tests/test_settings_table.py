"""The settings table of Config as the one declaration of each setting: the views derived from it,
the native side's parameter lists written from it, and the one-call check of a binning function."""

import importlib
import importlib.machinery
import importlib.util
import inspect
import re
from pathlib import Path

import pytest

from tavix import Bins, Config

REPO = Path(__file__).resolve().parents[1]


def generator(name="gen-settings-headers"):
    path = REPO / "scripts" / name
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_the_native_headers_are_what_the_table_gives():
    # a row or a parameter list changed without rerunning scripts/gen-settings-headers
    for path, text in generator().headers().items():
        assert (REPO / path).read_text(encoding="utf-8") == text, "rerun scripts/gen-settings-headers: " + path


def test_the_settings_reference_is_what_the_table_gives():
    # a row changed without rerunning scripts/gen-settings-reference
    script = generator("gen-settings-reference")
    text = (REPO / script.REFERENCE).read_text(encoding="utf-8")
    assert text == script.settings_reference(Config), "rerun scripts/gen-settings-reference"
    # every setting has its row, with its default and what it may hold
    for row in Config._SETTINGS:
        line = next(line for line in text.splitlines() if line.startswith("| `%s` |" % row.key))
        if row.valid is not None:
            assert "*valid:* " + row.valid.text.replace("<", "&lt;") in line
        if row.choices is not None:
            assert row.choices.shown in line


def registered(function, target=None):
    """(name, default as shown) of every parameter of the binning function `function` (or of the
    callable `target`): from the signature the extension declares, or the binding's own signature
    line where the function has no docstring of its own (_x1Bin, _Regression)."""
    if target is None:
        target = Bins._x1Bin.__init__ if function == "_x1Bin" else getattr(Bins, function)
    try:
        parameters = inspect.signature(target).parameters.values()
    except ValueError:
        pass
    else:
        return [(p.name, None if p.default is p.empty else repr(p.default)) for p in parameters if p.name != "self"]
    line = target.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(")")]
    out = []
    for part in re.split(r", (?=\w+: )", inner):
        name, _, rest = part.partition(": ")
        out.append((name, rest.split(" = ", 1)[1] if " = " in rest else None))
    return [p for p in out if p[0] != "self"]


# Written from the functions' documented interfaces, apart from the table.
DRIVER = ["X_dats", "y_dats", "y_label", "weight_dats", "train_name", "mono", "default_mono", "sgst_monos",
          "distr_min", "default_distr_min", "rate_gain_min", "default_rate_gain_min", "bin_cnt_max",
          "default_bin_cnt_max", "spec_value", "default_spec_value", "spec_distr_min", "default_spec_distr_min",
          "spec_comb_policy", "default_spec_comb_policy", "order_cate_vars", "unorder_cate_vars", "no_wild_treat",
          "default_no_wild_treat", "cust_bins"]
SHOWN = {
    "OptBin": list(zip(DRIVER, [None, None, "None", "None", "None", "{}", "'N'", "{}", "{}", "0.02", "{}", "0.001",
                                "{}", "None", "{}", "[]", "{}", "None", "{}", "'N'", "{}", "{}", "{}", "None", "{}"]))
    + [("optBin_prcs", "2")],
    "_x1Bin": [("x", None), ("y", None), ("y_label", "None"), ("weight", "None"), ("mono", "'N'"),
               ("sgst_mono", "None"), ("distr_min", "0.02"), ("rate_gain_min", "0.001"), ("bin_cnt_max", "None"),
               ("spec_value", "[]"), ("spec_distr_min", "None"), ("default_spec_distr_min", "None"),
               ("spec_comb_policy", "{}"), ("default_spec_comb_policy", "'N'"), ("cust_bin", "None"),
               ("optBin_prcs", "2")],
    "FreqBin": [("X", None), ("y", "None"), ("y_label", "None"), ("weight", "None"), ("freqBin_cnt", "20"),
                ("spec_value", "{}"), ("default_spec_value", "[]"), ("order_cate_vars", "{}"),
                ("unorder_cate_vars", "{}"), ("no_wild_treat", "{}"), ("default_no_wild_treat", "None")],
}
SHOWN["OptBin_mp"] = SHOWN["OptBin"][:-1] + [("cores", "None"), ("optBin_prcs", "2")]
SHOWN["FreqBin_mp"] = SHOWN["FreqBin"] + [("cores", "None")]


@pytest.mark.parametrize("function", sorted(SHOWN))
def test_registered_parameters_keep_their_order_and_defaults(function):
    assert registered(function) == SHOWN[function]


@pytest.mark.parametrize("function", sorted(Config._ENTRY_POINTS))
def test_every_function_is_registered_as_the_table_declares(function):
    declared = [(name, None if default is Config._REQUIRED else repr(default))
                for name, default, _ in Config.entry_parameters(function)]
    assert registered(function) == declared


def test_the_records_per_variable_settings_come_from_the_table():
    from tavix import _records

    assert _records._PER_VARIABLE == Config.per_variable() == {
        "order_cate_vars", "unorder_cate_vars", "no_wild_treat", "spec_value", "mono", "distr_min", "rate_gain_min",
        "bin_cnt_max", "spec_distr_min", "spec_comb_policy", "cust_bins", "coef_sign"}


def test_the_views_agree_with_the_rows():
    rows = {row.key: row for row in Config._SETTINGS}
    functions = set(Config._ENTRY_POINTS)
    for key, row in rows.items():
        # a function checks only what it takes under the setting's own name
        for function in row.checked_by:
            assert function in functions
            assert key in [setting for _, _, setting in Config.entry_parameters(function)], (key, function)
        if row.search is not None:
            assert row.per == "variable" and key in [name for name, *_ in Config.entry_parameters("_x1Bin")]
        # a companion applies to the variables its mapping leaves out
        if key.startswith("default_") and key[len("default_"):] in rows:
            assert rows[key[len("default_"):]].per in ("variable", "group"), key
    assert Config._SEARCH_RANGES.keys() == {"distr_min", "rate_gain_min", "bin_cnt_max"}


@pytest.mark.parametrize("arguments, refused", [
    # in parameter order, the first value of the wrong kind is the one named
    (dict(distr_min="a", rate_gain_min=-1, bin_cnt_max=0), "distr_min = 'a'"),
    (dict(distr_min=0.7, rate_gain_min=float("nan"), bin_cnt_max=2.5), "rate_gain_min = nan"),
    (dict(distr_min=1, rate_gain_min=None, bin_cnt_max=True), "bin_cnt_max = True"),
    # the search takes its looser range; what it has no range of stays unchecked
    (dict(x=None, mono=7, distr_min=1.0, rate_gain_min=3.5, bin_cnt_max=1, optBin_prcs=9), None),
])
def test_one_call_checks_the_search_settings(arguments, refused):
    if refused is None:
        Config.check_search_arguments(arguments)
        return
    with pytest.raises(ValueError, match=r"^The setting %s given to _x1Bin is out of range" % re.escape(refused)):
        Config.check_search_arguments(arguments)


@pytest.mark.parametrize("function, arguments, refused", [
    # in parameter order, the first value out of range is the one named
    ("OptBin", dict(distr_min={"a": 0.9}, default_bin_cnt_max=1, optBin_prcs=4), "distr_min"),
    ("OptBin_mp", dict(default_bin_cnt_max=1, optBin_prcs=4), "default_bin_cnt_max"),
    ("OptBin", dict(optBin_prcs=2.5), "optBin_prcs"),
    # what a function takes without checking it stays unchecked there, as before
    ("OptBin", dict(unorder_cate_vars={"a": 7}, cores=-3, X_dats=None), None),
    ("FreqBin", dict(default_distr_min=0.9), None),
    ("FreqBin_mp", dict(freqBin_cnt=1), "freqBin_cnt"),
    ("_x1FreqBin", dict(freqBin_cnt=2.0), "freqBin_cnt"),
    ("OptBin", dict(distr_min={"a": 0.5}, default_bin_cnt_max=None, optBin_prcs=3), None),
])
def test_one_call_checks_what_a_function_checks(function, arguments, refused):
    if refused is None:
        Config.check_arguments(function, arguments)
        return
    with pytest.raises(ValueError, match=r"^The setting %s = .* given to %s is out of range" % (refused, function)):
        Config.check_arguments(function, arguments)


def test_the_listed_choices_are_those_the_modules_take():
    rows = [row for row in Config._SETTINGS if row.choices is not None]
    assert {row.key for row in rows} == {"fore_filters", "filters", "filter_data_names", "measure_index"}
    for row in rows:
        assert row.choices.shown.split(", ") == row.choices.names(), row.key


def test_the_regression_keywords_are_the_constructors_and_the_settings_the_tables():
    from tavix import Pathfit

    names = list(inspect.signature(Pathfit.LogisticReg.__init__).parameters)
    assert names[:2] == ["self", "y_label"] and names[-1] == "results_save"
    assert [keyword for keyword, _ in Config.MODEL_KEYWORDS] == names[2:-1]
    assert all(setting in Config._BY_KEY for _, setting in Config.MODEL_KEYWORDS)


# Where a stepwise regression's default is its own rather than its setting's: a measure share of 1
# (every validation row) where the flows hand None, the linear measure, the base class's limits and
# the pool regression's looser correlation limit.
OWN_DEFAULTS = {
    ("Pathfit", "LogisticReg"): {"measure_frac"},
    ("Pathfit", "LinearReg"): {"measure", "measure_frac"},
    ("Pathfit", "_Regression"): {"measure", "measure_frac", "pvalue_max", "corr_max"},
    ("PathfitPool", "LogisticReg"): {"measure", "corr_max"},
    ("PathfitPool", "LinearReg"): {"measure", "corr_max"},
    ("PathfitPool", "Regression"): {"measure", "corr_max"},
}


@pytest.mark.parametrize("module, constructor", sorted(OWN_DEFAULTS))
def test_the_regressions_take_the_tables_defaults(module, constructor):
    shown = dict(registered(None, getattr(importlib.import_module("tavix." + module), constructor).__init__))
    settings = [("y_label", "y_label")] + list(Config.MODEL_KEYWORDS)
    taken = {keyword: shown[keyword] for keyword, _ in settings if keyword in shown}
    tables = {keyword: repr(Config._BY_KEY[setting].default) for keyword, setting in settings if keyword in shown}
    assert {k for k in taken if taken[k] != tables[k]} == OWN_DEFAULTS[module, constructor]
    if module == "Pathfit":
        # the generated list is the registered one, names, order and defaults
        assert list(shown.items()) == [(name, repr(default))
                                       for name, default, _ in Config.model_parameters(constructor)]
