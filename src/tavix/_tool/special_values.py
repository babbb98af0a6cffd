"""Special values: one literal-only group parser and one matcher, shared with the Cutter module
(native kernels)."""

from .. import _kernels
from . import tool


def parse_spec_group(label):
    """The value set of a special-value group label such as "{-999,None}" or "{'A','B'}", as a list.

    Members are literals only: signed numbers, None, True/False and quoted texts; anything else
    raises ValueError. None stands for missing values.
    """
    return _kernels.parse_spec_group(label)


def is_spec_value(value, spec_value):
    """True when `value` lies in a group of the special-value list `spec_value` (group labels such
    as "{-999}", "{-997,-998}"); a missing value lies in a group whose label names None ("{None}",
    "{-1000,None}"). False otherwise."""
    return _kernels.is_spec_value(value, spec_value)


def _spec_mask(values, spec_value):
    """Boolean mask (numpy) of the values (a series, an index or a list) that a group claims."""
    return _kernels.spec_mask(values, spec_value)


# The group a list gains for missing values that none of its groups claims: one text object, the
# same in every list that gains it, whichever code adds it.
MISSING_GROUP = "{None}"


def _spec_None(values, spec_value):
    """A new list: the groups of `spec_value`, plus "{None}" when the values (a series or an index)
    hold a missing value that no group claims. The given list is never changed."""
    spec = list(spec_value)
    if not _kernels.spec_claims_missing(spec) and _kernels.has_missing(values):
        spec.append(MISSING_GROUP)
    return spec


def _spec_del(ser, spec_value):
    """The series restricted to the values that lie in no group of the list, labels kept."""
    return ser[~tool()._spec_mask(ser, spec_value)]
