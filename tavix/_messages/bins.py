"""Messages of the bins area."""

MESSAGES = {
}
