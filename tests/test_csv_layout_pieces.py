"""The pre-pass reads a file in pieces of 128 KiB on a reading thread of its own, which waits for the
scan (and the scan for it) asleep after a short while: a file ending at, just before or just after
a piece's end, with more pieces than its ring of buffers holds, is counted whole, as is one read
from a pipe."""

import os
import threading

import pytest

from tavix import _kernels

PIECE = 1 << 17


def _rows_of_size(size):
    """A CSV text of exactly `size` bytes: a header and rows of two fields, the last one padded."""
    head = "id,note\n"
    rows, length = [], len(head)
    while length + 40 <= size:
        row = '%d,"text, quoted %d"\n' % (len(rows), len(rows))
        rows.append(row)
        length += len(row)
    rows.append("%d,%s\n" % (len(rows), "x" * (size - length - len("%d,\n" % len(rows)))))
    text = head + "".join(rows)
    assert len(text) == size
    return text, len(rows)


@pytest.mark.parametrize("pieces", [1, 2, 5, 6, 7, 13])
@pytest.mark.parametrize("shift", [-1, 0, 1])
def test_a_file_ending_around_a_piece_is_counted_whole(tmp_path, pieces, shift):
    text, rows = _rows_of_size(pieces * PIECE + shift)
    path = tmp_path / "data.csv"
    path.write_bytes(text.encode())
    layout = _kernels.csv_layout(os.fsencode(path))
    assert (layout["records"], layout["uneven_rows"], layout["ends_without_line_end"]) == (rows, 0, False)
    assert layout["last_line"] == rows + 1


def test_a_pipe_is_read_in_order(tmp_path):
    text, rows = _rows_of_size(3 * PIECE + 5)
    path = tmp_path / "pipe.csv"
    os.mkfifo(path)
    writer = threading.Thread(target=path.write_bytes, args=(text.encode(),))
    writer.start()
    try:
        layout = _kernels.csv_layout(os.fsencode(path))
    finally:
        writer.join()
    assert (layout["records"], layout["uneven_rows"]) == (rows, 0)
