"""Messages of the tree area."""

MESSAGES = {
}
