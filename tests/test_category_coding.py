"""cate_to_num: integer codes for categorical variables, with the wildcard for unseen categories."""

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Category


def note_of(excinfo):
    notes = getattr(excinfo.value, "__notes__", [])
    assert len(notes) == 1, notes
    return notes[0]


# ---------------------------------------------------------------- ordered, sorted values


@pytest.mark.parametrize(
    "letter_asc, codes",
    [(True, {"A": 1, "B": 2, "C": 3, "**": 2}), (False, {"C": 1, "B": 2, "A": 3, "**": 2})],
)
def test_sorted_values_give_codes_in_sort_order(letter_asc, codes):
    col = pd.Series(["B", "A", "C", "A"], name="grade")
    coded, enc = Category.cate_to_num(col, True, letter_asc=letter_asc)
    assert enc.to_dict() == codes
    assert list(enc.index)[-1] == "**"  # a wildcard chosen by letter comes last
    assert coded.tolist() == [codes[v] for v in col]
    assert coded.name == "grade" and coded.index.equals(col.index)


@pytest.mark.parametrize(
    "n, letter, code",
    [
        (4, "L", 1), (4, "H", 4), (4, "M", 3), (4, "m", 2),
        (3, "L", 1), (3, "H", 3), (3, "M", 2), (3, "m", 2),
        (1, "M", 1), (1, "m", 1),
    ],
)
def test_wildcard_letter_chooses_a_shared_code(n, letter, code):
    col = pd.Series(list("ABCD")[:n])
    _, enc = Category.cate_to_num(col, True, no_wild_treat=letter)
    assert enc["**"] == code
    assert len(enc) == n + 1


@pytest.mark.parametrize("letter", ["X", None, "l", "MM"])
def test_other_letters_add_no_wildcard(letter):
    _, enc = Category.cate_to_num(pd.Series(["A", "B"]), True, no_wild_treat=letter)
    assert "**" not in enc.index


def test_numbers_sort_by_value_and_specials_and_missing_pass_through():
    col = pd.Series([10.0, 2.0, np.nan, -999.0, 2.0, 33.0], index=[5, 6, 7, 8, 9, 10])
    coded, enc = Category.cate_to_num(col, True, spec_value=["{-999}"])
    assert enc.to_dict() == {2.0: 1, 10.0: 2, 33.0: 3, "**": 2}
    assert coded.index.equals(col.index)
    assert coded[5] == 2 and coded[6] == 1 and coded[10] == 3
    assert np.isnan(coded[7]) and coded[8] == -999.0
    assert -999.0 not in enc.index and not enc.index.isna().any()


def test_a_custom_wildcard_text():
    coded, enc = Category.cate_to_num(pd.Series(["A", "D"]), True, wild="?", order_list=["A", "?"])
    assert enc.to_dict() == {"A": 1, "?": 2}
    assert coded.tolist() == [1, 2]


# ---------------------------------------------------------------- ordered, order list


@pytest.fixture
def abdd():
    return pd.Series(["A", "B", "D", "D", "A"], name="level")


def test_order_list_with_wildcard_codes_unlisted_categories_as_wildcard(abdd):
    coded, enc = Category.cate_to_num(abdd, True, order_list=["A", "**", "B"])
    assert list(enc.index) == ["A", "**", "B"] and enc.tolist() == [1, 2, 3]
    assert coded.tolist() == [1, 3, 2, 2, 1]


@pytest.mark.parametrize("letter, wild_code", [("H", 2), ("L", 1), ("M", 2), ("m", 1)])
def test_order_list_without_wildcard_takes_letter(abdd, letter, wild_code):
    coded, enc = Category.cate_to_num(abdd, True, order_list=["A", "B"], no_wild_treat=letter)
    assert enc["**"] == wild_code
    assert coded.tolist() == [1, 2, wild_code, wild_code, 1]


def test_order_list_without_wildcard_and_no_letter_keeps_wildcard_text(abdd):
    coded, enc = Category.cate_to_num(abdd, True, order_list=("A", "B"), no_wild_treat="none")
    assert "**" not in enc.index
    assert coded.tolist() == [1, 2, "**", "**", 1]


def test_order_list_repeats_and_absent_categories():
    col = pd.Series(["A", "B", "A"])
    coded, enc = Category.cate_to_num(col, True, order_list=["A", "B", "Z", "A"], no_wild_treat="H")
    # A keeps its first place but the code of its last listing; code 1 belongs to no key
    assert list(enc.index) == ["A", "B", "Z", "**"]
    assert enc.tolist() == [4, 2, 3, 4]
    assert coded.tolist() == [4, 2, 4]


# Codes read from a data file as text: an order list of numbers, or none, orders them as the numbers
# they spell, so the codes, and the bin labels made of the encoder's keys, are those of the numbers.
@pytest.mark.parametrize("order_list", [[1, 2, 10], [1, "2", 10], list(np.array([1, 2, 10])), None])
def test_codes_read_as_text_are_ordered_like_the_numbers_they_spell(order_list):
    numbers = pd.Series([10, 2, 1, 2, -999, 1], name="grade")
    texts = numbers.map(str)
    coded_numbers, enc_numbers = Category.cate_to_num(numbers, True, spec_value=["{-999}"], order_list=order_list)
    coded_texts, enc_texts = Category.cate_to_num(texts, True, spec_value=["{-999}"], order_list=order_list)
    assert coded_texts.tolist()[:4] == coded_numbers.tolist()[:4] == [3, 2, 1, 2]
    assert coded_texts[4] == "-999" and coded_numbers[4] == -999  # special: passed through as read
    assert [str(k) for k in enc_texts.index] == [str(k) for k in enc_numbers.index] == ["1", "2", "10", "**"]
    assert enc_texts.tolist() == enc_numbers.tolist()


@pytest.mark.parametrize("letter_asc, order", [(True, ["01", "1", "2", "10"]), (False, ["10", "2", "1", "01"])])
def test_texts_that_spell_numbers_sort_by_number_then_text(letter_asc, order):
    coded, enc = Category.cate_to_num(pd.Series(["1", "10", "01", "2"]), True, letter_asc=letter_asc)
    assert list(enc.index)[:4] == order
    assert len(set(coded)) == 4  # "01" and "1" stay two categories


@pytest.mark.parametrize("texts, order_list, coded", [
    (["1", "2"], [1.0, 2], [1, 2]),  # the one text spelling 1.0 stands for it
    (["1.0", "2.0", None, "2.0"], [1, 2, 3], [1, 2, None, 2]),  # a float column written by pandas
    (["01", "1", "2"], [1, 2], ["**", 1, 2]),  # two texts of 1: "1" is listed as written, "01" is not
    (["01", "1.0", "2"], [1, 2], ["**", "**", 2]),  # two texts of 1, neither written as listed
    (["1e0", "02"], [1, 2], [1, 2]),
])
def test_a_listed_number_names_the_one_text_that_spells_it(texts, order_list, coded):
    got, enc = Category.cate_to_num(pd.Series(texts, dtype=object), True, order_list=order_list,
                                    no_wild_treat="none")
    assert [str(k) for k in enc.index] == [str(v) for v in order_list]  # bin labels spell the list
    assert [None if v is None or v != v else v for v in got.tolist()] == coded


def test_a_listed_number_matches_a_number_as_a_number():
    coded, enc = Category.cate_to_num(pd.Series([1, "2"], dtype=object), True, order_list=[1, 2])
    assert list(enc.index)[:2] == [1, "2"] and coded.tolist() == [1, 2]


def test_ordered_ignores_target_and_unordered_settings():
    col = pd.Series(["B", "A", "C"])
    plain = Category.cate_to_num(col, True)
    other = Category.cate_to_num(col, True, y=[1, 0, 1], y_label={"unevent": 0, "event": 1},
                                 weight=[1, 2, 3], unorder_combine_thv=0.9, prob_asc=False)
    pd.testing.assert_series_equal(plain[0], other[0])
    pd.testing.assert_series_equal(plain[1], other[1])


# ---------------------------------------------------------------- unordered


@pytest.fixture
def twenty():
    """20 rows: a (10, rate 0.2), b (6, rate 5/6), c (3, rate 1/3), d (1, rate 1)."""
    x = pd.Series(["a"] * 10 + ["b"] * 6 + ["c"] * 3 + ["d"], name="city")
    y = pd.Series([1] * 2 + [0] * 8 + [1] * 5 + [0] + [1, 0, 0] + [1])
    return x, y


@pytest.mark.parametrize(
    "prob_asc, order", [(True, ["a", "c", "b", "d"]), (False, ["d", "b", "c", "a"])]
)
def test_unordered_codes_follow_event_rate(twenty, prob_asc, order):
    x, y = twenty
    coded, enc = Category.cate_to_num(x, y=y, prob_asc=prob_asc, order_list=["d"], letter_asc=False)
    assert list(enc.index) == order + ["**"]
    assert enc[order].tolist() == [1, 2, 3, 4]
    assert enc["**"] == 3  # "M" with 4 entries
    assert coded.tolist() == [enc[v] for v in x]


@pytest.mark.parametrize(
    "thv, merged",
    [(0.05, []), (0.0500001, ["d"]), (0.16, ["c", "d"]), (None, [])],
)
def test_unordered_merge_below_share_threshold(twenty, thv, merged):
    x, y = twenty
    coded, enc = Category.cate_to_num(x, y=y, unorder_combine_thv=thv)
    kept = [c for c in "abcd" if c not in merged]
    assert set(enc.index) == set(kept) | {"**"}
    if merged:
        # the merged categories share one code, placed by their joint event rate
        rows = x.isin(merged)
        joint = y[rows].mean()
        rates = {c: y[x == c].mean() for c in kept}
        assert enc["**"] == 1 + sum(r < joint for r in rates.values())
        assert enc.tolist() == list(range(1, len(enc) + 1))  # the wildcard has a code of its own
        assert (coded[rows] == enc["**"]).all()


def test_unordered_share_equal_to_threshold_is_kept():
    x = pd.Series(["a"] * 19 + ["b"])
    y = pd.Series([0, 1] * 10)
    _, enc = Category.cate_to_num(x, y=y, unorder_combine_thv=0.05, no_wild_treat="x")
    assert sorted(enc.index) == ["a", "b"]


def test_unordered_weights_follow_the_non_special_rows():
    # the special row carries most of the weight; shares must come from the other rows only
    x = pd.Series([-999, "A", "B", "B"], index=[10, 11, 12, 13])
    w = pd.Series([100.0, 1.0, 4.5, 4.5], index=[10, 11, 12, 13])
    y = pd.Series([1, 1, 0, 1], index=[10, 11, 12, 13])
    coded, enc = Category.cate_to_num(x, spec_value=["{-999}"], y=y, weight=w, unorder_combine_thv=0.2)
    assert set(enc.index) == {"B", "**"}  # A: 1/10 of the weight, merged; B: 9/10
    assert coded[10] == -999 and coded[11] == enc["**"]


def test_unordered_weights_weigh_the_event_rates():
    x = pd.Series(["a", "a", "b", "b"])
    y = pd.Series([1, 0, 1, 0])
    _, light = Category.cate_to_num(x, y=y, weight=pd.Series([1.0, 9.0, 9.0, 1.0]))
    assert light["a"] == 1 and light["b"] == 2


def test_unordered_with_target_labels():
    x = pd.Series(["a", "a", "b", "b", "b"])
    y = pd.Series(["bad", "good", "good", "good", "bad"])
    _, enc = Category.cate_to_num(x, y=y, y_label={"unevent": "good", "event": "bad"}, prob_asc=False)
    assert enc["a"] == 1 and enc["b"] == 2


def test_unordered_with_repeated_row_labels():
    x = pd.Series(["a", "b", "a", "b", -1], index=[0, 0, 1, 1, 1])
    y = pd.Series([1, 0, 1, 0, 1], index=x.index)
    coded, enc = Category.cate_to_num(x, spec_value=["{-1}"], y=y)
    assert enc["b"] == 1 and enc["a"] == 2
    assert coded.tolist() == [2, 1, 2, 1, -1]


# ---------------------------------------------------------------- caller's data and shared defaults


@pytest.mark.parametrize(
    "make",
    [
        lambda: pd.Series(["A", "B", "D", "D"], name="v"),
        lambda: pd.Series([1, 2, 4, 4]),
        lambda: pd.Series([1.0, 2.0, 4.0, 4.0]),
        lambda: np.array(["A", "B", "D", "D"], dtype=object),
        lambda: ["A", "B", "D", "D"],
    ],
)
@pytest.mark.parametrize("is_order", [True, False])
def test_callers_data_is_unchanged(make, is_order):
    """Both paths write the wildcard into their column: the two D rows that the order list leaves
    out, or the A and B rows whose shares of 0.25 lie below the merge threshold."""
    dat, before = make(), make()
    if is_order:
        coded, enc = Category.cate_to_num(dat, True, order_list=list(before)[:2], no_wild_treat="H")
        assert coded.iloc[2] == coded.iloc[3] == enc["**"]
    else:
        coded, enc = Category.cate_to_num(dat, y=[1, 0, 1, 0], unorder_combine_thv=0.3)
        assert coded.iloc[0] == coded.iloc[1] == enc["**"]
    if isinstance(dat, pd.Series):
        pd.testing.assert_series_equal(dat, before)
    else:
        assert list(dat) == list(before)


def _read_only(values):
    arr = np.array(values, dtype=object)
    arr.setflags(write=False)
    return pd.Series(arr, copy=False)


@pytest.mark.parametrize(
    "make",
    [
        # copy-on-write pandas hands out read-only views
        lambda vals: _read_only(vals),
        # every second row of a frame: a strided view
        lambda vals: pd.DataFrame({"v": [x for v in vals for x in (v, "Z")]}, dtype=object).iloc[::2]["v"],
    ],
    ids=["read-only", "strided"],
)
def test_views_code_and_label_like_a_fresh_copy(make):
    vals = ["B", "A", np.nan, "C", "A", "B"]
    view = make(vals)
    plain = pd.Series(vals, dtype=object, index=view.index, name=view.name)
    for got, want in [
        (Category.cate_to_num(view, True), Category.cate_to_num(plain, True)),
        (Category.cate_to_num(view, y=[1, 0, 1, 0, 0, 1]), Category.cate_to_num(plain, y=[1, 0, 1, 0, 0, 1])),
    ]:
        pd.testing.assert_series_equal(got[0], want[0])
        pd.testing.assert_series_equal(got[1], want[1])
    bins = ["<A,B>", "<C>"]
    labelled = Category._cate_to_cateBin_array(view, bins)
    assert labelled.tolist() == ["<A,B>", "<A,B>", None, "<C>", "<A,B>", "<A,B>"]
    assert labelled.index.equals(view.index)


def test_shared_default_special_list_is_never_changed(monkeypatch):
    seen = []
    real = Category._spec_None

    def spy(values, spec_value):
        seen.append(spec_value)
        return real(values, spec_value)

    monkeypatch.setattr(Category, "_spec_None", spy)
    Category.cate_to_num(pd.Series(["A", None]), True)
    Category.cate_to_num(pd.Series(["B", None]), True)
    assert seen[0] is seen[1] and seen[0] == []


# ---------------------------------------------------------------- failures


def test_empty_encoder_middle_letters_fail_with_note():
    col = pd.Series([1, 2, None], name="v")
    for letter in ("M", "m"):
        with pytest.raises(IndexError) as excinfo:
            Category.cate_to_num(col, True, spec_value=["{1,2}"], no_wild_treat=letter)
        distr = tavix.Tool.value_counts_weight(Category.to_series(col, "__dat"))[1]
        expected = tavix.wording["1179"] % ("v", str(distr), True, str(["{1,2}", "{None}"]), "**")
        assert note_of(excinfo) == expected


@pytest.mark.parametrize("letter", ["L", "H"])
def test_empty_encoder_low_and_high_letters_add_a_missing_code(letter):
    coded, enc = Category.cate_to_num(pd.Series([1, 2]), True, spec_value=["{1,2}"], no_wild_treat=letter)
    assert list(enc.index) == ["**"] and np.isnan(enc["**"])
    assert coded.tolist() == [1, 2]


def test_incomparable_ordered_values_fail_with_note():
    with pytest.raises(TypeError) as excinfo:
        Category.cate_to_num(pd.Series(["A", 1, "B"], name="mixed"), True)
    assert "mixed" in note_of(excinfo)


def test_failure_before_the_column_exists_names_the_given_data(monkeypatch):
    def broken(*args):
        raise RuntimeError("no series")

    monkeypatch.setattr(Category, "to_series", broken)
    with pytest.raises(RuntimeError) as excinfo:
        Category.cate_to_num(["A", "B"], True, spec_value=["{-1}"])
    assert "{-1}" in note_of(excinfo)


def test_interrupts_get_no_note(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(Category, "_spec_del", interrupted)
    with pytest.raises(KeyboardInterrupt) as excinfo:
        Category.cate_to_num(pd.Series(["A"]), True)
    assert not getattr(excinfo.value, "__notes__", [])


# ---------------------------------------------------------------- values a category bin cannot name


@pytest.mark.parametrize("value, problem", [("yes, registered", 'the character ","'), ("**", "the wildcard **"),
                                            (" ** ", "the wildcard **"), (" A", "blanks"), ("A\t", "blanks")])
@pytest.mark.parametrize("is_order", [True, False])
def test_values_a_bin_label_cannot_hold_are_refused(value, problem, is_order):
    col = pd.Series(["no", value, None, "no"], name="housing")
    with pytest.raises(ValueError) as excinfo:
        Category.cate_to_num(col, is_order, y=[0, 1, 0, 1])
    message = str(excinfo.value)
    assert message.startswith("Categorical variable housing holds the value %r" % value) and problem in message


def test_binning_a_categorical_variable_on_its_own_refuses_them_too():
    from tavix import Bins

    X = pd.DataFrame({"owner": ["A", "B,C", "A", "B"] * 5})
    with pytest.raises(ValueError, match="owner holds the value 'B,C'"):
        Bins.FreqBin(X, pd.Series([0, 1] * 10), freqBin_cnt=2, unorder_cate_vars={"owner": None})


# ---------------------------------------------------------------- missing values and pools


@pytest.mark.parametrize(
    "col",
    [
        pd.Series(["b", pd.NA, "a", pd.NaT, None, np.nan], dtype=object),
        pd.Series(["b", None, "a"], dtype="string"),
        pd.Series([2, None, 1], dtype="Int64"),
        pd.Series(["b", None, "a"], dtype="category"),
    ],
)
@pytest.mark.parametrize("is_order", [True, False])
def test_missing_values_of_every_kind_pass_through(col, is_order):
    y = [1, 0, 0, 1, 1, 0][: len(col)]
    coded, enc = Category.cate_to_num(col, is_order, y=y)
    assert len(enc) == 3 and not enc.index.isna().any()
    assert coded[col.isna()].isna().all()
    assert coded[col.notna()].isin(enc.values).all()


def test_functions_pickle_by_name():
    import pickle

    for f in (Category.cate_to_num, Category.numInterval_to_cateBin, Category.cate_to_cateBin):
        assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.parametrize(
    "col, spec",
    [
        (pd.Series(["b", "a", None, "b"]), []),
        (pd.Series([3.0, 1.0, np.nan, -999.0]), ["{-999}"]),
        (pd.Series([3, 1, 2, -1]), ["{-1}"]),
        (pd.Series([3, "x", None], dtype=object), ["{3}"]),
        (pd.Series([True, False, True]), []),
        (pd.Series(pd.to_datetime(["2020-01-02", "2020-01-01", None])), []),
        (pd.Series([], dtype=float), []),
        (pd.Series([], dtype=object), []),
    ],
)
def test_coded_series_matches_element_wise_lookup(col, spec):
    coded, enc = Category.cate_to_num(col, True, spec_value=spec, no_wild_treat="H")
    expected = col.apply(lambda v: enc[v] if v in enc.index else v)
    pd.testing.assert_series_equal(coded, expected, check_names=False)
