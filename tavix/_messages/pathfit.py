"""Messages of the pathfit area."""

MESSAGES = {
}
