"""Messages of the report area."""

MESSAGES = {
}
