"""Messages of the tree area: the boosting search's failures and the labels of its candidate
performance mappings."""

MESSAGES = {
    # labels: keys of the candidate performance mapping
    "Suggesting priority": "Suggesting priority",
    "Count of variables": "Count of variables",
    # failures of the boosting search
    "1166": "Unsupported metric %s: use 'auc' or 'ks'.",
    "1168": "Validation data are missing: both val_X and val_y must be given.",
    # settings of the boosting search refused before it starts: the setting's value
    "3200": "cost_time must be a finite number of seconds above 0 (the time budget of the search), not %s.",
    "3201": "cands_num must be a whole number of at least 1 (the most candidates returned), not %s.",
    "3202": "variance_level must be a finite number above 0 (the weight of the validation measure in the "
    "score), not %s.",
    # data of the boosting search refused before it starts
    "3203": "%s must be a pandas DataFrame of the variables, with titled columns, not %s.",
    "3204": "The columns of %s hold repeated titles: %s. Each variable needs a title of its own.",
    "3205": "The column titles %s of %s hold '[', ']' or '<', which xgboost does not take in a variable name: "
    "rename those columns first.",
    "3206": "val_X lacks the columns %s of train_X: the validation table needs every variable of the training "
    "table (its columns are taken by title).",
    "3207": "The columns %s of %s are not numbers or booleans (%s): encode them first, e.g. as WOE.",
    "3208": "The columns %s of %s hold infinite values: replace them first (e.g. by a missing value or a large "
    "finite number).",
    "3209": "The weights %s weigh every row 0: the search has no row to learn from or to measure.",
    "3210": "The weights %s hold repeated row labels, so a row's weight cannot be found by its label: %s weights "
    "for %s target rows.",
    "3211": "The target %s is missing in %s rows: the search needs a class on every row. Leave those rows out "
    "first (keep = y.notna()) or give them a class.",
    "3211_one": "The target %s is missing in %s row: the search needs a class on every row. Leave that row out "
    "first (keep = y.notna()) or give it a class.",
    "3212": "The target %s holds %s rows whose value is neither of the two classes %s (non-event) and %s (event), "
    "such as %s: the search fits a model of two classes. Name the two target values in y_label "
    "({\"unevent\": ..., \"event\": ...}), or leave those rows out first.",
    "3212_one": "The target %s holds %s row whose value is neither of the two classes %s (non-event) and %s "
    "(event), such as %s: the search fits a model of two classes. Name the two target values in y_label "
    "({\"unevent\": ..., \"event\": ...}), or leave that row out first.",
    "3213": "The target %s holds only the class %s: the search needs both classes, %s (non-event) and %s (event), "
    "in the training and in the validation target.",
    "3214": "The target %s holds no row: the search needs both classes, %s (non-event) and %s (event), in the "
    "training and in the validation target.",
    # a package of the `tree` extra that is not installed: the function, the missing module. The
    # distribution is not on the package index: it installs from a clone, or its packages by name.
    "1169": "tavix.Tree.%s needs the `tree` extra, which is not installed (%s is missing): "
    'pip install ".[tree]" in a clone of the repository, or the packages by name: '
    "pip install xgboost-cpu flaml matplotlib seaborn.",
}
