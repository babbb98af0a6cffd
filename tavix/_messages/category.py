"""Messages of the category area."""

MESSAGES = {
    "1153": "Finding the category bin of value %s failed; bins: %s, wildcard: %s",
    "1179": "Coding categorical variable %s failed; value distribution:\n%s\nordered: %s, special values: %s, wildcard: %s",
    "1180": "Turning code interval %s into a category bin failed; encoder:\n%s",
    "Event rate": "Event rate",
}
