"""Tool.load_all_files reads a data file the same way wherever its bytes fall, names every file it
cannot read, and refuses a file that changes while it is read."""

import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import tavix
from tavix.Tool import load_all_files

_CHUNK = 262144  # the bytes pandas' reader holds at a time


def _file_with_line_at(quote_at, line):
    """Bytes of a two-column CSV file whose `line` has its first quote at byte `quote_at`, after
    filler rows; and the line number of `line`."""
    head = b"a,b\n"
    start = quote_at - line.index(b'"')
    rows, rest = divmod(start - len(head), 4)
    filler = b"1,2\n" * (rows - 1) + b"1," + b"2" * (1 + rest) + b"\n"
    data = head + filler + line
    assert data.index(line) == start
    return data, 1 + rows + 1


_OFFSETS = [k * _CHUNK + d for k in (1, 2) for d in range(-4, 3)] + [1000, _CHUNK + 5000]


@pytest.mark.parametrize("line", [b'  "x,1\n2,3\nq",5\n7,8\n', b'\t "p,q",r\n3,4\n'], ids=["spaces", "tab"])
def test_a_line_of_blanks_then_a_quote_is_refused_wherever_it_falls(tmp_path, line):
    # Away from pandas' chunk edges '  "x,1' is two fields; with its quote at an edge pandas drops
    # the blanks and opens a quoted field holding the lines after; one byte on, it drops a blank.
    verdicts, pandas_reads = set(), set()
    for at in _OFFSETS:
        data, line_no = _file_with_line_at(at, line)
        folder = tmp_path / str(at)
        folder.mkdir()
        (folder / "data.csv").write_bytes(data)
        with pytest.raises(ValueError) as caught:
            load_all_files(folder)
        verdicts.add(str(caught.value).replace(str(folder / "data.csv"), "<file>").replace(str(line_no), "<line>"))
        try:
            pandas_reads.add(str(pd.read_csv(folder / "data.csv", dtype=str).tail(4).values.tolist()))
        except pd.errors.ParserError:
            pandas_reads.add("refused")
    assert len(pandas_reads) > 1  # the offsets reach the edges: pandas alone reads the line in more than one way
    assert verdicts == {
        "Line <line> of the data file <file> starts with blanks and then a quote: the CSV reader takes that quote "
        "for a character of the field or for the start of a quoted field depending on where the line falls in the "
        "file, so the line could be read as other rows than written. Write the line without blanks before the "
        "quote, or quote the whole field, blanks included."}


def test_blanks_then_a_quote_on_several_lines_are_counted_and_other_blanks_read_as_before(tmp_path):
    (tmp_path / "t.csv").write_bytes(b'a,b\n  "x",1\n2,3\n "y",4\n')
    with pytest.raises(ValueError, match=r"^Line 2 of the data file .* \(2 such lines in all\)\. Write"):
        load_all_files(tmp_path)
    # blanks before a quote that does not start a line, and blanks before other text, read as before
    (tmp_path / "t.csv").write_bytes(b'a,b\n1, "x"\n  y,2\n')
    got = load_all_files(tmp_path)["t"]
    assert got["a"].tolist() == ["1", "  y"] and got["b"].tolist() == [' "x"', "2"]


def _append_rows(path):
    with open(path, "a") as fh:
        fh.write("7,7\n" * 50)


def _cut(path):
    with open(path, "r+") as fh:
        fh.truncate(os.path.getsize(path) // 2)


@pytest.mark.parametrize("ending, reader, change", [
    (".csv", "read_csv", _append_rows),  # an export still being written
    (".csv", "read_csv", _cut),  # a file cut while it is read: pandas' own error is not the word
    (".parquet", "read_parquet", _append_rows),
], ids=["csv appended", "csv cut", "parquet appended"])
def test_a_file_that_changes_while_it_is_read_is_refused_naming_it(tmp_path, monkeypatch, ending, reader, change):
    path = tmp_path / ("train" + ending)
    table = pd.DataFrame({"a": range(400), "b": [0.5] * 400, "c": ["x, y"] * 400})
    table.to_csv(path, index=False) if ending == ".csv" else table.to_parquet(path)
    own = getattr(pd, reader)

    def changing_reader(*args, **kwargs):  # the table's read, after the pre-pass and the titles
        if "nrows" not in kwargs:
            change(path)
        return own(*args, **kwargs)

    monkeypatch.setattr(pd, reader, changing_reader)
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path)
    assert str(caught.value) == (
        "The data file %s changed while it was read (its size or modification time is not what it was when the "
        "reading began), as a file still being written by an export or a copy does: wait until it is written "
        "whole, then read it again." % path)
    assert caught.value.__suppress_context__ or caught.value.__context__ is None


@pytest.mark.parametrize("data", [b"\n\n\n", b"  \n\t\r\n", b"\xef\xbb\xbf", b"\r\n", b"\r", b"\xef\xbb\xbf\n \n"],
                         ids=["blank lines", "lines of blanks", "byte-order mark", "crlf", "cr", "mark, blank lines"])
def test_a_file_of_bytes_without_a_record_is_refused_naming_it(tmp_path, data):
    (tmp_path / "data.csv").write_bytes(data)
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path)
    assert str(caught.value) == (
        "The data file %s holds no record, only blank lines, line ends or a byte-order mark: write the data set "
        "into it, or remove it from the folder." % (tmp_path / "data.csv"))


def test_a_title_line_beyond_1_mib_is_refused_and_one_within_it_read(tmp_path):
    titles = ",".join("variable_%05d_" % i + "x" * 180 for i in range(8_000))  # 1,607,999 bytes
    within = titles[:(1 << 20) - 1].rsplit(",", 1)[0]
    (tmp_path / "wide.csv").write_text(within + "\n" + ",".join("1" * len(within.split(","))) + "\n")
    assert load_all_files(tmp_path)["wide"].shape == (1, len(within.split(",")))
    (tmp_path / "wide.csv").write_text(titles + "\n1\n")
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path)
    assert str(caught.value).startswith(
        "The first record of the data file %s, which should hold the column titles, is longer than 1 MiB "
        "(1,048,576 bytes), far beyond any header: the file seems to have no line ends" % (tmp_path / "wide.csv"))


def _run(code, env=None):
    full_env = {k: v for k, v in os.environ.items() if k != "TAVIX_VECTORS"}
    # The child imports the tavix this run imports (the installed one, or the source tree built in
    # place), never the sources by the current folder.
    root = os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in [root, os.environ.get("PYTHONPATH", "")] if p)
    full_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, cwd=root)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_line_without_end_is_refused_in_bounded_memory(tmp_path):
    # A file without line ends (one record of 48 MiB): the pre-pass finds the header too long
    # before pandas, which would hold it whole several times over, is given the file.
    (tmp_path / "data").mkdir()
    with open(tmp_path / "data" / "one_line.csv", "wb") as fh:
        for _ in range(48):
            fh.write(b"x;1;" * (1 << 18))
    (tmp_path / "warm").mkdir()
    (tmp_path / "warm" / "t.csv").write_text("a,b\n1,2\n")
    out = _run("""
        import resource, sys
        from tavix.Tool import load_all_files
        load_all_files(%r)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            load_all_files(%r)
        except ValueError as e:
            print("refused" if "longer than 1 MiB" in str(e) else str(e))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """ % (str(tmp_path / "warm"), str(tmp_path / "data")))
    refused, grown_kib = out.split()
    assert refused == "refused"
    assert int(grown_kib) < 16 * 1024  # KiB over the start: the pre-pass's pieces, not the 48 MiB line


def test_tavix_vectors_chooses_each_level_it_names_in_any_case_and_names_any_other_value():
    code = """
        import tavix._kernels as K, tavix.Cutter  # the warning once, whichever modules load
        print(K.vector_level())
    """
    best = _run(code).split()[-1]
    order = ["none", "sse2", "avx2"]
    for asked in ["none", "NONE", "Sse2", "avx2"]:
        level = asked.lower()
        out = _run(code, {"TAVIX_VECTORS": asked}).splitlines()
        if order.index(level) <= order.index(best):
            assert out == [level]
        else:  # a level this processor lacks: the best it has, said once
            assert out == ["Warning: the environment variable TAVIX_VECTORS asks for the level %r, which this "
                           "processor lacks: the kernels run at the best level it has, %s." % (asked, best), best]
    assert _run(code, {"TAVIX_VECTORS": ""}).splitlines() == [best]
    for asked in ["off", "none "]:
        assert _run(code, {"TAVIX_VECTORS": asked}).splitlines() == [
            "Warning: the environment variable TAVIX_VECTORS holds %r, which names no level of the vector units (it "
            "may be none, sse2 or avx2, in any case): the kernels run at the best level this processor has, %s."
            % (asked, best), best]


def test_the_header_pass_stops_at_the_header_and_measures_it_as_the_whole_pass(tmp_path):
    from tavix import _kernels

    cases = {
        "plain": b"a,b,c\n" + b"1,2,3\n" * 200_000,
        "mark, blank lines, quoted title with a line end": b'\xef\xbb\xbf\n \n"a\nb",c\r\n' + b"1,2\r\n" * 200_000,
        "no line end": b"a,b",
    }
    for name, data in cases.items():
        path = os.fsencode(tmp_path / "t.csv")
        (tmp_path / "t.csv").write_bytes(data)
        whole, head = _kernels.csv_layout(path), _kernels.csv_layout(path, header_within=1 << 20)
        assert (head["header_fields"], head["header_bytes"]) == (whole["header_fields"], whole["header_bytes"]), name
        assert head["stopped_after_header"] == (len(data) > 1 << 17), name  # past its first piece of 128 KiB
        if head["stopped_after_header"]:
            assert head["records"] < 200_000, name
            assert head["uneven_rows"] == whole["uneven_rows"] == 0, name  # the record cut by the stop left out
        else:  # it read the whole file: the whole pass
            assert head == whole, name
    long_title = b"x" * 3_000_000 + b"\n1\n"
    (tmp_path / "t.csv").write_bytes(long_title)
    assert _kernels.csv_layout(os.fsencode(tmp_path / "t.csv"), header_within=1 << 20)["header_bytes"] > 1 << 20


def test_a_count_told_to_stop_ends_early_and_an_interrupted_read_leaves_no_counting_thread(tmp_path, monkeypatch):
    import threading

    from tavix import _kernels

    (tmp_path / "t.csv").write_bytes(b"a,b\n" + b"1,2\n" * 3_000_000)  # 12 MB
    stop = threading.Event()
    stop.set()
    assert _kernels.csv_layout(os.fsencode(tmp_path / "t.csv"), stop=stop) is None
    own = pd.read_csv

    def interrupted(*args, **kwargs):  # Ctrl-C in the table's read
        if "nrows" not in kwargs:
            raise KeyboardInterrupt
        return own(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", interrupted)
    with pytest.raises(KeyboardInterrupt):
        load_all_files(tmp_path)
    assert not [t for t in threading.enumerate() if t.name == "tavix-csv-layout"]


@pytest.mark.parametrize("at_row, reads", [(1, 1), (300_000, 2)], ids=["from the first row", "far on"])
def test_rows_ending_in_empty_fields_are_read_into_the_header_columns_wherever_they_start(
        tmp_path, monkeypatch, capsys, at_row, reads):
    rows = [b"%d,%d\n" % (i, i % 7) for i in range(400_000)]  # 5 MB: the header's pass sees the first rows
    rows[at_row:] = [row[:-1] + b",\n" for row in rows[at_row:]]
    (tmp_path / "t.csv").write_bytes(b"a,b\n" + b"".join(rows))
    own, tables = pd.read_csv, []

    def counted(*args, **kwargs):
        tables.append(kwargs.get("usecols"))
        return own(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", counted)
    got = load_all_files(tmp_path)["t"]
    assert got["a"].tolist() == list(range(400_000)) and got["b"].tolist() == [i % 7 for i in range(400_000)]
    assert len(tables) == 1 + reads and tables[-1] == [0, 1]  # the titles, then the table read once or twice
    assert "holds %d rows ending in empty fields" % (400_000 - at_row) in capsys.readouterr().out
