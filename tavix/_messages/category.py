"""Messages of the category area."""

MESSAGES = {
}
