"""The message table of tavix: every printed line, failure note and display label.

Each area keeps its own table in a module beside this one; `wording` is their union. A key used
by several areas (a display label such as "Event rate") may stand in more than one table, always
with the same text (checked by the tests). Texts hold one `%s` per argument and no literal `%`
where they are used without arguments. A text that names a count of things has a twin for a count
of 1, under its key followed by "_one" (`counted` picks the one to use).
"""

from . import flow, cutter, category, bins, pathfit, report, reject, pool, tree

wording = {}
for _area in (flow, cutter, category, bins, pathfit, report, reject, pool, tree):
    wording.update(_area.MESSAGES)
del _area


def counted(key, n):
    """The key of the text `key` for a count of n things: its "_one" twin when n is 1."""
    return key + "_one" if n == 1 else key
