"""Messages of the reject area."""

MESSAGES = {
}
