"""Messages of the bins area."""

MESSAGES = {
    # bin statistics, equal-frequency binning, pools and WOE
    "Bins": "Bins",
    "Quantity": "Quantity",
    "Distribution": "Distribution",
    "Unevent": "Unevent",
    "Event": "Event",
    "Event rate": "Event rate",
    "Completion": "Completion",
    "1044": "Equal-frequency binning of variable %s failed",
    "bins_rounding_merges": "Variable %s: its values differ only beyond 4 decimals, and rounding them to 4 decimals "
                            "(as binning does) makes them all one value, so it gets a single bin. Rescale the "
                            "variable (for instance multiply it by a power of ten) to bin it.",
    "bins_text_not_categorical": "Variable %s holds text values such as %s, but it is not declared "
                                 "categorical, so it is binned as numbers: declare it in order_cate_vars or "
                                 "unorder_cate_vars (is_cate for one variable) to bin its categories, leave it "
                                 "out of the table if it is not a variable, or turn those values into numbers "
                                 "or missing values.",
    "1045": "WOE transformation of variable %s failed",
    # optimal binning and the monotonicity suggestion
    "1039": "The monotonicity setting 'A' needs a monotonicity suggestion, but none was given or found.",
    "1040": "The monotonicity setting 'A' without a suggestion needs the name of the training data set.",
    "1041": "The data sets come as a mapping, so the name of the training data set must be given.",
    "1043": "Optimal binning of variable %s failed",
    "bins_tree_view": "Variable %s: its optimal bins may miss cuts, because the decision tree that narrows their "
                      "candidate cuts reads values as 32-bit floats: %s. Shift or rescale the variable (for "
                      "instance subtract a value near its smallest, or divide it by a power of ten) so that "
                      "32-bit floats hold its values apart, then bin it again.",
    "bins_tree_merges": "of the %s distinct values it holds outside the special values, 32-bit floats tell only "
                        "%s apart",
    "bins_tree_overflows": "%s of its %s distinct values outside the special values lie beyond the range of "
                           "32-bit floats (about 3.4e38 either side of 0), and the tree leaves them out",
    "bins_tree_overflows_one": "%s of its %s distinct values outside the special values lies beyond the range of "
                               "32-bit floats (about 3.4e38 either side of 0), and the tree leaves it out",
    "bins_tree_no_value": "Variable %s cannot be given optimal bins: the decision tree that narrows their "
                          "candidate cuts reads values as 32-bit floats, and all %s distinct values it holds "
                          "outside the special values lie beyond their range (about 3.4e38 either side of 0). "
                          "Rescale the variable (for instance divide it by a power of ten), then bin it again.",
    "bins_mono_unknown": "Unknown monotonicity setting %s: it must be one of %s.",
    "1047": "Monotonicity suggestion of variable %s failed",
    "1118": "Monotonicity suggestion failed while scoring data set %s, variable %s; value counts: %s",
    "2046": "No fit: a shape model could not be fitted",
    "3100": "Variable %s gets no monotonicity suggestion: its training rows outside the special values and the "
            "missing values are all non-events, so no shape can be fitted to them.",
    "3101": "Variable %s gets no monotonicity suggestion: its training rows outside the special values and the "
            "missing values are all events, so no shape can be fitted to them.",
    "3102": "Variable %s: its rows outside the special values and the missing values hold one class only, so the "
            "linear shape has no direction to follow; its bins are searched without one.",
    "3106": "%s takes X_dats as a mapping of data-set name to table, such as {\"train\": X}, not a %s.",
    "3107": "%s variables end in one bin because of the least event-rate step between bins (rate_gain_min %s), "
            "not because of their data: at a training event rate of %s no step between their bins reaches it. "
            "Lower default_rate_gain_min (or rate_gain_min of these variables) well below the event rate: %s.",
    "3107_one": "%s variable ends in one bin because of the least event-rate step between bins (rate_gain_min %s), "
                "not because of its data: at a training event rate of %s no step between its bins reaches it. "
                "Lower default_rate_gain_min (or rate_gain_min of this variable) well below the event rate: %s.",
    "Unorder cate": "Nominal category",
    "Is spec": "Is spec",
    "bins_target_missing": "The target %s of the training data is missing in %s rows: optimal bins and "
                           "monotonicity suggestions count every row as an event or a non-event, which a row "
                           "without a class is not. Leave those rows out first (keep = y.notna(); X[keep], "
                           "y[keep]) or give them a class.",
    "bins_target_missing_one": "The target %s of the training data is missing in %s row: optimal bins and "
                               "monotonicity suggestions count every row as an event or a non-event, which a row "
                               "without a class is not. Leave that row out first (keep = y.notna(); X[keep], "
                               "y[keep]) or give it a class.",
    "bins_target_classes": "The target %s holds %s rows whose value is neither of the two classes %s (non-event) "
                           "and %s (event), such as %s: bins, event rates and WOE count every row as an event or "
                           "a non-event. Name the two target values in y_label ({\"unevent\": ..., \"event\": "
                           "...}), or leave those rows out first.",
    "bins_target_classes_one": "The target %s holds %s row whose value is neither of the two classes %s "
                               "(non-event) and %s (event), such as %s: bins, event rates and WOE count every row "
                               "as an event or a non-event. Name the two target values in y_label "
                               "({\"unevent\": ..., \"event\": ...}), or leave that row out first.",
    "bins_merge_no_target": "No bin can take the special-value group %s under the merge policy %s.",
}
