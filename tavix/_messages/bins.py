"""Messages of the bins area."""

MESSAGES = {
    # bin statistics, equal-frequency binning, pools and WOE
    "Bins": "Bins",
    "Quantity": "Quantity",
    "Distribution": "Distribution",
    "Unevent": "Unevent",
    "Event": "Event",
    "Event rate": "Event rate",
    "Label": "Label",
    "sLabel": "sLabel",
    "Bin_iv": "Bin_iv",
    "Completion": "Completion",
    "1044": "Equal-frequency binning of variable %s failed",
    "1045": "WOE transformation of variable %s failed",
}
