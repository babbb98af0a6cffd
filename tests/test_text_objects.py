"""A text column read from a file becomes Python objects, one per distinct text, made by the package's
kernel from Arrow's buffers: the same texts as decoding each row, rows of one text sharing its object,
missing values the reader's missing object."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavix import Tool, _kernels

# Texts of every width: ASCII, Latin-1, the basic plane and beyond it, of one character or none
# (the interpreter's shared objects) and long enough for the kernel's threads.
TEXTS = st.one_of(st.text(st.characters(exclude_categories=("Cs",)), max_size=40),
                  st.sampled_from(["", "a", "é", "ß", "ā", "日本語", "😀", "Smith, J", "x" * 300, "müller " * 50]))


def _objects(values, missing, string_type, cuts, offset):
    """The kernel's objects for `values` held as Arrow chunks cut at `cuts`, the first chunk a slice
    starting `offset` rows into a longer array."""
    pieces = np.split(np.array(values, dtype=object), sorted(cuts)) if values else [np.array([], dtype=object)]
    chunks = []
    for k, piece in enumerate(pieces):
        lead = ["lead"] * offset if k == 0 else []
        array = pa.array(lead + list(piece), type=string_type).slice(len(lead))
        chunks.append(array)
    column = pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(chunks, type=string_type)))
    got = Tool._arrow_text_chunks(column)
    assert got is not None
    return _kernels.text_objects(got, missing)


@settings(max_examples=150, deadline=None)
@given(values=st.lists(st.one_of(st.none(), TEXTS), max_size=60), data=st.data())
def test_objects_are_the_decoded_texts_one_per_distinct_text(values, data):
    string_type = data.draw(st.sampled_from([pa.string(), pa.large_string()]))
    cuts = data.draw(st.lists(st.integers(0, len(values)), max_size=3))
    offset = data.draw(st.integers(0, 3))
    got = _objects(values, np.nan, string_type, cuts, offset)
    assert got.dtype == object and len(got) == len(values)
    first = {}
    for value, obj in zip(values, got):
        if value is None:
            assert obj is np.nan
            continue
        assert type(obj) is str and obj == value
        assert obj is first.setdefault(value, obj)  # one object per distinct text
        if len(value) <= 1 and value <= "\xff":  # the interpreter's shared object, as decoding gives
            assert obj is value.encode().decode()
    assert len({id(obj) for obj in first.values()}) == len(first)


def test_a_big_column_decoded_on_several_threads():
    # some megabytes of text: the kernel hashes and decodes it on several threads
    rng = np.random.default_rng(86)
    words = np.array(["a", "müller", "日本", "😀", "x" * 50, "", "quote \"q\""], dtype=object)
    values = ["%d %s" % (rng.integers(0, 5000), words[rng.integers(0, len(words))]) * int(rng.integers(1, 17))
              for _ in range(80_000)]
    values = [None if i % 97 == 0 else v for i, v in enumerate(values)]
    got = _objects(values, None, pa.large_string(), [20_000, 45_000], 1)
    expect = pd.Series(values, dtype=object)
    assert got.tolist() == expect.tolist()
    assert len({id(v) for v in got if v is not None}) == len({v for v in values if v is not None})


@pytest.mark.parametrize("raw", [b"\xff", b"ab\xc3", b"\xed\xa0\x80 surrogate", b"\xc0\xaf overlong", b"\xf4\x90\x80\x80"])
def test_bytes_that_are_not_utf8_fail_as_decoding_them_does(raw):
    with pytest.raises(UnicodeDecodeError):
        raw.decode("utf-8")
    data = b"fine text " + raw + b" and more text after it"
    array = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 9, len(data)], dtype=np.int32)),
                                                    pa.py_buffer(data)])
    with pytest.raises(UnicodeDecodeError):
        _kernels.text_objects([(*array.buffers(), 0, 2, False)], np.nan)
