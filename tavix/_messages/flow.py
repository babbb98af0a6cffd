"""Messages of the flow area."""

MESSAGES = {
}
