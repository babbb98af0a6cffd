"""Messages of the reject area."""

MESSAGES = {
    # the reject-inference loop
    "0184": "Reject inference: iteration %s.",
    "0167": "Reject inference: iteration %s compared with the best model so far.",
    "0185": "Reject inference stopped: two iterations in a row did not improve the model difference.",
    "0186": "Reject inference stopped: the iteration limit is reached.",
    "1301": "Reject inference ended after %s iteration(s) without any finite model difference: no best iteration to keep.",
    # ---- step variants
    "0183": "Running %s ...",
}
