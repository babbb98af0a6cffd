"""Messages of the cutter area."""

MESSAGES = {
}
