"""Messages of the reject area."""

MESSAGES = {
    # ---- step variants
    "0183": "Running %s ...",
}
