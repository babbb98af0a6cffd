"""Messages of the tree area: the boosting search's failures and the labels of its candidate
performance mappings."""

MESSAGES = {
    # labels: keys of the candidate performance mapping
    "Suggesting priority": "Suggesting priority",
    "Count of variables": "Count of variables",
    # failures of the boosting search
    "1166": "Unsupported metric %s: use 'auc' or 'ks'.",
    "1168": "Validation data are missing: both val_X and val_y must be given.",
    # a package of the `tree` extra that is not installed: the function, the missing module
    "1169": "tavix.Tree.%s needs the `tree` extra, which is not installed (%s is missing): "
    'pip install "tavix-scorecard[tree]" (from a clone of the repository: pip install ".[tree]").',
}
