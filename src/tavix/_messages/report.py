"""Messages of the report area."""

MESSAGES = {
    # ---- model step (step 8)
    "1025": "The fit weight of data use %s could not be read from column %s.",
    "1026": "The measure weight of the training data set %s could not be read from column %s.",
    "1027": "The target of the validation data set (%s, %s) could not be read from column %s.",
    "1028": "The WOE table of the validation data set (%s, %s) is missing.",
    "1029": "The measure weight of the validation data set (%s, %s) could not be read from column %s.",
    "1030": "No data set is named %s: measure_data_name must name a loaded data set.",
    "2022": "Left out by the stepwise regression",
    "2023": "Kept by the stepwise regression",
    # ---- report step (step 10)
    "0138": "The report is written to %s.",
    "In model or not": "In model or not",
    "Freq bins": "Freq bins",
    "Optimal bins": "Optimal bins",
    "Correlation coefficient": "Correlation coefficient",
    "Monotonicity of user Settings (actual use)": "Monotonicity of user Settings (actual use)",
    # ---- report workbook writers
    "Description": "Description",
    "Data set": "Data set",
    "Target statistics": "Target statistics",
    "Weighted event": "Weighted event",
    "Weighted unevent": "Weighted unevent",
    "Weighted event rate": "Weighted event rate",
    "New statistics": "New statistics",
    "Previous statistics": "Previous statistics",
    "Variable selection": "Variable selection",
    "Used reason": "Used reason",
    "Deletion reason": "Deletion reason",
    "Scorecard": "Scorecard",
    "Scorecard settings": "Scorecard settings",
    "Variable weights": "Variable weights",
    "Weight by coefficient": "Weight by coefficient",
    "Points range": "Points range",
    "Weight by points range": "Weight by points range",
    "Performance": "Performance",
    "Score interval": "Score interval",
    "Fine score intervals": "Fine score intervals",
    "Odds": "Odds",
    "Cumulative": "Cumulative",
    # a text longer than a workbook cell holds: the end of the cut text, then the printed line
    "Cell text cut": "… [%s more characters]",
    "1491": "Variable %s: a label longer than a workbook cell holds (%s characters) is shown cut in the workbook, "
            "ending with the number of characters left out; the results keep it whole.",
    # scorecard and scoring
    "Bins": "Bins",
    "Points": "Points",
    "1157": "The base event rate must lie strictly between 0 and 1, not %s",
    "1156": "Scoring %s: the value's bin %s is not in the points table, so it gets the fallback points.\nPoints table:\n%s\nValue: %s",
    "1711": "Scoring %s: the column holds text (such as %s), not numbers, and the variable's bins are intervals: "
            "convert the column to numbers first, e.g. X[%s] = pandas.to_numeric(X[%s]).",
    "1712": "Scoring: X lacks the model variables %s, so every total leaves out their points.",
    "1712_one": "Scoring: X lacks the model variable %s, so every total leaves out its points.",
    "1713": "Scoring %s: the column cannot be put into the bins of its points table (%s), so every row gets "
            "the fallback points %s.",
    "1721": "Scoring %s: %s values lie in no bin of the points table (such as %s): the bins leave a gap there or "
            "end in an open bound before them, so those rows get the fallback points %s.",
    "1721_one": "Scoring %s: %s value lies in no bin of the points table (%s): the bins leave a gap there or end "
                "in an open bound before it, so its row gets the fallback points %s.",
    "1727": "Scoring %s: %s missing values have no bin in the points table (the training data set held none), so "
            "those rows get the fallback points %s; the flow's scores give them the points of the bin they join, the "
            "first of the largest event rate in training.",
    "1727_one": "Scoring %s: %s missing value has no bin in the points table (the training data set held none), so "
                "its row gets the fallback points %s; the flow's scores give it the points of the bin it joins, the "
                "first of the largest event rate in training.",
    "1722": "Scoring %s: the value %s is text, not a number, and the variable's bins are intervals: pass it as a "
            "number, e.g. row[%s] = float(row[%s]).",
    "1723": "get_row_score scores one record: row must be a mapping or a series holding one value per variable "
            "(a dict, or X.loc[i] of a table X), not %s; get_X_score scores a whole table.",
    "1724": "get_X_score scores a table: X must be a pandas DataFrame with one column per variable, not %s; "
            "get_row_score scores one record.",
    "1725": "Scoring: X holds each of the columns %s more than once, so their points would be ambiguous; keep one "
            "column per variable, e.g. X.loc[:, ~X.columns.duplicated()].",
    "1725_one": "Scoring: X holds the column %s more than once, so its points would be ambiguous; keep one column "
                "per variable, e.g. X.loc[:, ~X.columns.duplicated()].",
    "1726": "While scoring the variable %s of the record.",
    "3306": "Workbook %s: sheet titles that are not their sheets' names (a title holds at most 31 characters, "
            "none of []:*?/\\ and no apostrophe first, and no two titles are alike): %s.",
}
