"""The message table of tavix: every printed line, failure note and display label.

Each area keeps its own table in a module beside this one; `wording` is their union. A key
belongs to exactly one area (checked by the tests), texts hold one `%s` per argument and no
literal `%` where they are used without arguments.
"""

from . import flow, cutter, category, bins, pathfit, report, reject, pool, tree

wording = {}
for _area in (flow, cutter, category, bins, pathfit, report, reject, pool, tree):
    wording.update(_area.MESSAGES)
del _area
