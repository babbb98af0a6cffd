"""Data files: the data sets of one data folder, read as CSV or Parquet, never unpickled."""

import os

import numpy as np
import pandas as pd

from . import tool

# Separators that a CSV export may use instead of the comma, and how a message names them.
_OTHER_SEPARATORS = {";": "';'", "\t": "tabs", "|": "'|'"}
_TITLE_SHOWN = 60  # characters of a one-column title that a message quotes
# The longest first record (the titles) a CSV file is read with: a header far longer is a file
# without line ends the reader knows, which pandas would hold whole, some times over, to read it.
_TITLE_LINE_LIMIT = 1 << 20
# What the pre-pass counts that makes the loader refuse a CSV file or read it into the header's
# columns (see _check_layout).
_CSV_LAYOUT_FAULTS = ("uneven_rows", "empty_extra_rows", "dropped_separators", "blank_starts_after_return",
                      "blank_quotes")
# The texts pandas reads as missing by default (its documented list): what a numeric CSV column
# keeps when the declared categorical columns of the same file are read as written.
_CSV_MISSING_TOKENS = ("", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
                       "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null")


def _refuse_empty(path):
    """The readers' own words for an empty file ("No columns to parse from file", a Parquet
    footer error) name no file: an empty data file is named here."""
    if os.path.getsize(path) == 0:
        from .. import wording

        raise ValueError(wording["1654"] % (path,))


def _file_state(path):
    """What tells a data file changed while it was read: its size and modification time (None
    where it is gone)."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_size, status.st_mtime_ns


def _read_parquet(path):
    tool()._refuse_empty(path)
    # pyarrow refuses a repeated column title with the whole schema and without the file's name.
    import pyarrow.parquet as pq

    seen = set()
    for title in pq.read_schema(path).names:
        if title in seen:
            from .. import wording

            raise ValueError(wording["parquet_repeated_title"] % (path, title))
        seen.add(title)
    return tool()._index_as_columns(path, pd.read_parquet(path))


def _index_as_columns(table_path, table):
    """The table of a Parquet file with each named level of its index as the column it was: a
    table written after set_index("x2") (as a group-by or a join leaves it) keeps x2 as its index,
    which pandas restores as the index, and the loader gives every data set a fresh one. pandas
    stores set_index("id") of consecutive numbers as a range, read back as a RangeIndex named "id":
    a name makes a level a column whatever it holds. Levels without a name (the default row
    numbers, an index never named) are row labels, not variables. A name that is also a column's,
    or that two levels share, is refused (ValueError) naming it: one of the two would be lost."""
    names = list(table.index.names)
    named = [place for place, name in enumerate(names) if name is not None]
    if not named:
        return table
    for place in named:
        name = names[place]
        if name in table.columns or names.count(name) > 1:
            from .. import wording

            raise ValueError(wording["parquet_index_named_as_column"] % (table_path, repr(name), repr(name)))
    return table.reset_index(level=named)


def _read_csv(path, text_columns=()):
    """The table of a CSV file; the columns named in `text_columns` are read as text, as written
    (codes such as "01" and "1" stay apart, "NA" and "None" are texts), empty cells as missing
    values."""
    from .. import wording
    from tavix import _kernels

    T = tool()
    T._refuse_empty(path)
    # The header is found first (a piece of the file at a time), so that nothing is handed to
    # pandas, which holds a whole record to read it, before it is known to be one.
    head = _kernels.csv_layout(os.fsencode(path), header_within=T._TITLE_LINE_LIMIT)
    if head["header_bytes"] > T._TITLE_LINE_LIMIT:
        raise ValueError(wording["csv_long_title_line"] % (path,))
    if not head["header_fields"]:
        raise ValueError(wording["csv_no_record"] % (path,))
    try:
        # pandas renames a repeated column title to "name.1", which would then pass for a variable
        # of its own: the titles are looked at as written first.
        titles = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False).iloc[0]
        seen = set()
        for title in titles:
            if title and title in seen:
                raise ValueError(wording["1627"] % (path, title, title))
            seen.add(title)
        # A file written with another separator reads as one column whose title holds them all.
        if len(titles) == 1:
            for sep, name in T._OTHER_SEPARATORS.items():
                if sep in titles.iloc[0]:
                    title = titles.iloc[0]
                    shown = title if len(title) <= T._TITLE_SHOWN else title[:T._TITLE_SHOWN] + "..."
                    raise ValueError(wording["1641"] % (path, repr(shown), name))
        wanted = {name for name in text_columns if isinstance(name, str)}
        as_text = {title: str for title in titles if title in wanted}
        if as_text:
            # A category is what the file writes: "NA" (a country code), "None", "null" or "nan"
            # are categories, and only an empty cell is missing. The other columns keep pandas'
            # tokens, named per column as pandas names them (an empty title becomes "Unnamed: <place>").
            missing_tokens = {}
            for place, title in enumerate(titles):
                name = title if title else "Unnamed: %d" % place
                missing_tokens[name] = [""] if title in as_text else list(T._CSV_MISSING_TOKENS)
            options = dict(dtype=as_text, keep_default_na=False, na_values=missing_tokens)
        else:
            options = {}
        # Every row is read into the header's columns by place: a row of another field count would
        # shift, pad or cut them. The records are counted while pandas reads the table, and a file
        # the count refuses is refused whatever pandas made of it. Where the header's pass read the
        # whole file, or its first records already hold such rows (an exporter ending every row
        # with a separator), they are counted first and the table read once.
        if head["stopped_after_header"] and not any(head[fault] for fault in T._CSV_LAYOUT_FAULTS):
            table, usecols = T._read_beside_layout(path, list(titles), options)
            if usecols is None:
                return table
            del table  # rows ending in empty fields further on: read again into the header's columns
        else:
            usecols = T._check_layout(path, list(titles), None if head["stopped_after_header"] else head)
        return pd.read_csv(path, usecols=usecols, **options)
    except UnicodeDecodeError as e:
        # The reader decodes in chunks, so its position is not the file's: find the byte again.
        with open(path, "rb") as fh:
            raw = fh.read()
        for mark, encoding in T._BYTE_ORDER_MARKS:
            if raw.startswith(mark):
                raise ValueError(wording["csv_byte_order_mark"] % (path, encoding)) from None
        try:
            raw.decode("utf-8")
            at, byte = None, e.object[e.start:e.start + 1]
        except UnicodeDecodeError as whole:
            at, byte = whole.start, raw[whole.start:whole.start + 1]
        line = raw.count(b"\n", 0, at) + 1 if at is not None else "?"
        raise ValueError(wording["1640"] % (path, "0x" + byte.hex(), line, T._likely_encodings(raw))) from None


# Byte-order marks of the encodings that write one, longest first (UTF-32's begins as UTF-16's).
_BYTE_ORDER_MARKS = ((b"\xff\xfe\x00\x00", "UTF-32"), (b"\x00\x00\xfe\xff", "UTF-32"),
                     (b"\xff\xfe", "UTF-16"), (b"\xfe\xff", "UTF-16"))


def _likely_encodings(raw):
    """The encodings a message names for bytes that are not UTF-8: Shift-JIS where they read as
    Japanese text in it, else the one-byte Western encodings. Western text read as Shift-JIS pairs
    each accented letter with the plain letter after it (Genève: "Gen" + one character + "e"), where
    Japanese pairs mostly end in a byte above 0x7f (every kana does)."""
    import re

    try:
        text = raw.decode("cp932")
    except UnicodeDecodeError:
        return "latin-1 or Windows-1252"
    pairs = re.findall("[^\x00-\x7f\uff61-\uff9f]", text[:1 << 20])[:10000]
    if pairs and not any("\ue000" <= c <= "\uf8ff" for c in pairs):
        high = sum(c.encode("cp932")[-1] > 0x7f for c in pairs)
        if high >= 0.3 * len(pairs):
            return "Shift-JIS"
    return "latin-1 or Windows-1252"


def _read_beside_layout(path, titles, options):
    """pandas' read of the CSV file `path` with `options`, and the columns to read it with where
    it must be read again (see _check_layout, which counts the file's records and fields on a
    thread of its own meanwhile: the two passes take about the time of the read alone). A file the
    count refuses is refused with its words whatever the read gave or raised; otherwise what the
    read raised is raised. The count's thread has ended when this returns or raises (Ctrl-C too)."""
    import threading

    from tavix import _kernels

    done = {}
    stop = threading.Event()

    def count():
        try:
            done["layout"] = _kernels.csv_layout(os.fsencode(path), stop=stop)
        except BaseException as e:  # handed to the reading thread
            done["error"] = e

    counter = threading.Thread(target=count, name="tavix-csv-layout", daemon=True)
    counter.start()
    table = failure = None
    try:
        try:
            table = pd.read_csv(path, **options)
        except Exception as e:
            failure = e
        counter.join()
    except BaseException:  # Ctrl-C in the read or the wait: the count ends too, within a few MiB
        stop.set()
        counter.join()
        raise
    if "error" in done:
        raise done["error"]
    usecols = tool()._check_layout(path, titles, done["layout"])
    if failure is not None and usecols is None:
        raise failure
    return table, usecols


def _check_layout(path, titles, layout=None):
    """Refuses (ValueError) a CSV file whose data rows hold another count of fields than its
    header's `titles` (a row holding an unquoted comma, a row cut short, a last line cut off), or
    that ends inside quotes, or a row that pandas' reader would move one column to the left (the
    separator starting it dropped after a blank line ended by a lone carriage return), or a line
    starting with blanks and then a quote, which pandas reads by where it falls in the file, or
    under pandas before 3 a line starting with blanks after a lone carriage return, which it
    misreads. Records and fields are counted as pandas splits them (`layout`: the file's pre-pass,
    where it was made). Rows whose extra fields are all empty (a separator ending each row, as some
    exporters write) are read with the header's columns, and a line says so; so is a last line
    without a line end. The columns to read (None: every one)."""
    from .. import wording
    from tavix import _kernels

    if layout is None:
        layout = _kernels.csv_layout(os.fsencode(path))
    columns = len(titles)
    if layout["ends_in_quotes"]:
        raise ValueError(wording["csv_ends_in_quotes"] % (path, layout["last_line"]))
    # pandas goes back to the start of a line of blanks and a quote only within the 256 KiB it
    # holds at a time: where the line starts in the piece before, it drops the blanks there and may
    # open a quoted field that swallows the lines after; elsewhere the quote is a character. One
    # verdict wherever the line falls: refused.
    if layout["blank_quotes"]:
        rows = layout["blank_quotes"]
        more = " (%d such lines in all)" % rows if rows > 1 else ""
        raise ValueError(wording["csv_blanks_before_quote"] % (layout["blank_quote_line"], path, more))
    cut = layout["ends_without_line_end"]
    # pandas drops a separator starting the line after a blank line ended by a lone \r: that row
    # would be read one column to the left, whatever its field count then is.
    dropped = layout["dropped_separators"]
    if dropped and not (layout["uneven_rows"] and layout["uneven_line"] < layout["dropped_separator_line"]):
        more = " (%d such lines in all)" % dropped if dropped > 1 else ""
        raise ValueError(wording["csv_dropped_separator"] % (layout["dropped_separator_line"], path, more))
    # pandas before 3 looks back past a lone \r for the start of a line starting with blanks, and
    # reads what lies before once more (rows made up, or its own error): such a line is refused.
    if layout["blank_starts_after_return"] and int(pd.__version__.split(".")[0]) < 3:
        raise ValueError(wording["csv_blanks_after_return"] % (layout["blank_start_after_return_line"], path,
                                                               pd.__version__))
    if layout["uneven_rows"]:
        line, fields, rows = layout["uneven_line"], layout["uneven_fields"], layout["uneven_rows"]
        more = " (%d data lines in all hold another count)" % rows if rows > 1 else ""
        if fields > columns:
            fix = wording["csv_more_fields"]
        elif not any(titles[fields:]):
            fix = wording["csv_header_ends_in_separators"] % (columns - fields)
        elif cut and line == layout["last_line"]:
            fix = wording["csv_cut_off"]
        else:
            fix = wording["csv_fewer_fields"]
        raise ValueError(wording["csv_uneven_row"] % (line, path, fields, columns, more, fix))
    if cut:
        print(wording["csv_no_line_end"] % (path, layout["last_line"]))
    if layout["empty_extra_rows"]:
        rows = layout["empty_extra_rows"]
        print(wording["csv_empty_extra_fields"] % (path, rows, "row" if rows == 1 else "rows", columns,
                                                   layout["empty_extra_line"]))
        return list(range(columns))
    return None


# File endings read as data, by reader. Anything else in a data folder (pickles included) is
# skipped: a data folder may come from anywhere, and unpickling would run its code. A reader takes
# the path, and the columns to read as text where any are named; Parquet keeps its stored types.
_DATA_READERS = {
    ".csv": lambda path, *text_columns: tool()._plain_text(tool()._read_csv(path, *text_columns), np.nan),
    ".parquet": lambda path, *_: tool()._plain_text(tool()._read_parquet(path), None),
    ".pq": lambda path, *_: tool()._plain_text(tool()._read_parquet(path), None),
}


# What a data folder may hold beside its data files, by ending: why it is not read and what makes
# it a data set. Hidden files and the lock files an office program keeps beside a file it has open
# ("~$train.csv") are left out without a word.
_COMPRESSED = ("compressed", "unpack it to a .csv file")
_WORKBOOK = ("a workbook", "save it as CSV")
_NOT_READ_ENDINGS = {
    ".gz": _COMPRESSED, ".zip": _COMPRESSED, ".bz2": _COMPRESSED, ".xz": _COMPRESSED, ".7z": _COMPRESSED,
    ".xlsx": _WORKBOOK, ".xls": _WORKBOOK, ".xlsm": _WORKBOOK, ".xlsb": _WORKBOOK, ".ods": _WORKBOOK,
    ".pkl": ("a pickle, never read since unpickling runs its code", "write it as CSV or Parquet"),
    ".pickle": ("a pickle, never read since unpickling runs its code", "write it as CSV or Parquet"),
}
_NOT_DATA = ("no data file", "save it as .csv, .parquet or .pq if it holds a data set")
_PARQUET_DATASET = ("a Parquet dataset folder", "write it as one .parquet file")
_SUB_FOLDER = ("a sub folder", "move its data sets into the data folder itself")


def _quiet(file_name):
    return file_name.startswith(".") or file_name.startswith("~$")


def _why_not_read(full, file_name, ending):
    """(why, what to do) for an entry of a data folder that is not read as a data set."""
    if os.path.isdir(full):
        return _PARQUET_DATASET if ending in (".parquet", ".pq") else _SUB_FOLDER
    return _NOT_READ_ENDINGS.get(ending, _NOT_DATA)


def _say_not_read(folder, left_out):
    """One line naming every entry of `folder` that is not read, why, and what makes it a data set:
    a month saved in another form would otherwise vanish from the report without a word."""
    from .. import wording

    shown = ", ".join("%s%s (%s: %s)" % (name, os.sep if os.path.isdir(os.path.join(folder, name)) else "", why, todo)
                      for name, (why, todo) in left_out)
    print(wording["data_folder_not_read"] % (folder, shown))


def _is_inferred_text(dtype):
    """The text dtype that newer pandas infers for text read from files (missing values nan)."""
    if not isinstance(dtype, pd.StringDtype):
        return False
    na = getattr(dtype, "na_value", None)
    return isinstance(na, float) and na != na


def _plain_text(frame, missing):
    """Text columns and column names as Python objects, whichever pandas read them, so that a data
    folder gives the same tables, bins and statistics everywhere. `missing` is what the file's
    reader gives for a missing text (nan from CSV, None from Parquet)."""
    T = tool()
    if T._is_inferred_text(frame.columns.dtype):
        frame.columns = frame.columns.astype(object)
    for pos, dtype in enumerate(frame.dtypes):
        if T._is_inferred_text(dtype):
            frame.isetitem(pos, T._text_objects(frame.iloc[:, pos], missing))
    return frame


def _text_objects(col, missing):
    """The text column as Python objects, one object per distinct text: converting each row on its
    own would give every row a string of its own, many times the memory of the column, and pages
    that every worker process forked from the flow copies as soon as it reads the column."""
    chunks = tool()._arrow_text_chunks(col)
    if chunks is not None:  # the same objects, made without the interpreter for the bulk of them
        from tavix import _kernels

        return pd.Series(_kernels.text_objects(chunks, missing), index=col.index, name=col.name, dtype=object)
    codes, uniques = pd.factorize(col)
    objects = np.empty(len(uniques) + 1, dtype=object)
    objects[:-1] = uniques.astype(object)
    objects[-1] = missing  # code -1, a missing value
    return pd.Series(objects[codes], index=col.index, name=col.name, dtype=object)


def _arrow_text_chunks(col):
    """The chunks of a text column held by Arrow as (validity, offsets, data, offset, length, whether
    the offsets are 64-bit), as the package's kernel reads them; None for any other column."""
    to_arrow = getattr(col.array, "__arrow_array__", None)
    if to_arrow is None:
        return None
    import pyarrow as pa

    array = to_arrow()
    if array.type not in (pa.string(), pa.large_string()):
        return None
    chunks = array.chunks if isinstance(array, pa.ChunkedArray) else [array]
    return [(*chunk.buffers(), chunk.offset, len(chunk), chunk.type == pa.large_string()) for chunk in chunks]


def _nested_columns(table):
    """The places of the columns of `table` holding lists or records (arrays, lists, dicts: what
    pandas gives for a Parquet list, struct or map column). A Parquet column holds one type, so its
    first value that is not missing tells."""
    positions = [pos for pos, dtype in enumerate(table.dtypes) if dtype == object]
    if not positions or not len(table) or not table.index.is_unique:
        return [pos for pos in positions if _nested(table.iloc[:, pos])]
    # The values of a few hundred columns at a time: pandas' cost of a column, paid for each of the
    # thousands of columns of a wide file, would outweigh the look at their first values.
    places = []
    for at in range(0, len(positions), 256):
        part = positions[at: at + 256]
        values = table.iloc[:, part].to_numpy()
        for k, pos in enumerate(part):
            value = values[0, k]
            if value is None or (isinstance(value, float) and value != value):
                present = np.flatnonzero(pd.notna(values[:, k]))
                value = values[present[0], k] if len(present) else None
            if isinstance(value, (np.ndarray, list, tuple, dict)):
                places.append(pos)
    return places


def _nested(column):
    value = column.iloc[0] if len(column) else None
    if value is None or (isinstance(value, float) and value != value):
        first = column.first_valid_index()
        value = None if first is None else column.loc[first]
    return isinstance(value, (np.ndarray, list, tuple, dict))


def _untitled_columns(path, table, exclude_cols):
    """The columns of the data file `path` (read as `table`) written without a title that
    `exclude_cols` does not list: in a CSV file those pandas names "Unnamed: <place>" whose title
    is empty as written (a title "Unnamed: 1" written so is a title), in a Parquet file the column
    titled "" (a file holds it once at most: a repeated title is refused when it is read)."""
    if not path.lower().endswith(".csv"):
        return [col for col in table.columns if col == "" and col not in exclude_cols]
    untitled = [col for col in table.columns
                if isinstance(col, str) and col.startswith("Unnamed: ") and col not in exclude_cols]
    if not untitled:
        return []
    titles = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False).iloc[0]
    return [col for col in untitled if col[9:].isdigit() and int(col[9:]) < len(titles)
            and titles.iloc[int(col[9:])] == ""]


def _set_aside_faults(path, table, exclude_cols):
    """Refuses (ValueError) the columns of the data file `path` (read as `table`) that no step can
    use and `exclude_cols` does not list: a column without a title (in a CSV file pandas names it
    "Unnamed: <place>": the row number a pandas export with its index writes first, or the empty
    fields after separators ending every line; in a Parquet file it is titled ""), which would be
    binned as a variable; and a column
    of lists or records (a Parquet list, struct or map column), which nothing can bin or count."""
    from .. import wording

    untitled = tool()._untitled_columns(path, table, exclude_cols)
    if untitled:
        shown = ", ".join(repr(col) for col in untitled)
        kind = "csv_untitled_columns" if path.lower().endswith(".csv") else "parquet_untitled_columns"
        raise ValueError(wording[kind] % (path, shown, shown))
    for pos in tool()._nested_columns(table):
        col = table.columns[pos]
        if col in exclude_cols:
            continue
        kind = "records" if isinstance(table.iloc[:, pos].dropna().iloc[0], dict) else "lists"
        try:  # the type the file stores, where it is a Parquet file
            import pyarrow.parquet as pq

            kind = "%s, of the type %s" % (kind, pq.read_schema(path).field(col).type)
        except Exception:
            pass
        raise ValueError(wording["nested_column"] % (repr(col), path, kind, repr(col)))


def load_all_files(path, text_columns=None, exclude_cols=None):
    """Every data file of a folder: a mapping data-set name -> data table.

    `text_columns` names columns (the declared categorical variables) that CSV files give as text,
    as written, so that codes such as "01" and "1" stay two categories; their missing cells stay
    missing. Parquet files keep the types they store.

    CSV (".csv") and Parquet (".parquet", ".pq") files are read, in file-name order; each data set
    is named by its file name without the ending and gets a fresh RangeIndex; a Parquet file's named
    index levels are read as the columns they were (see _index_as_columns). Sub folders and files
    of other kinds are not read (nothing is ever unpickled): one printed line names them, why and
    what to do. Hidden files and office lock files ("~$...") are left out without a word. Two files
    with the same name but different endings are an error rather than one silently replacing the
    other, and so is a file that repeats a column title, or a CSV file whose rows hold another count
    of fields than its header, or a file that changes while it is read. With `exclude_cols` given
    (step 1 gives its setting), a column no step can use is refused unless the list names it: a
    column without a title (in a CSV file named "Unnamed: <place>", as pandas names it; in a Parquet
    file titled ""), a column of lists or records (Parquet list, struct, map).
    A folder path of None or a folder that does not exist is an error.
    """
    from .. import wording

    if path is None:
        raise ValueError("no data folder given (the folder path is None)")
    folder = os.fspath(path)
    if not os.path.isdir(folder):
        if os.path.exists(folder):
            raise NotADirectoryError("data folder %r is not a folder" % (folder,))
        raise FileNotFoundError("data folder %r does not exist" % (folder,))
    readers = tool()._DATA_READERS
    T = tool()
    datas = {}
    sources = {}
    left_out = []
    for file_name in sorted(os.listdir(folder)):
        if T._quiet(file_name):
            continue
        full = os.path.join(folder, file_name)
        stem, ending = os.path.splitext(file_name)
        reader = readers.get(ending.lower())
        if reader is None or not os.path.isfile(full):
            left_out.append((file_name, T._why_not_read(full, file_name, ending.lower())))
            continue
        if stem in datas:
            raise ValueError("data folder %r holds two data sets named %r: %r and %r"
                             % (folder, stem, sources[stem], file_name))
        # Each read opens the file anew (the pre-pass, the titles, the table): a file still being
        # written (an export, a copy) would be read as it was at each, rows appended after the
        # pre-pass read unchecked. It must stand as it was when the reading began until its end.
        before = T._file_state(full)
        try:
            table = reader(full, list(text_columns)) if text_columns else reader(full)
            if exclude_cols is not None:
                T._set_aside_faults(full, table, exclude_cols)
        except Exception:
            if T._file_state(full) != before:
                raise ValueError(wording["data_file_changed"] % (full,)) from None
            raise
        if T._file_state(full) != before:
            raise ValueError(wording["data_file_changed"] % (full,))
        datas[stem] = table.reset_index(drop=True)
        sources[stem] = file_name
    if left_out:
        T._say_not_read(folder, left_out)
    return datas
