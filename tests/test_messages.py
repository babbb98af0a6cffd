"""The message table is the union of the area tables; shared keys must agree."""

import tavix
from tavix import _messages


def test_shared_keys_have_one_text():
    areas = [getattr(_messages, n) for n in ("flow", "cutter", "category", "bins", "pathfit", "report", "reject", "pool", "tree")]
    seen = {}
    for area in areas:
        for key, text in area.MESSAGES.items():
            assert seen.setdefault(key, text) == text, key
    assert tavix.wording == seen


def test_texts_are_plain_strings_without_stray_percent():
    for key, text in tavix.wording.items():
        assert isinstance(key, str) and isinstance(text, str), key
        # every % is a %s placeholder (or an escaped %%), so formatting never fails on the text itself
        assert text.replace("%%", "").count("%") == text.count("%s"), key
