"""The search object's attributes are the one record of its data: whatever the construction derived
from them (counts per value, the rows of x_ava, its own tables) serves only until one of them is
assigned, however it is assigned, and a class that assigns its own way still gets its bins."""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B


def _data(n=2000, seed=1):
    rng = np.random.default_rng(seed)
    x = pd.Series(np.round(rng.normal(0, 1, n), 1), name="v")
    y = pd.Series((x + rng.normal(0, 1, n) > 0).astype(int))
    return x, y


def _slope_sign(x, y):
    """The direction of a target's trend along x, from the definition: the sign of their covariance."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    return np.sign(np.mean((x - x.mean()) * (y - y.mean())))


# each a way to give the object a new target after its tables were counted
REPLACE_TARGET = {
    "assignment": lambda obj, value: setattr(obj, "y", value),
    "deleted_then_assigned": lambda obj, value: (delattr(obj, "y"), setattr(obj, "y", value)),
    "whole_dict_assigned": lambda obj, value: setattr(obj, "__dict__", {**obj.__dict__, "y": value}),
}


@pytest.mark.parametrize("weights", [None, "whole"])
@pytest.mark.parametrize("how", sorted(REPLACE_TARGET))
def test_a_target_replaced_after_the_counts_is_the_one_fitted(how, weights):
    x, y = _data()
    w = None if weights is None else pd.Series(np.random.default_rng(2).choice([1.0, 3.0], len(x)))
    flipped = 1 - y

    class Replaced(B._x1Bin):
        def _calc_data_info(self):
            B._x1Bin._calc_data_info(self)
            REPLACE_TARGET[how](self, flipped)

    b = Replaced(x, y, None, w, "L", None, 0.05, None, None)
    assert _slope_sign(x, y) > 0
    assert np.sign(b.gradient) == _slope_sign(x, flipped) < 0


def test_a_column_and_groups_replaced_after_the_counts_make_x_ava():
    # x_ava is made of the object's x and group list as they are when it is made
    x, y = _data(seed=4)
    negated = -x

    class Replaced(B._x1Bin):
        def _calc_data_info(self):
            B._x1Bin._calc_data_info(self)
            self.x = negated
            self.spec_value = ["{0.0}"]
            self.spec_comb_policy = {"{0.0}": "N"}

    b = Replaced(x, y, None, None, "L", None, 0.05, None, None)
    expected = negated[negated != 0.0]
    assert b.x_ava.index.equals(expected.index) and (b.x_ava.to_numpy() == expected.to_numpy()).all()
    assert np.sign(b.gradient) == _slope_sign(negated, y) < 0
    assert b.bins[-1] == "{0.0}"


def test_a_class_assigning_its_own_way_gets_the_same_bins_and_sees_its_assignments():
    x, y = _data(seed=5)
    x = x.where(np.random.default_rng(6).random(len(x)) > 0.05, -999.0)
    assigned = []

    class OwnAssignment(B._x1Bin):
        def __setattr__(self, name, value):
            assigned.append(name)
            object.__setattr__(self, name, value)

    settings = dict(mono="L", distr_min=0.05, spec_value=["{-999}"], spec_comb_policy={"{-999}": "A"},
                    spec_distr_min=0.5)
    own = OwnAssignment(x, y, **settings)
    assert {"x", "y", "weight", "x_ava", "bins"} <= set(assigned)
    assert own.bins == B._x1Bin(x, y, **settings).bins

    class Flipping(OwnAssignment):
        def _calc_data_info(self):
            B._x1Bin._calc_data_info(self)
            self.y = 1 - y

    assert np.sign(Flipping(x, y, mono="L", distr_min=0.05).gradient) < 0


def test_a_finished_search_copies_and_pickles_with_its_attributes():
    x, y = _data(seed=7)
    b = B._x1Bin(x, y, mono="L", distr_min=0.05)
    for twin in (copy.deepcopy(b), pickle.loads(pickle.dumps(b))):
        assert type(twin) is B._x1Bin
        assert sorted(vars(twin)) == sorted(vars(b))
        assert twin.bins == b.bins and twin.gradient == b.gradient
        twin.extra = 1
        del twin.extra
        with pytest.raises(AttributeError):
            del twin.extra
