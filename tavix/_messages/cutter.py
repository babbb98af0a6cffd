"""Messages of the cutter area."""

MESSAGES = {
    "1155": "Reducing the precision of the values of %s failed; their distribution (value: share) was:\n%s",
}
