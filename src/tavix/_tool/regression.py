"""Regression helpers: the target coded 1/0, and the group of a variable read from its name."""

from . import tool


def trans_y(y, y_label):
    """1 for a target value `y` that `y_label` names "event", 0 for one it names "unevent".

    `y`: one raw target value; `y_label`: {"unevent": value, "event": value}. Any other value
    raises ValueError: a target that is neither outcome must not be fitted as one.
    """
    if y == y_label["event"]:
        return 1
    if y == y_label["unevent"]:
        return 0
    from .. import wording

    raise ValueError(wording["1190"] % (y, y_label))


_GROUP_WORD = "group"


def get_gsplit_gindex(X_group_format):
    """(separator, position) of the group in a variable name, read from a format text such as
    "group_var" (group first, split by "_") or "var.x.group" (group third, split by ".").

    `X_group_format`: the format, words split by one separator character, the word "group" marking
    the position. Returns the separator and the group's position among the name's parts.
    """
    text = str(X_group_format)
    seps = [ch for ch in text if not (ch.isalnum() or ch == "_")] or (["_"] if "_" in text else [])
    seps = list(dict.fromkeys(seps))
    if len(seps) != 1:
        from .. import wording

        raise ValueError(wording["1191"] % (X_group_format,))
    gsplit = seps[0]
    words = text.split(gsplit)
    group_word = tool()._GROUP_WORD
    if words.count(group_word) != 1:
        from .. import wording

        raise ValueError(wording["1191"] % (X_group_format,))
    return gsplit, words.index(group_word)


def parse_x_group(name, gsplit, gindex):
    """The group of a variable name: its part at position `gindex` when split by `gsplit`; none
    when the name has no separator or too few parts."""
    parts = str(name).split(gsplit)
    if len(parts) < 2 or gindex >= len(parts):
        return None
    return parts[gindex]
