"""Marks for the warnings that a test provokes on purpose, so that each is expected where it is
provoked and any other warning shows in the summary of the run.

The package itself shows no warnings (loading tavix.Bins ignores them in the whole process), but
pytest puts its own warning filters in place around every test."""

import pytest

# The quadratic shape model fits a constant, x squared and x. On a variable of two distinct values
# x squared is a straight function of x (and the squares of values past a double's precision or a
# float's range meet), so the design has rank 2 and the library fits it by its pseudo-inverse.
rank_deficient_shape_fit = pytest.mark.filterwarnings(
    "ignore:The design matrix is rank-deficient:statsmodels.tools.sm_exceptions.SingularMatrixWarning")
