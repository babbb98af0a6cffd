"""The shape models of a variable's event rate (`_get_gradient`, `_U_style_map`)."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import tavix.Bins as B


@pytest.fixture
def bowl():
    """Event rate lowest near 2 on a scale from -2 to 6; y and w hold extra rows x lacks."""
    rng = np.random.default_rng(3)
    x = pd.Series(rng.uniform(-2, 6, 4000).round(2), name="v")
    p = 1 / (1 + np.exp(-(0.3 * (x - 2) ** 2 - 2)))
    y = pd.Series((rng.random(x.size) < p).astype(int))
    w = pd.Series(rng.choice([1.0, 3.0], x.size))
    extra = pd.Series([1] * 50, index=range(10000, 10050))
    return x, pd.concat([y, extra]), pd.concat([w, extra * 100.0])


@pytest.mark.parametrize("fit, degenerate", [(B._get_gradient, (0, None)), (B._U_style_map, (0, None, None))])
def test_one_distinct_value_fits_nothing(fit, degenerate):
    x = pd.Series([1.5] * 20)
    y = pd.Series([0, 1] * 10)
    assert fit(x, y, pd.Series(1.0, index=y.index)) == degenerate


def test_quadratic_model_curvature_and_vertex(bowl):
    x, y, w = bowl
    a, vertex, model = B._U_style_map(x, y, w)
    assert list(model.params.index) == ["const", "x2", "x"]
    # the same fit made directly, on the rows of x only
    X = sm.add_constant(pd.DataFrame({"x2": x * x, "x": x}))
    direct = sm.GLM(y.loc[x.index], X, family=sm.families.Binomial(), freq_weights=w.loc[x.index]).fit()
    assert a == pytest.approx(direct.params["x2"], rel=1e-6)
    assert vertex == pytest.approx(-direct.params["x"] / (2 * direct.params["x2"]), rel=1e-6)
    assert a > 0 and 1.5 < vertex < 2.5


def test_linear_model_slope_and_event_probability(bowl):
    x, y, w = bowl
    rising = x[x > 2.5]
    slope, model = B._get_gradient(rising, y, w)
    assert slope > 0
    proba = model.predict_proba(rising.to_frame())
    assert proba.shape == (rising.size, 2)
    assert np.all(np.diff(proba[np.argsort(rising.to_numpy()), 1]) >= 0)


def test_extra_target_rows_stay_out_of_the_fits(bowl):
    x, y, w = bowl
    slope_all, _ = B._get_gradient(x, y, w)
    slope_own, _ = B._get_gradient(x, y.loc[x.index], w.loc[x.index])
    assert slope_all == pytest.approx(slope_own, rel=1e-4)


@pytest.mark.parametrize("fit", [B._get_gradient, B._U_style_map])
def test_grouped_fit_equals_the_fit_on_the_rows(bowl, fit):
    x, y, w = bowl
    rows = fit(x, y.loc[x.index], w.loc[x.index])
    # the same rows in another order, with their weights split in two: same likelihood
    twice = pd.concat([x, x]).reset_index(drop=True)
    y2 = pd.concat([y.loc[x.index]] * 2).reset_index(drop=True)
    w2 = pd.concat([w.loc[x.index] / 2] * 2).reset_index(drop=True)
    split = fit(twice, y2, w2)
    assert split[0] == pytest.approx(rows[0], rel=1e-4)


@pytest.mark.parametrize("fit", [B._get_gradient, B._U_style_map])
def test_rows_that_cannot_be_grouped_are_fitted_as_they_are(bowl, fit):
    x, y, w = bowl
    bad = w.copy()
    bad.iloc[0] = np.nan  # the fit refuses a missing weight, grouped or not
    with pytest.raises(Exception):
        fit(x, y, bad)


@pytest.mark.parametrize("fit, text_target", [(B._get_gradient, False), (B._U_style_map, False),
                                              (B._get_gradient, True)])
def test_fits_repeat_and_leave_the_global_random_state_alone(bowl, fit, text_target):
    """Rows fitted as they are (a text target cannot be grouped) enter in an order drawn from a
    fixed seed: the same rows give the same model to the last digit."""
    x, y, w = bowl
    if text_target:
        y = y.map({0: "good", 1: "bad"})
    np.random.seed(1)
    first = fit(x, y, w)
    state = np.random.get_state()[1].copy()
    np.random.seed(2)
    second = fit(x, y, w)
    np.random.seed(1)
    fit(x, y, w)
    assert np.array_equal(np.random.get_state()[1], state)
    assert first[:-1] == second[:-1]


def _grouped_in_row_order(x, y, w):
    """(value, target) groups ascending, each group's weights added one by one in row order."""
    values = np.unique(x)
    code = np.searchsorted(values, x) * 2 + y
    sums = np.zeros(2 * len(values))
    np.add.at(sums, code, w)  # unbuffered: adds in row order
    present = np.zeros(2 * len(values), bool)
    present[code] = True
    keep = np.flatnonzero(present)
    return values[keep // 2], keep % 2, sums[keep]


@pytest.mark.parametrize("unit_weights", [False, True])  # unit weights are counted, not summed
@pytest.mark.parametrize("kind", ["spread", "ties", "signed_zeros"])
def test_grouped_fit_sums_each_group_in_row_order(kind, unit_weights):
    # fractional weights make a sum's last bit depend on the order of its terms, and these fits
    # show it (summed in reverse row order, each slope moves): the grouped fit must see each
    # group's weights added in row order, values of both signs over several magnitudes
    rng = np.random.default_rng(21)
    n = 20_000
    if kind == "spread":
        x = np.round(rng.lognormal(0, 1.5, n), 3) * rng.choice([-1.0, 1.0], n)
    elif kind == "ties":
        x = rng.integers(-40, 40, n) / 8.0
    else:
        x = rng.choice([-0.0, 0.0, -1.5, 0.75, 2.5], n)
    y = (rng.random(n) < 0.3).astype(int)
    w = np.ones(n) if unit_weights else rng.uniform(0.1, 3.0, n)
    slope, model = B._get_gradient(pd.Series(x, name="v"), pd.Series(y), pd.Series(w))
    gx, gy, gw = _grouped_in_row_order(x, y, w)
    from sklearn.linear_model import LogisticRegression

    direct = LogisticRegression().fit(pd.Series(gx, name="v").to_frame(), gy, sample_weight=gw)
    assert slope == direct.coef_[0, 0]
    assert model.intercept_[0] == direct.intercept_[0]


# Values whose squares overflow a double: the models are fitted on the values divided by a power of
# two, and the coefficients and the vertex come back in the values' own units.
HUGE = [2.0 ** 200, 1e300, -3e160]


@pytest.mark.parametrize("scale", HUGE)
def test_huge_values_fit_with_the_vertex_in_their_units(bowl, scale):
    x, y, w = bowl
    X = sm.add_constant(pd.DataFrame({"x2": x * x, "x": x}))
    direct = sm.GLM(y.loc[x.index], X, family=sm.families.Binomial(), freq_weights=w.loc[x.index]).fit()
    a, vertex, model = B._U_style_map(x * scale, y, w)
    assert np.isfinite(vertex) and vertex == pytest.approx(-direct.params["x"] / (2 * direct.params["x2"]) * scale,
                                                            rel=1e-5)
    assert a == pytest.approx(direct.params["x2"] / scale / scale, rel=1e-5, abs=0)


@pytest.fixture
def rising():
    rng = np.random.default_rng(5)
    x = pd.Series(rng.uniform(0, 10, 3000), name="v")
    y = pd.Series((rng.random(x.size) < 1 / (1 + np.exp(-(x - 5) * 0.6))).astype(int))
    return x, y


@pytest.mark.parametrize("scale", HUGE)
def test_huge_values_keep_the_direction_and_the_suggestion(rising, scale):
    x, y = rising
    sign = np.sign(scale)
    slope, _ = B._get_gradient(x * scale, y, pd.Series(1.0, index=x.index))
    assert np.sign(slope) == sign and np.isfinite(slope)
    test = x.sample(frac=0.5, random_state=1)
    expected = ("L+", 1) if sign > 0 else ("L-", -1)
    assert B._x1MonoSuggest({"train": x * scale, "test": test * scale}, {"train": y, "test": y.loc[test.index]}) \
        == expected
    frame = pd.DataFrame({"huge": x * scale, "plain": x})
    got = B.MonoSuggest({"train": frame}, {"train": y}, None, "train")
    assert got == {"huge": expected, "plain": ("L+", 1)}
