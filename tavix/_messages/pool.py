"""Messages of the pool area."""

MESSAGES = {
}
