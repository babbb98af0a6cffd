"""The parts behind tavix.Report, one concern per module.

cells        cells, sheet titles, plain tables and saving a workbook
blocks       formatted table blocks (bold headers, percentages, colour scales)
performance  the figures a report shows: target counts, KS, AUC, lift and score segments
sheets       the sheets that the report steps add to an open writer
workbooks    whole workbooks written to a path: pool regression records, re-binning compare
finish       the last pass over a report workbook: frozen headers, number formats, widths

tavix.Report re-exports every name; the native modules and users look them up there.
"""


def front():
    """Module tavix.Report, looked up at each call. The writers call each other's public functions through
    it, so a replacement set on tavix.Report is the one that they call too."""
    from .. import Report

    return Report


def _label(key):
    from .. import wording

    return wording[key]
