"""param_plot of tavix.Tree: the grid of score lines and heat maps, drawn on matplotlib's Agg backend,
and Tool.parse_dict_col, which turns the parameter records into the parameter table."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import tavix.Tree as Tree  # noqa: E402
from tavix.Tool import parse_dict_col  # noqa: E402

GAP = "|train-test|"


@pytest.fixture(autouse=True)
def _no_figures_left():
    plt.close("all")
    yield
    plt.close("all")


def results(params, test, train):
    return {"params": params, "mean_test_score": test, "mean_train_score": train, "rank_test_score": [0] * len(test)}


def draw(cv_results, **kw):
    before = plt.get_fignums()
    assert Tree.param_plot(cv_results, **kw) is None
    (num,) = [n for n in plt.get_fignums() if n not in before]
    return plt.figure(num)


def two_parameter_results():
    # every (a, b) pair once; test score grows with a, gap grows with b
    params, test, train = [], [], []
    for a in (1, 2, 3):
        for b in (10, 20):
            params.append({"a": a, "b": b})
            test.append(0.6 + 0.05 * a)
            train.append(0.6 + 0.05 * a + 0.001 * b)
    return results(params, test, train)


def twin_of(fig, ax):
    (twin,) = [o for o in fig.axes if o is not ax and o.get_shared_x_axes().joined(o, ax)]
    return twin


def heat_values(ax):
    (mesh,) = ax.collections
    return np.asarray(mesh.get_array()).reshape(len(ax.get_yticklabels()) or -1, -1)


# ---------------------------------------------------------------- the parameter table


def test_parse_dict_col_keeps_each_value_type():
    records = pd.Series([{"n": 10, "lr": 0.1, "kind": "x"}, {"n": 20, "lr": 0.3, "kind": "y"}], index=[5, 7])
    table = records.apply(parse_dict_col)
    assert list(table.columns) == ["n", "lr", "kind"] and list(table.index) == [5, 7]
    assert table["n"].tolist() == [10, 20] and table["n"].dtype.kind == "i"
    assert table["lr"].tolist() == [0.1, 0.3]


# ---------------------------------------------------------------- no parameters, missing entries


@pytest.mark.parametrize("cv_results", [{"params": [{}, {}]}, {"params": []}, results([{}], [0.5], [0.6])])
def test_no_parameters_draws_nothing(cv_results):
    assert Tree.param_plot(cv_results) is None
    assert plt.get_fignums() == []


@pytest.mark.parametrize("drop", ["params", "mean_test_score", "mean_train_score"])
def test_missing_entry_fails_before_drawing(drop):
    cv_results = two_parameter_results()
    del cv_results[drop]
    with pytest.raises(KeyError, match=drop.replace("|", r"\|")):
        Tree.param_plot(cv_results)
    assert plt.get_fignums() == []


def test_bad_errorbar_fails_in_the_first_line():
    with pytest.raises((ValueError, TypeError)):
        Tree.param_plot(two_parameter_results(), stats="nonsense")


def test_parameter_values_must_be_numbers():
    with pytest.raises(TypeError):
        Tree.param_plot(results([{"kind": "x"}, {"kind": "y"}], [0.6, 0.7], [0.7, 0.8]))


# ---------------------------------------------------------------- one parameter


def test_one_parameter_single_plot():
    # value 3 reaches the best mean test score 0.75; the smallest gap is 0.01 at value 3
    fig = draw(results([{"d": 1}, {"d": 2}, {"d": 3}, {"d": 3}], [0.70, 0.72, 0.74, 0.76], [0.80, 0.80, 0.76, 0.76]),
               figsize=(4, 3))
    assert tuple(fig.get_size_inches()) == (4, 3)
    ax = fig.axes[0]
    right = twin_of(fig, ax)
    assert len(fig.axes) == 2 and not any(a.collections and not a.lines for a in fig.axes)  # no heat map

    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["mean_test_score", "mean_train_score", GAP]
    assert ax.get_xlabel() == "d" and ax.xaxis.get_label_position() == "top"
    assert ax.get_ylabel() == "" and right.get_ylabel() == "" and right.get_xlabel() == ""
    assert {matplotlib.colors.to_hex(t.get_color()) for t in ax.get_yticklabels()} == {"#ff0000"}
    assert {matplotlib.colors.to_hex(t.get_color()) for t in right.get_yticklabels()} == {"#0000ff"}

    colours = [matplotlib.colors.to_hex(line.get_color()) for line in ax.lines if line.get_label() in
               ("mean_test_score", "mean_train_score")]
    assert colours == [matplotlib.colors.to_hex("r"), matplotlib.colors.to_hex("lightcoral")]
    (gap_line,) = [line for line in right.lines if line.get_label() == GAP]
    assert gap_line.get_linestyle() == "--" and gap_line.get_marker() == "o"
    np.testing.assert_allclose(gap_line.get_ydata(), [0.10, 0.08, 0.01])  # mean gap per value

    (best,) = ax.texts
    (least,) = right.texts
    assert best.get_text() == "* Max=0.75 on 3"
    assert least.get_text() == "* Min=0.01 on 3"


def _tick_step(ticks):
    return ticks[1] - ticks[0]


def test_marks_sit_beside_their_points():
    fig = draw(results([{"d": v} for v in (1, 2, 3, 4)], [0.70, 0.78, 0.74, 0.71], [0.80, 0.79, 0.82, 0.90]))
    ax = fig.axes[0]
    right = twin_of(fig, ax)
    (best,) = ax.texts
    (least,) = right.texts
    assert best.xy == (2, 0.78) and least.xy == (2, pytest.approx(0.01))
    dx1, dy1 = _tick_step(ax.get_xticks()), _tick_step(ax.get_yticks())
    dx2, dy2 = _tick_step(right.get_xticks()), _tick_step(right.get_yticks())
    # the maximum's text to the left, the minimum's to the right, both 1.5 y-ticks up
    assert best.xyann == pytest.approx((2 - 0.8 * dx1, 0.78 + 1.5 * dy1))
    assert least.xyann == pytest.approx((2 + 0.8 * dx2, 0.01 + 1.5 * dy2))
    assert matplotlib.colors.to_hex(best.get_color()) == matplotlib.colors.to_hex("r")
    assert matplotlib.colors.to_hex(least.get_color()) == matplotlib.colors.to_hex("b")


def test_ties_after_rounding_go_to_the_smaller_value():
    # 0.75001 and 0.75004 both round to 0.75; gaps 0.05001 and 0.04996 both round to 0.05
    fig = draw(results([{"d": 5}, {"d": 2}], [0.75004, 0.75001], [0.80, 0.80005]))
    ax = fig.axes[0]
    assert ax.texts[0].get_text() == "* Max=0.75 on 2"
    assert twin_of(fig, ax).texts[0].get_text() == "* Min=0.05 on 2"


def test_gap_keeps_its_sign():
    # at d=2 the test score beats the train score: the gap is negative and the smallest
    fig = draw(results([{"d": 1}, {"d": 2}], [0.70, 0.80], [0.75, 0.75]))
    ax = fig.axes[0]
    right = twin_of(fig, ax)
    (gap_line,) = [line for line in right.lines if line.get_label() == GAP]
    np.testing.assert_allclose(gap_line.get_ydata(), [0.05, -0.05])
    assert right.texts[0].get_text() == "* Min=-0.05 on 2"


@pytest.mark.filterwarnings("ignore:Calling float on a single element Series")  # an error bar of one point
@pytest.mark.parametrize("distinct, bins", [(1, 2), (2, 2), (7, 7), (15, 15), (20, 15)])
def test_diagonal_x_bins_follow_the_distinct_values(distinct, bins):
    values = np.arange(distinct)
    fig = draw(results([{"d": int(v)} for v in values], list(0.5 + values / 100), list(0.6 + values / 100)))
    assert fig.axes[0].xaxis.get_major_locator()._nbins == bins
    assert twin_of(fig, fig.axes[0]).yaxis.get_major_locator()._nbins == 15


# ---------------------------------------------------------------- grids


def test_two_parameters_grid():
    fig = draw(two_parameter_results())
    assert tuple(fig.get_size_inches()) == (10, 10)
    axes = np.array(fig.axes[:4]).reshape(2, 2)
    upper, lower, last = axes[0, 1], axes[1, 0], axes[1, 1]

    # above the diagonal: the gap, rows a, columns b; labels on top and on the right
    np.testing.assert_allclose(heat_values(upper), [[0.01, 0.02]] * 3)
    assert (upper.get_xlabel(), upper.xaxis.get_label_position()) == ("b", "top")
    assert (upper.get_ylabel(), upper.yaxis.get_label_position()) == ("a", "right")
    assert upper.yaxis.get_ticks_position() == "right"

    # below the diagonal: the mean test score, rows b, columns a; labels left and bottom
    np.testing.assert_allclose(heat_values(lower), [[0.65, 0.70, 0.75]] * 2)
    assert (lower.get_ylabel(), lower.yaxis.get_label_position()) == ("b", "left")
    assert (lower.get_xlabel(), lower.xaxis.get_label_position()) == ("a", "bottom")

    # the last diagonal cell: x label at the bottom, no legend; the first holds the only legend
    assert (last.get_xlabel(), last.xaxis.get_label_position()) == ("b", "bottom")
    assert last.get_legend() is None and axes[0, 0].get_legend() is not None
    assert sum(a.get_legend() is not None for a in fig.axes) == 1
    # cell text in the fixed font
    text = upper.texts[0]
    assert (text.get_fontsize(), text.get_fontstyle(), text.get_fontvariant()) == (7, "oblique", "small-caps")


def test_three_parameters_frame():
    params, test, train = [], [], []
    for a in (1, 2):
        for b in (3, 4):
            for c in (5, 6, 7):
                params.append({"a": a, "b": b, "c": c})
                test.append(0.5 + 0.01 * (a + b + c))
                train.append(0.6 + 0.01 * (a + b))
    fig = draw(results(params, test, train))
    axes = np.array(fig.axes[:9]).reshape(3, 3)
    names = ["a", "b", "c"]
    for i in range(3):
        for j in range(3):
            ax = axes[i, j]
            if i == j:
                expect = names[i] if i in (0, 2) else ""
                assert ax.get_xlabel() == expect
                continue
            # inner heat maps keep their x tick labels but have no y ticks
            has_y = (i < j and j == 2) or (i > j and j == 0)
            assert (len(ax.get_yticks()) > 0) == has_y, (i, j)
            assert ax.get_ylabel() == (names[i] if has_y else "")
            has_x = (i < j and i == 0) or (i > j and i == 2)
            assert ax.get_xlabel() == (names[j] if has_x else ""), (i, j)
            assert len(ax.get_xticklabels()) > 0


def test_results_of_a_grid_search():
    from sklearn.model_selection import GridSearchCV
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(150, 3))
    y = (X[:, 0] + rng.normal(size=150) > 0).astype(int)
    grid = {"max_depth": [1, 2, 3], "min_samples_leaf": [1, 10]}
    search = GridSearchCV(DecisionTreeClassifier(random_state=0), grid, cv=3, return_train_score=True).fit(X, y)
    fig = draw(search.cv_results_)
    assert len(fig.axes) == 4 + 2  # the grid and the two diagonal twins
    means = pd.Series(search.cv_results_["mean_test_score"]).groupby(
        [p["max_depth"] for p in search.cv_results_["params"]]).mean().round(4)
    assert fig.axes[0].texts[0].get_text() == "* Max=%s on %s" % (means.max(), means.idxmax())


# ---------------------------------------------------------------- reading the grid


def test_heat_map_cells_show_three_significant_digits():
    # test scores 0.700 to 0.723: two digits would read 0.7 or 0.72 for all of them
    params, test, train = [], [], []
    for a, b, score in [(1, 1, 0.7001), (1, 2, 0.7234), (2, 1, 0.7156), (2, 2, 0.7102)]:
        params.append({"a": a, "b": b})
        test.append(score)
        train.append(score + 0.0123 * a)
    fig = draw(results(params, test, train))
    axes = np.array(fig.axes[:4]).reshape(2, 2)
    lower, upper = axes[1, 0], axes[0, 1]
    # rows b, columns a below the diagonal; rows a, columns b above it (gaps 0.0123 and 0.0246)
    assert [t.get_text() for t in lower.texts] == ["0.700", "0.716", "0.723", "0.710"]
    assert [t.get_text() for t in upper.texts] == ["0.0123", "0.0123", "0.0246", "0.0246"]


def test_drawing_the_grid_prints_no_font_complaint(caplog):
    fig = draw(two_parameter_results())
    with caplog.at_level("DEBUG", logger="matplotlib.font_manager"):
        fig.canvas.draw()
    assert not [r for r in caplog.records if r.levelno >= 30], [r.getMessage() for r in caplog.records]
    assert np.array(fig.axes[:4]).reshape(2, 2)[0, 1].texts[0].get_fontweight() == "bold"


@pytest.mark.parametrize("least_at, aligned", [(3, "right"), (1, "left")])
def test_minimum_mark_of_the_last_cell_stays_on_the_figure(least_at, aligned):
    # the smallest gap of parameter b at its largest (3) or smallest (1) value
    params, test, train = [], [], []
    for a in (1, 2):
        for b in (1, 2, 3):
            params.append({"a": a, "b": b})
            test.append(0.70 + 0.01 * a + 0.002 * b)
            train.append(test[-1] + (0.05 if b != least_at else 0.01))
    fig = draw(results(params, test, train), figsize=(6, 6))
    last = np.array(fig.axes[:4]).reshape(2, 2)[1, 1]
    (least,) = twin_of(fig, last).texts
    assert least.get_text() == "* Min=0.01 on %d" % least_at
    fig.canvas.draw()
    box = matplotlib.text.Text.get_window_extent(least)
    assert fig.bbox.x0 <= box.x0 and box.x1 <= fig.bbox.x1
    assert least.get_horizontalalignment() == aligned
