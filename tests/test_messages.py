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


def test_texts_of_a_count_of_one_match_their_plural_text():
    twins = [key for key in tavix.wording if key.endswith("_one")]
    assert twins
    for key in twins:
        plural = tavix.wording[key[: -len("_one")]]
        assert tavix.wording[key].count("%s") == plural.count("%s"), key
        assert tavix.wording[key] != plural, key
    assert _messages.counted("1634", 1) == "1634_one"
    assert [_messages.counted("1634", n) for n in (0, 2, 10)] == ["1634"] * 3
