"""Every public function, class and method of the package explains itself: a docstring that names
each parameter of its signature, and a signature with the parameters' real names and defaults."""

import ast
import importlib
import inspect
import re

import pytest

MODULES = ["ScoreCard", "Bins", "Cutter", "Category", "Pathfit", "RefusalFlow", "PathfitPool", "Tree",
           "Config", "Tool", "Filter", "Report", "Index", "Backfill", "Lattice"]


def own(obj, module):
    """Defined by the module, or by the private package behind it (Report's writers live in
    tavix._report); not a name bound from a sibling or a library."""
    where = getattr(obj, "__module__", None) or ""
    private = "tavix._" + module.__name__.rsplit(".", 1)[1].lower()
    return where == module.__name__ or where == private or where.startswith(private + ".")


def public_objects():
    """(dotted name, object) of every public function and class a module defines, and of every
    public method of those classes (inherited ones included)."""
    found = []
    for name in MODULES:
        module = importlib.import_module("tavix." + name)
        for attr, obj in vars(module).items():
            if attr.startswith("_") or not callable(obj) or not own(obj, module):
                continue
            found.append(("%s.%s" % (name, attr), obj))
            if isinstance(obj, type):
                for method in dir(obj):
                    if not method.startswith("_") and callable(getattr(obj, method)) and not hasattr(object, method):
                        found.append(("%s.%s.%s" % (name, attr, method), getattr(obj, method)))
    return found


PUBLIC = public_objects()


def parameter_names(name, obj):
    """The parameters of the object's signature, self left out; from its docstring's first line
    where a default is no literal (such as numpy.min), which inspect cannot read back."""
    try:
        signature = inspect.signature(obj)
    except ValueError:
        head = obj.__doc__.split("\n", 1)[0]
        assert head.startswith(name.rsplit(".", 1)[-1] + "("), (name, head)
        args = ast.parse("def f" + head[head.index("("):] + ": pass").body[0].args
        names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
        names += [a.arg for a in (args.vararg, args.kwarg) if a is not None]
    else:
        names = list(signature.parameters)
    return [n for n in names if n != "self"]


def test_every_module_documents_itself():
    for name in MODULES:
        module = importlib.import_module("tavix." + name)
        assert (module.__doc__ or "").strip(), name


def test_the_walk_finds_the_public_names():
    names = {name for name, _ in PUBLIC}
    assert {"ScoreCard.CardFlow", "ScoreCard.CardFlow.start", "ScoreCard.get_X_score", "Bins.trans_woe_value",
            "Pathfit.LogisticReg", "Pathfit.LogisticReg.fit", "Pathfit.LogisticReg.predict_proba",
            "RefusalFlow.CardRej", "PathfitPool.LogisticReg", "Tree.auto_xgb", "Cutter.freq_cut",
            "Category.cate_to_num", "Tool.load_all_files", "Index.KS"} <= names


@pytest.mark.parametrize("name, obj", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_docstring_names_every_parameter(name, obj):
    doc = inspect.getdoc(obj) or ""
    assert ": object" not in doc, name  # the binding's own signature line, every parameter an `object`
    # a signature line at the head names the parameters without saying what they are: the text does
    if doc.startswith(name.rsplit(".", 1)[-1] + "("):
        doc = doc.split("\n", 1)[-1]
    assert len(doc.split()) >= 5, name
    names = parameter_names(name, obj)
    missing = [p for p in names if not re.search(r"(?<![\w.])%s(?!\w)" % re.escape(p), doc)]
    assert not missing, (name, missing)


@pytest.mark.parametrize("name, parameters", [
    ("ScoreCard.CardFlow", "(inst_file=None, encoding='utf-8', **kwargs)"),
    ("ScoreCard.CardFlow.start", "(self, start_step=1, end_step=10, load_step=None)"),
    ("Bins.trans_woe_value", "(X, bins_stats, sync_bins=True)"),
    ("Pathfit.LogisticReg.fit", "(self, X, y, sample_weight=None, fit_args={}, X_val=None, y_val=None, "
                                "sample_weight_val=None, val_args={})"),
    ("Tree.auto_xgb", "(train_X, train_y, val_X, val_y, train_w=None, val_w=None, metric='auc', cost_time=300, "
                      "cands_num=5, variance_level=1, y_label=None)"),
])
def test_signatures_show_names_and_defaults(name, parameters):
    assert str(inspect.signature(dict(PUBLIC)[name])) == parameters


@pytest.mark.parametrize("name", ["Pathfit.LogisticReg", "Pathfit.LinearReg"])
def test_the_measure_text_names_every_measure_the_regression_takes(name):
    from tavix import Config

    line = re.search(r"measure: (.*?)\n  \w+:", inspect.getdoc(dict(PUBLIC)[name]), re.S).group(1)
    assert [m for m in Config._measures() if "'%s'" % m not in line] == []


# What None asks for: every processor (FreqBin_mp), or all but one.
@pytest.mark.parametrize("name, parameter, leaves_one", [
    ("Bins.FreqBin_mp", "cores", False), ("Bins.OptBin_mp", "cores", True), ("Bins.MonoSuggest_mp", "cores", True),
    ("Bins.trans_woe_value_mp", "cores", True), ("PathfitPool.LogisticReg", "n_core", True),
    ("PathfitPool.LinearReg", "n_core", True),
])
def test_the_help_says_how_many_processes_none_takes(name, parameter, leaves_one):
    doc = inspect.getdoc(dict(PUBLIC)[name])
    text = " ".join(re.search(r"\n  %s: (.*?)(?:\n  \w+:|\n\n|$)" % parameter, doc, re.S).group(1).split())
    assert "None: the machine's processors" in text
    assert ("None: the machine's processors less one" in text) == leaves_one, text


def test_help_shows_the_class_signature_and_its_text():
    from tavix.ScoreCard import CardFlow

    text = __import__("pydoc").render_doc(CardFlow, renderer=__import__("pydoc").plaintext)
    assert "CardFlow(inst_file=None, encoding='utf-8', **kwargs)" in text
    assert "work space" in text and "object = None" not in text


def test_every_module_imports_and_exits_cleanly_under_the_debug_allocator(fresh_python, monkeypatch):
    # A class's doc text is freed by Python at exit with the allocator of its own version; the
    # debug allocator (as under -X dev) aborts on a mismatch that release builds hide.
    monkeypatch.setenv("PYTHONDEVMODE", "1")
    monkeypatch.setenv("PYTHONMALLOC", "debug")
    script = "import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module('tavix.' + name)\n"
    out = fresh_python(script, *MODULES, check=False)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr[-3000:]
