"""Messages of the report area."""

MESSAGES = {
    # scorecard and scoring
    "Bins": "Bins",
    "Points": "Points",
    "1157": "The base event rate must lie strictly between 0 and 1, not %s",
    "1156": "Scoring %s: the value's bin %s is not in the points table, so it gets the fallback points.\nPoints table:\n%s\nValue: %s",
}
