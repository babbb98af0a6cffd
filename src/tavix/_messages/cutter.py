"""Messages of the cutter area."""

MESSAGES = {
    "1467": "The value %s lies in no bin of %s: the bins leave a gap there or end in an open bound before it. "
            "Bins given by the user (cust_bins) must cover the data's range: close the outer bounds with '[' "
            "and ']' so they widen to the data, or add a bin for the value.",
    "1155": "Reducing the precision of the values of %s failed; their distribution (value: share) was:\n%s",
}
