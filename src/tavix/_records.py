"""What each saved step result of the modelling flow was computed from.

Beside every step result `<n>_<name>.pkl` the flow keeps `<n>_record.json`: a digest of the
result itself, a digest of the value of every setting the step read while it computed, and the
digest of every earlier step result it read. A later run that would load the result checks the
record first and refuses when a setting or an earlier result has changed since, naming the step
to recompute; so `start(a, b)` never mixes the results of two runs without a word. The settings
and results a step reads are seen as it runs (every attribute read of the flow object is noted
while the step computes), so the record follows the code and needs no list kept by hand.

Re-binning and data update rewrite some results outside `start`: they bring the records of those
results up to date and leave the others as they are, so a step they kept whose setting changed, or
whose earlier results they replaced, still reads as out of date (see rewriting).

A record keeps what the step read, no more: where a step reads a mapping setting by its keys alone,
or by the entries of the filters it runs, or entry by entry per variable, the record holds those
parts (see _PARTS and _variables_read), so a change elsewhere in the setting leaves the step
current. Records written before hold whole settings, or every entry of a per-variable setting, and
are compared as they were.

The digest also tells a result file damaged from outside (a half-copied work space, a disk fault, a
bit flipped in a copy): every read hashes the file first and names the file and the `start` call
that computes it again (see read_result).

A record carries a checksum of its own content: one that is there but does not read, is incomplete
or does not match its checksum is named with the `start` call that computes its step, never taken as
no record (which would switch its checks off). Step 1's record holds the data folders, judged by the
place they name (see _folder_digests). The scores (step 10) are saved while the report is written and
the reject inference (step 11) saves a set of files of its own: their records name the file they wrote
(see save_result, note_result and save_set).

Step 1's record also holds a digest of every data set it loaded and of the files of the data folders,
and the record of each later step the digests of the data sets it learned from: a data update that
reloads one of them leaves that step out of date, and a resume names the data files changed since
step 1 read them (see note_data and tell_changed_files).

A result without a record file (a work space written before records were kept) loads unchecked,
except that a file that does not unpickle is named the same way; a record without a checksum is
checked as far as its keys go. Where the records of this version tell that the step had a record
(see _recorded_around), a result without one is refused before it is read: it was put there from
outside, and unpickling it would run whatever code it holds.

A save is marked in the record before the result file is replaced, so that a save cut short is told
from a file changed afterwards (see begin_save).

A record names what it records by value, in one form: a setting by its value (see _canonical), an
earlier result by the digest of the value it holds whichever of its objects are shared (see
_files.value_digest; the digest of the file's bytes, kept beside it, tells damage), a data set's
ranges by their numbers (see range_digest). So a step computed again on unchanged inputs leaves the
steps after it current. Records written before hold the earlier forms, compared as they were made
(see _same and _names_of).
"""

import collections.abc
import contextlib
import json
import math
import numbers
import os
import pickle

from . import Config, _files, _interrupts

# Settings that decide where or how fast things run, not what the results are.
_NOT_INPUTS = frozenset({"work_space", "no_cores"})

# Settings holding one entry per variable (the `default_` companion covers the others): a step reads
# the entry of every variable it handles, so its record keeps the digest of each entry, and a
# re-binning of some variables brings theirs up to date while the others keep what they were
# computed with.
_PER_VARIABLE = Config.per_variable()

# Where a step reads less of a mapping setting than its entries. (step, setting) ->
#   "keys": which keys the mapping holds (loading the data tells the category variables by name;
#           their orders and merge shares are the binning's);
#   a tuple of settings: the entries of the keys of those settings (the data sets of the filters a
#           filter step runs, by filter name; the variable filter also values the pre-filters).
_PARTS = {
    (1, "order_cate_vars"): "keys",
    (1, "unorder_cate_vars"): "keys",
    (3, "filter_data_names"): ("fore_filters",),
    (7, "filter_data_names"): ("filters", "fore_filters"),
}

# The folder of every data use, as step 1 loads them: the flow reads the mapping of use to folder
# built from these settings, so reading it counts as reading them.
_DATA_FOLDERS = {"modelData": "model_data_file_path", "perfData": "performance_data_file_path",
                 "psiData": "psi_data_file_path", "ootData": "oot_data_file_path",
                 "rejData": "reject_data_file_path"}
_DATA_FOLDER_SETTINGS = frozenset(_DATA_FOLDERS.values())
# The columns that are no variables, made from these settings (targets, weights, groups, exclusions).
_NOT_VARIABLES = ("y", "sample_weight_col", "fit_weight_col", "measure_weight_col", "y_stat_group_cols",
                  "exclude_cols")
_DERIVED = {"use_data_file_path": tuple(_DATA_FOLDERS.values()), "not_X_cols": _NOT_VARIABLES}

# The keys every record holds, and those a record written with its own checksum holds besides.
_RECORD_KEYS = {"result": str, "settings": dict, "built_on": dict}
_CHECKED_KEYS = {"step": int, "result_file": str, "digest": str, "checksum": str}

# The record of the reject inference's results (written last by its save, see save_set), and their step.
REJECT_SET_RECORD = "rej_record.json"
REJECT_STEP = 11

_reads = {}  # id(flow) -> set of attribute names read while a step computes
_written = {}  # id(flow) -> (step, path, digest) of a result file the step saved itself while it computed
_tracked_classes = {}  # flow class -> its reading-noting subclass
_data_reads = {}  # id(flow) -> {"sets", "whole", "widened"}: the data sets a computing step learns from
_measuring = {}  # id(flow) -> depth of the statistics calls under way (they measure the data, see _MEASURING)
_result_attrs = {}  # attribute name -> number of the step that saves it


def _settings_keys():
    from . import Config

    return frozenset(entry[1] for entry in Config._SETTINGS) - _NOT_INPUTS


# A setting is recorded by its value in one written form (see _canonical), so that 600 and 600.0,
# a numpy number and a plain one, or a list whose texts are one shared object and one whose texts
# are equal copies, are one setting. Records written before hold a digest of the setting's pickle
# (BLAKE2b of 16 bytes, _EARLIER_LENGTH hexadecimal digits), which is compared as it was made.
_EARLIER_LENGTH = 32


def _number_text(value):
    """A real number as its value alone: a whole number (whatever its type) as an integer, any other
    as the shortest text that reads back as the same double."""
    if isinstance(value, numbers.Integral):
        return str(int(value))
    try:
        as_float = float(value)
    except (TypeError, ValueError, OverflowError):
        return repr(value)
    if not math.isfinite(as_float):
        return "nan" if math.isnan(as_float) else ("inf" if as_float > 0 else "-inf")
    if as_float.is_integer() and (isinstance(value, float) or value == int(as_float)):
        return str(int(as_float))
    return repr(as_float)


def _canonical(value):
    """`value` in the plain form its digest is made of: texts, flags and None as they are, numbers by
    their value (see _number_text), containers tagged with their kind (a list is no tuple, and a
    mapping keeps the order of its keys, which the steps follow); a set's members in one order."""
    import numpy as np

    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return str(value)
    if isinstance(value, numbers.Real):
        return ["n", _number_text(value)]
    if isinstance(value, numbers.Complex):
        return ["c", repr(complex(value))]
    if isinstance(value, (bytes, bytearray)):
        return ["b", bytes(value).hex()]
    if isinstance(value, list):
        return ["l", [_canonical(item) for item in value]]
    if isinstance(value, tuple):
        return ["t", [_canonical(item) for item in value]]
    if isinstance(value, (set, frozenset)):
        return ["s", sorted((_canonical(item) for item in value), key=_canonical_text)]
    if isinstance(value, collections.abc.Mapping):
        return ["d", [[_canonical(key), _canonical(item)] for key, item in value.items()]]
    if isinstance(value, os.PathLike):
        return ["p", os.fsdecode(os.fspath(value))]
    return ["o", "%s.%s" % (type(value).__module__, type(value).__qualname__), _earlier_value_digest(value)]


def _canonical_text(form):
    return json.dumps(form, ensure_ascii=True, separators=(",", ":"))


def _value_digest(value):
    """The digest a record keeps of a setting's value (see _canonical)."""
    try:
        text = _canonical_text(_canonical(value))
    except RecursionError:
        text = _canonical_text(["o", "", _earlier_value_digest(value)])
    digest = _files.new_digest()
    digest.update(text.encode("ascii"))
    return digest.hexdigest()


def _earlier_value_digest(value):
    """The digest records of earlier versions keep of a setting's value: of its pickle."""
    try:
        data = pickle.dumps(value, protocol=4)
    except Exception:
        data = repr(value).encode("utf-8", "backslashreplace")
    digest = _files.new_digest(_files.EARLIER_DIGEST)
    digest.update(data)
    return digest.hexdigest()


def _same(value, digest):
    """Whether a record's `digest` of a setting's value is that of `value`, in whichever form the
    record was written."""
    if not isinstance(digest, str):
        return False
    if len(digest) == _EARLIER_LENGTH:
        return _earlier_value_digest(value) == digest
    return _value_digest(value) == digest


def _key_text(key):
    # A column name read as a numpy string or number is the same variable as the plain key a setting
    # gives: both are written alike.
    if isinstance(key, str):
        key = str(key)
    elif type(key).__module__ == "numpy" and hasattr(key, "item"):
        key = key.item()
    return repr(key)


def _entries(value):
    """key text -> entry of a mapping setting, or None when it is no mapping."""
    if not isinstance(value, collections.abc.Mapping):
        return None
    return {_key_text(key): entry for key, entry in value.items()}


def _entry_digests(value):
    """key text -> digest of each entry of a mapping setting, or None when it is no mapping."""
    entries = _entries(value)
    return None if entries is None else {text: _value_digest(entry) for text, entry in entries.items()}


def _entry_same(entries, text, digest):
    """Whether the entry `text` of a mapping setting (`entries`, see _entries) is the one a record
    holds as `digest` (None: the setting held no such entry)."""
    if text not in entries:
        return digest is None
    return digest is not None and _same(entries[text], digest)


def _folder_places(flow, value):
    """A data folder as the place it names: the resolved path, and the path from the work space. A
    work space moved together with its data folders keeps the second, one moved alone the first."""
    if value is None:
        return {"absolute": None, "relative": None}
    absolute = os.path.abspath(os.fspath(value))
    try:
        relative = os.path.relpath(absolute, os.path.abspath(str(flow.work_space)))
    except (AttributeError, TypeError, ValueError):
        relative = None
    return {"absolute": absolute, "relative": relative}


def _folder_digests(flow, value):
    return {way: _value_digest(place) for way, place in _folder_places(flow, value).items()}


def _part(flow, number, name, value):
    """What step `number` reads of setting `name` holding `value` (see _PARTS), as its record keeps
    it: a digest of the whole value, or a mapping of the parts."""
    if name in _DATA_FOLDER_SETTINGS:
        try:
            return {"folder": _folder_digests(flow, value)}
        except TypeError:
            return _value_digest(value)  # no path: compared as any other value
    part = _PARTS.get((number, name))
    if part == "keys" and isinstance(value, collections.abc.Mapping):
        return {"keys": _value_digest(list(value))}
    if isinstance(part, tuple) and isinstance(value or {}, collections.abc.Mapping):
        names = {}
        for source in part:
            run = getattr(flow, source, None)
            if isinstance(run, collections.abc.Mapping):
                names.update((_key_text(key), key) for key in run)
        value = value or {}
        return {"entries": {text: _value_digest(value.get(key)) for text, key in names.items()}, "every_key": False}
    if name in _PER_VARIABLE:
        entries = _entry_digests(value)
        if entries is not None:
            return {"entries": entries, "every_key": True}
    return _value_digest(value)


def _variables_read(flow, number):
    """The key texts of the variables whose entries of the per-variable settings step `number` read,
    or None when that cannot be told (every entry then counts). Loading the data (step 1) reads the
    special values of the ordered categories alone: it checks that each order list names a training
    value other than them. The other steps read the entries of the training data set's variables
    (the columns that are no target, weight, group or excluded column): an entry of any other name
    is read by none."""
    if number == 1:
        order = getattr(flow, "order_cate_vars", None)
        if order is None:
            return []
        return [_key_text(var) for var in order] if isinstance(order, collections.abc.Mapping) else None
    try:
        from . import ScoreCard

        columns = flow.datas[ScoreCard.MODEL_DATA][flow.train_data_name].columns
        not_variables = _label_lookup(flow.not_X_cols)
        return [_key_text(col) for col in columns if col not in not_variables]
    except Exception:
        return None


def _label_lookup(labels):
    """`labels` made ready for many `in` tests: a set (a list is searched from its start at each
    test, columns times excluded columns over a wide table), the labels themselves where one cannot
    be hashed. A set finds what the list finds: a label that is the same object or equal."""
    try:
        return set(labels)
    except TypeError:
        return labels


def _narrowed(name, part, variables):
    """What a record keeps of setting `name` that the step read as `part` (see _part): of a
    per-variable setting, the entries of the variables the step read (`variables`, key texts), an
    entry the setting does not hold kept as None, since an entry of None may mean something of its
    own (no bin limit, no merge share)."""
    if variables is None or name not in _PER_VARIABLE or not isinstance(part, dict) or not part.get("every_key"):
        return part
    entries = part["entries"]
    return {"variables": {text: entries.get(text) for text in variables}}


def _part_changed(flow, name, recorded):
    """Whether setting `name` differs from what a record holds of it (a record written before parts
    were kept holds the digest of the whole value)."""
    value = getattr(flow, name, None)
    if isinstance(recorded, str):
        return not _same(value, recorded)
    if not isinstance(recorded, dict):
        return True
    if "folder" in recorded:
        folder = recorded["folder"]
        try:
            places = _folder_places(flow, value)
        except TypeError:
            return True
        # The same folder when either way of naming it is unchanged (see _folder_places).
        return not isinstance(folder, dict) or not any(_same(place, folder.get(way)) for way, place in places.items())
    if "keys" in recorded:
        return not isinstance(value, collections.abc.Mapping) or not _same(list(value), recorded["keys"])
    if "variables" in recorded:
        variables, current = recorded["variables"], _entries(value)
        if not isinstance(variables, dict) or current is None:
            return True
        return not all(_entry_same(current, text, digest) for text, digest in variables.items())
    entries = recorded.get("entries")
    if not isinstance(entries, dict):
        return True
    if recorded.get("every_key"):
        current = _entries(value)
        return current is None or set(current) != set(entries) \
            or not all(_same(entry, entries[text]) for text, entry in current.items())
    value = value or {}
    if not isinstance(value, collections.abc.Mapping):
        return True
    current = _entries(value)
    return not all(_same(current.get(text), digest) for text, digest in entries.items())


def _record_path(flow, number):
    return "%s/%d_record.json" % (flow.work_space, number)


def _checksum(record):
    """The checksum a record carries of its own content: a record damaged on disk (a bit flipped,
    a key lost) would otherwise switch its checks off without a word."""
    body = {key: value for key, value in record.items() if key != "checksum"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    digest = _files.new_digest()
    digest.update(text.encode("ascii"))
    return digest.hexdigest()


def _record_fault(record, number):
    """Why a record read from disk cannot be trusted (a wording key), or None when it can. A record
    written before records carried a checksum is checked as far as its keys go."""
    if not isinstance(record, dict):
        return "1416"
    if "checksum" in record:
        if not isinstance(record["checksum"], str) or record["checksum"] != _checksum(record):
            return "1417"
        if _mark_alone(record):
            return None if record["step"] == number else "1416"
        if any(not isinstance(record.get(key), kind) for key, kind in _CHECKED_KEYS.items()) \
                or record["step"] != number or not isinstance(record.get("value", ""), str):
            return "1416"
    if any(not isinstance(record.get(key), kind) for key, kind in _RECORD_KEYS.items()):
        return "1416"
    if not all(isinstance(step, str) and isinstance(digest, str) for step, digest in record["built_on"].items()):
        return "1416"
    return None


class DamagedRecord(ValueError):
    """A record that is present but cannot be trusted: the step it belongs to must be computed again."""


def _damaged_record(flow, number, reason):
    from . import wording

    return DamagedRecord(wording["1414"] % (number, _record_path(flow, number), reason, _start_call(flow, number)))


_NO_FILE = object()


def _read_json(path, refused):
    """The content of the JSON file at `path`, or _NO_FILE where there is none; a file that does not
    read raises refused(reason)."""
    from . import wording

    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except FileNotFoundError:
        return _NO_FILE
    try:
        return json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        raise refused(wording["1415"] % _reason(error)) from None


def read_record(flow, number):
    """The record of step `number` in the flow's work space, or None where there is none. A record
    that is there but does not read, is incomplete or does not match its own checksum is refused
    (DamagedRecord, a ValueError) naming the file and the `start` call that computes the step."""
    from . import wording

    if getattr(flow, "work_space", None) is None:
        return None
    record = _read_json(_record_path(flow, number), lambda reason: _damaged_record(flow, number, reason))
    if record is _NO_FILE:
        return None
    fault = _record_fault(record, number)
    if fault is not None:
        raise _damaged_record(flow, number, wording[fault])
    return record


def _write_record(flow, number, record):
    _files.write_text_atomic(_record_path(flow, number), _sealed(record))


def _tracked_class(cls):
    if cls in _tracked_classes.values():
        return cls  # already tracked (a step computed while a re-binning runs)
    tracked = _tracked_classes.get(cls)
    if tracked is None:
        base_get = cls.__getattribute__

        def __getattribute__(self, name):
            names = _reads.get(id(self))
            if names is not None:
                names.add(name)
            if name in _DATA_CALLS and (names is not None or id(self) in _rewrites):
                return _DATA_CALLS[name](self, base_get(self, name))
            return base_get(self, name)

        tracked = type(cls.__name__, (cls,), {"__getattribute__": __getattribute__, "__module__": cls.__module__,
                                              "__qualname__": cls.__qualname__})
        _tracked_classes[cls] = tracked
    return tracked


def _note_attrs(number, attrs):
    for name in attrs:
        _result_attrs[name] = int(number)


# What a step learned from the data sets. Step 1's record holds a digest of every data set it loaded
# (data_sets: use -> name -> digest), and the record of every later step the digests of the data
# sets it read while it computed (data_read), so a step that learned from a data set reloaded since
# (dat_update) is out of date, while one that only measured it keeps up: the statistics of the
# trained bins and their widening over every data set (_MEASURING) are what a data update itself
# renews, so reads made by them are not noted. A use read as a whole also keeps which data sets it
# held (data_whole): one added or removed since changes what the step would read.


def note_data(flow, use, name=None):
    """While step computes: the flow reads data set `name` of data use `use` (every data set of the
    use when `name` is None) to learn from it."""
    reads = _data_reads.get(id(flow))
    if reads is None or _measuring.get(id(flow)):
        return
    if name is None:
        reads["whole"].add(str(use))
    else:
        reads["sets"].add((str(use), str(name)))


def measured(flow, fn):
    """Runs fn() as a measure of the data under trained bins (see _MEASURING): its reads are not
    noted."""
    key = id(flow)
    _measuring[key] = _measuring.get(key, 0) + 1
    try:
        return fn()
    finally:
        if _measuring.get(key, 0) > 1:
            _measuring[key] -= 1
        else:
            _measuring.pop(key, None)


# A measure may still change the bins it measures with: the outer bounds of a list move out to a
# data set's extreme, "{None}" joins for missing values no bin claims. The bounds then hold what
# that data set was, so the data set counts as read to learn from after all: a step or a data update
# that widened the bins with it is out of date once it changes (a narrower month put back would
# otherwise leave the bounds of the wider one). The data sets a measure reads are taken one after
# another, so comparing the labels of the bins at each read tells which data set widened them.
_frames = {}  # id(flow) -> [bins, their labels, the data set read last] of each measure under way


def _labels(bins):
    try:
        return {var: list(labels) for var, labels in bins.items()}
    except Exception:
        return None


def _flat(labels):
    out = set()
    for label in labels:
        if isinstance(label, (list, tuple)):
            out.update(_flat(label))
        else:
            out.add(label)
    return out


def _widened_by(flow, frame):
    now = _labels(frame[0])
    if frame[2] is not None and now != frame[1]:
        use, name = frame[2]
        reads = _data_reads.get(id(flow))
        if reads is not None:
            reads["widened"].add((use, name))
        rewritten = _rewrites.get(id(flow))
        if rewritten is not None and now is not None and frame[1] is not None:
            rewritten.widened.add((use, name))
            for var, labels in frame[1].items():
                if now.get(var) != labels:
                    rewritten.gone.update(label for label in _flat(labels) - _flat(now.get(var, []))
                                          if isinstance(label, str))
    frame[1] = now


def _reading(flow, method):
    def read(*args, **kwargs):
        use = args[0] if args else kwargs.get("data_use")
        name = args[1] if len(args) > 1 else kwargs.get("data_name")
        frames = _frames.get(id(flow))
        if frames:
            _widened_by(flow, frames[-1])
            frames[-1][2] = None if name is None else (str(use), str(name))
        note_data(flow, use, name)
        return method(*args, **kwargs)

    return read


def _measuring_call(flow, method):
    def measure(*args, **kwargs):
        bins = args[0] if args else kwargs.get("bins")
        frame = [bins, _labels(bins), None]
        frames = _frames.setdefault(id(flow), [])
        frames.append(frame)
        try:
            result = measured(flow, lambda: method(*args, **kwargs))
            _widened_by(flow, frame)
            return result
        finally:
            frames.pop()
            if not frames:
                _frames.pop(id(flow), None)

    return measure


# The flow's methods that read the data sets: the accessor notes what it reads; the statistics of
# the trained bins and the widening of their outer bounds measure the data (see above).
_MEASURING = ("gen_bins_stat", "_ext_bins")
_DATA_CALLS = {"_get_Xyw": _reading, **{name: _measuring_call for name in _MEASURING}}


def _plain_value(value):
    """A list or record value (an array, a dict) as plain nested lists and dicts, whose repr is the
    same text for the same content (numpy shortens a long array's repr)."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return [_plain_value(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [_plain_value(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain_value(v) for k, v in value.items()}
    return value


def _hashable_columns(table):
    """The table with each column of lists or records (a Parquet list, struct or map column, which
    step 1 loads when exclude_cols lists it) as the texts of its values: pandas' hashing takes no
    unhashable values. Other tables are returned as they are."""
    import numpy as np

    from ._tool.data_files import _nested_columns

    nested = _nested_columns(table)
    if not nested:
        return table
    table = table.copy(deep=False)
    for pos in nested:
        column = table.iloc[:, pos]
        table.isetitem(pos, column.map(lambda v: v if v is None or v is np.nan else repr(_plain_value(v))))
    return table


def table_digest(table):
    """A digest of a data table: its column names and kinds and a hash of every row with its label,
    made over the column buffers (pandas' row hashing), never row by row in Python."""
    import numpy as np

    digest = _files.new_digest()
    shape = repr((getattr(table, "shape", None), [repr(col) for col in table.columns],
                  [str(kind) for kind in table.dtypes]))
    digest.update(shape.encode("utf-8", "backslashreplace"))
    rows = _row_hashes(_hashable_columns(table))
    digest.update(np.ascontiguousarray(rows, dtype=np.uint64).tobytes())
    return digest.hexdigest()


# Columns whose values numpy holds in one plain numeric array: their hashes and ends are taken a
# block of columns at a time, where a wide table (thousands of columns left out of the model) would
# otherwise pay pandas' cost of a column thousands of times over.
_BLOCK_KINDS = frozenset("fiu")
_BLOCK_COLUMNS = 256


def _numeric_blocks(table):
    """[(positions, 2-d array of their values, rows by columns)] of the columns of one plain numeric
    numpy type, at most _BLOCK_COLUMNS at a time, and the positions of the other columns."""
    import numpy as np

    kinds = {}
    others = []
    for pos, kind in enumerate(table.dtypes):
        if isinstance(kind, np.dtype) and kind.kind in _BLOCK_KINDS and kind.itemsize <= 8:
            kinds.setdefault(kind, []).append(pos)
        else:
            others.append(pos)
    blocks = []
    for positions in kinds.values():
        for at in range(0, len(positions), _BLOCK_COLUMNS):
            part = positions[at: at + _BLOCK_COLUMNS]
            blocks.append((part, table.iloc[:, part].to_numpy()))
    return blocks, others


def _text_blocks(table, positions):
    """[(positions, their values one column after another)] of the columns at `positions` that hold
    Python texts and missing values alone, at most _BLOCK_COLUMNS at a time, and the positions of
    the others. Among texts alone, values equal as pandas tells them are one text: the distinct
    values and hashes of a block are those of each column."""
    import numpy as np
    import pandas as pd

    candidates = [pos for pos in positions if table.dtypes.iloc[pos] == object]
    others = [pos for pos in positions if table.dtypes.iloc[pos] != object]
    blocks = []
    for at in range(0, len(candidates), _BLOCK_COLUMNS):
        part = candidates[at: at + _BLOCK_COLUMNS]
        flat = np.ascontiguousarray(table.iloc[:, part].to_numpy(dtype=object).T).ravel()
        if len(flat) and pd.api.types.infer_dtype(flat, skipna=True) == "string":
            blocks.append((part, flat))
        else:
            others.extend(part)
    return blocks, sorted(others)


def _row_hashes(table):
    """pandas' hash of every row of `table` with its label (hash_pandas_object with index=True and
    categorize=True), the hash of each column of a plain numeric type taken with those of its kind
    at once: pandas hashes such values one by one, so a block gives each column's own hashes."""
    import numpy as np
    import pandas as pd

    blocks, others = _numeric_blocks(table)
    hashes = {}
    for positions, values in blocks:
        block = pd.util.hash_array(values, categorize=True)
        if getattr(block, "shape", None) != values.shape:  # a pandas that hashes otherwise: column by column
            others.extend(positions)
            continue
        for k, pos in enumerate(positions):
            hashes[pos] = block[:, k]
    text_blocks, others = _text_blocks(table, others)
    for positions, flat in text_blocks:
        block = pd.util.hash_array(flat, categorize=True).reshape(len(positions), len(table))
        for k, pos in enumerate(positions):
            hashes[pos] = block[k]
    for pos in others:
        column = table.iloc[:, pos]
        values = column.to_numpy() if isinstance(column.dtype, np.dtype) else column.array
        hashes[pos] = pd.util.hash_array(values, categorize=True)
    index = pd.util.hash_pandas_object(table.index, index=False, categorize=True).to_numpy()
    # pandas' combination of the hashes of a row's items (that of CPython's tuples), the label last
    items = [hashes[pos] for pos in range(table.shape[1])] + [index]
    count = len(items)
    mult = np.uint64(1000003)
    out = np.zeros(len(table), dtype=np.uint64) + np.uint64(0x345678)
    for i, item in enumerate(items):
        out ^= item
        out *= mult
        mult += np.uint64(82520 + 2 * (count - i))
    out += np.uint64(97531)
    return out


def range_digest(table, _ends_text=None):
    """A digest of what a data table can widen bins with: of each column its smallest and largest
    value and whether it holds missing values, of a column of texts its values. The ends are
    written as numpy's str() writes them (1.5, not np.float64(1.5) as numpy 2 prints a number in a
    tuple): the text numpy 1 printed, the same under every release."""
    import numpy as np
    import pandas as pd

    digest = _files.new_digest()
    digest.update(repr([repr(col) for col in table.columns]).encode("utf-8", "backslashreplace"))
    table = _hashable_columns(table)
    ends_text = _ends_text or _ends_as_numbers
    blocks, others = _numeric_blocks(table)
    parts = {}
    for positions, values in blocks:
        # the ends of a block's columns at once, each in the column's own type, as the column's
        # min() and max() without its missing values give them
        if values.dtype.kind == "f":
            missing = np.isnan(values)
            counts = len(values) - missing.sum(axis=0)
            filled = np.where(missing, values.dtype.type(np.inf), values)
            lows = filled.min(axis=0) if len(values) else None
            filled = np.where(missing, values.dtype.type(-np.inf), values)
            highs = filled.max(axis=0) if len(values) else None
            missing = missing.any(axis=0)
        else:
            counts = np.full(values.shape[1], len(values))
            lows = values.min(axis=0) if len(values) else None
            highs = values.max(axis=0) if len(values) else None
            missing = np.zeros(values.shape[1], dtype=bool)
        for k, pos in enumerate(positions):
            ends = (_zero_signless(lows[k]), _zero_signless(highs[k])) if counts[k] else None
            parts[pos] = [ends_text(bool(missing[k]), ends).encode("ascii", "backslashreplace")]
    text_blocks, others = _text_blocks(table, others)
    for positions, flat in text_blocks:
        for pos, part in zip(positions, _distinct_texts_parts(flat, len(positions))):
            parts[pos] = part
    for i in others:
        column = table.iloc[:, i]
        present = column.dropna()
        missing = len(present) < len(column)
        if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
            ends = (_zero_signless(present.min()), _zero_signless(present.max())) if len(present) else None
            parts[i] = [ends_text(missing, ends).encode("ascii", "backslashreplace")]
        else:
            texts = np.sort(np.asarray(pd.unique(present)).astype(str))
            parts[i] = [repr((missing, len(texts))).encode("ascii"), pd.util.hash_array(texts.astype(object)).tobytes()]
    for i in range(table.shape[1]):
        for part in parts[i]:
            digest.update(part)
    return digest.hexdigest()


def _distinct_texts_parts(flat, count):
    """Of each of the `count` columns of texts held one after another in `flat`: what range_digest
    writes of a column of texts (whether it misses values, how many distinct texts it holds, the
    hashes of those texts in order), the texts of every column hashed at once."""
    import numpy as np
    import pandas as pd

    rows = len(flat) // count
    codes, uniques = pd.factorize(flat)
    codes = codes.reshape(count, rows)
    missing = (codes < 0).any(axis=1)
    width = len(uniques) + 1
    pairs = np.unique((np.arange(count, dtype=np.int64)[:, None] * width + (codes + 1)).ravel())
    column_of, code_of = pairs // width, pairs % width - 1
    pairs_kept = code_of >= 0
    column_of, code_of = column_of[pairs_kept], code_of[pairs_kept]
    ends = np.searchsorted(column_of, np.arange(count + 1))
    uniques = np.asarray(uniques, dtype=object)
    texts = [np.sort(uniques[code_of[ends[k]: ends[k + 1]]].astype(str)) for k in range(count)]
    every = np.concatenate([t.astype(object) for t in texts]) if count else np.array([], dtype=object)
    hashed = pd.util.hash_array(every)
    at = np.concatenate([[0], np.cumsum([len(t) for t in texts])])
    return [[repr((bool(missing[k]), len(texts[k]))).encode("ascii"), hashed[at[k]: at[k + 1]].tobytes()]
            for k in range(count)]


def _zero_signless(bound):
    # A bound of -0.0 is the 0.0 it equals: which of the two zeros comes first in the column would
    # otherwise tell two digests of the same bounds apart. abs() keeps the number's type (adding 0
    # would widen a float32 to float64 under numpy 1, and so change its text).
    return abs(bound) if bound == 0 else bound


def _ends_as_numbers(missing, ends):
    if ends is None:
        return "(%r, None)" % (missing,)
    return "(%r, (%s, %s))" % (missing, ends[0], ends[1])


def _ends_as_printed(missing, ends):
    # as earlier versions wrote them: what the running numpy prints for the tuple
    return repr((missing, ends))


def _range_digests(flow, uses=None, earlier=None):
    """use -> name -> range digest of the data sets the flow holds; uses not in `uses` (None: every
    use) keep their digests of `earlier`, a record's (see _data_set_digests). A data set whose digest
    in `earlier` an earlier version made of its ranges as they are now keeps it: the records of the
    later steps hold that digest."""
    datas = getattr(flow, "datas", None)
    if not isinstance(datas, collections.abc.Mapping):
        return {}

    def digests(use, per_use):
        kept = (earlier or {}).get(str(use))
        kept = kept if isinstance(kept, dict) else {}
        out = {}
        for name, table in per_use.items():
            digest = range_digest(table)
            before = kept.get(str(name))
            if isinstance(before, str) and before != digest and before == range_digest(table, _ends_as_printed):
                digest = before
            out[str(name)] = digest
        return out

    out = {}
    for use, per_use in datas.items():
        kept = (earlier or {}).get(str(use))
        if uses is not None and str(use) not in uses and isinstance(kept, dict):
            out[str(use)] = kept
        else:
            out[str(use)] = digests(use, per_use)
    return out


def _recorded_ranges(flow, number):
    """The range digests the record of step `number` holds (see _range_digests), or None."""
    try:
        record = read_record(flow, number)
    except DamagedRecord:
        return None
    ranges = record.get("data_ranges") if record is not None else None
    return ranges if isinstance(ranges, dict) else None


def _per_use(entries, uses, earlier, make):
    """use -> make(entry) of each use of `entries` (a use whose make gives None is left out); uses
    not in `uses` (None: every use) keep their entries of `earlier` where it holds them."""
    out = {}
    for use, entry in entries.items():
        kept = (earlier or {}).get(str(use))
        if uses is not None and str(use) not in uses and isinstance(kept, dict):
            out[str(use)] = kept
            continue
        made = make(entry)
        if made is not None:
            out[str(use)] = made
    return out


def _data_set_digests(flow, uses, earlier=None, digest=table_digest):
    """use -> name -> digest of the data sets the flow holds; uses not in `uses` (None: every use)
    keep their digests of `earlier` where it holds them."""
    datas = getattr(flow, "datas", None)
    if not isinstance(datas, collections.abc.Mapping):
        return {}
    return _per_use(datas, uses, earlier,
                    lambda per_use: {str(name): digest(table) for name, table in per_use.items()})


def _loaded_data(flow, key="data_sets"):
    """The digests of step 1's record (see above; `key`: "data_ranges" for those of the ranges), or
    None where it has none."""
    try:
        record = read_record(flow, 1)
    except DamagedRecord:
        return None
    sets = record.get(key) if record is not None else None
    return sets if isinstance(sets, dict) else None


def _note_data_read(flow, number, record, reads):
    loaded = _loaded_data(flow)
    if loaded is not None and (reads["sets"] or reads["whole"]):
        read = {}
        for use in reads["whole"]:
            read[use] = dict(loaded.get(use, {}))
        for use, name in reads["sets"]:
            digest = loaded.get(use, {}).get(name)
            if digest is not None:
                read.setdefault(use, {})[name] = digest
        record["data_read"] = read
        record["data_whole"] = sorted(reads["whole"])
    _note_widened(flow, record, reads["widened"])


def _note_widened(flow, record, sets):
    """Notes in `record` the ranges of the data sets (use, name) that widened its step's bins; a
    data set noted before keeps the range it had then: the bins still hold it."""
    ranges = _loaded_data(flow, "data_ranges")
    if ranges is None or not sets:
        return
    widened = record.setdefault("data_widened", {})
    for use, name in sorted(sets):
        digest = ranges.get(use, {}).get(name)
        if digest is not None:
            widened.setdefault(use, {}).setdefault(name, digest)


def _data_file_paths(folder):
    """file name -> path of the files of a data folder that step 1 reads (see Tool.load_all_files)."""
    from ._tool import data_files

    try:
        names = sorted(os.listdir(folder))
    except (OSError, TypeError):
        return {}
    out = {}
    for name in names:
        if data_files._quiet(name) or os.path.splitext(name)[1].lower() not in data_files._DATA_READERS:
            continue
        full = os.path.join(folder, name)
        if os.path.isfile(full):
            out[name] = full
    return out


def _folder_files(folder):
    """file name -> [size, modification time, digest] of the files of a data folder that step 1
    reads."""
    out = {}
    for name, full in _data_file_paths(folder).items():
        try:
            status = os.stat(full)
            out[name] = [status.st_size, status.st_mtime_ns, _files.file_digest(full)]
        except OSError:
            continue
    return out


def _data_files(flow, uses=None, earlier=None):
    """use -> the files of its data folder (see _folder_files); uses not in `uses` (None: every use)
    keep their entries of `earlier`."""
    folders = getattr(flow, "use_data_file_path", None)
    if not isinstance(folders, collections.abc.Mapping):
        return {}
    return _per_use(folders, uses, earlier,
                    lambda folder: None if folder is None else _folder_files(os.fspath(folder)))


def _changed_files(flow, recorded):
    """(use, file path, wording key) of every data file added, removed or changed since step 1
    read the folders (`recorded`, see _data_files): a file of the recorded size is compared by its
    digest, whatever its time."""
    changed = []
    folders = getattr(flow, "use_data_file_path", None) or {}
    for use, folder in folders.items():
        files = recorded.get(str(use))
        if folder is None or not isinstance(files, dict):
            continue
        folder = os.fspath(folder)
        now = _data_file_paths(folder)
        for name in sorted(set(files) | set(now)):
            path = os.path.join(folder, name)
            if name not in now:
                changed.append((str(use), path, "3003"))
            elif name not in files:
                changed.append((str(use), path, "3002"))
            else:
                kept = files[name]
                try:
                    status = os.stat(path)
                    # Told by its content: a file rewritten with its size and time kept (cp -p,
                    # rsync -a, an archive extracted, an edit within the time granularity) is
                    # changed all the same.
                    if not isinstance(kept, list) or len(kept) != 3 or status.st_size != kept[0]:
                        same = False
                    else:
                        same = _files.file_digest(path) == kept[2]
                except OSError:
                    same = False
                if not same:
                    changed.append((str(use), path, "3004"))
    return changed


def tell_changed_files(flow, reloaded=()):
    """After step 1's data are read back (by start, a re-binning or a data update): one line naming
    every data file added, removed or changed since step 1 read the folders, with the calls that read
    them again. The later steps work on the data as step 1 read them (its saved copy), so an edit of
    a file does not reach them unasked. The folders of the data uses `reloaded` (which a data update
    reads again) are not looked at."""
    from . import wording

    try:
        record = read_record(flow, 1)
    except DamagedRecord:
        return
    recorded = record.get("data_files") if record is not None else None
    if not isinstance(recorded, dict):
        return
    reloaded = {str(use) for use in reloaded}
    changed = [entry for entry in _changed_files(flow, recorded) if entry[0] not in reloaded]
    if not changed:
        return
    try:
        end = max(1, int(math.floor(float(flow.end_step))))
    except (AttributeError, TypeError, ValueError):
        end = 10
    uses = []
    for use, _, _ in changed:
        if use not in uses:
            uses.append(use)
    named = ", ".join(wording[key] % path for _, path, key in changed)
    print(wording["3001"] % (named, end, uses))


def _data_changes(flow, record):
    """The data sets ("name(use)") that changed, appeared or went since the step of `record` read
    them (or, of those that widened its bins, whose ranges changed); none for a record without them
    (written before they were kept, or by step 1)."""
    if record is None:
        return []
    changed = []
    for key, whole, kind in (("data_read", record.get("data_whole") or (), "data_sets"),
                             ("data_widened", (), "data_ranges")):
        read = record.get(key)
        loaded = _loaded_data(flow, kind) if isinstance(read, dict) else None
        if loaded is None:
            continue
        for use, sets in read.items():
            now = loaded.get(use, {})
            if not isinstance(sets, dict) or not isinstance(now, dict):
                changed.append("(%s)" % use)
                continue
            names = list(sets)
            if use in whole:
                names += [name for name in now if name not in sets]
            changed += ["%s(%s)" % (name, use) for name in names
                        if now.get(name) != sets.get(name) and "%s(%s)" % (name, use) not in changed]
    return changed


def compute(flow, number, attrs, work, result_path=None, result=None):
    """Runs work() (step `number` computing) while noting the flow's attribute reads, then writes
    the step's result (atomically, when `result_path` is given) and its record. `attrs` are the
    attributes the step saves: later steps that read them build on it. `result()` gives the
    content to save once the work is done. A step that saves its result itself while it computes
    (see save_result and note_result) gets its record the same way; one that saves nothing, none."""
    _interrupts.check()  # a run that a Ctrl-C reached starts no further step
    _note_attrs(number, attrs)
    number = int(number)
    # Settings are taken before the step runs: a step may complete a setting's mapping in place.
    before = {name: _part(flow, number, name, getattr(flow, name, None)) for name in _settings_keys()}
    try:
        _compute(flow, number, work, result_path, result, before)
    except BaseException:
        _abandon_save(flow)
        raise
    _saves.pop(id(flow), None)


def _compute(flow, number, work, result_path, result, before):
    cls = type(flow)
    names = set()
    reads = {"sets": set(), "whole": set(), "widened": set()}
    _reads[id(flow)] = names
    _data_reads[id(flow)] = reads
    _written.pop(id(flow), None)
    flow.__class__ = _tracked_class(cls)
    try:
        work()
    finally:
        flow.__class__ = cls
        _reads.pop(id(flow), None)
        _data_reads.pop(id(flow), None)
        _measuring.pop(id(flow), None)
    _write_snapshot(flow)
    if result_path is not None:
        content = result()
        begin_save(flow, number, result_path)
        digest = _files.write_pickle_atomic(result_path, content)
        value = _files.value_digest(content)
    else:
        written = _written.pop(id(flow), None)
        if written is None or written[0] != number:
            _abandon_save(flow)
            return  # nothing is saved, so there is nothing to record
        result_path, digest, value = written[1], written[2], written[3]
    for name in list(names):
        names.update(_DERIVED.get(name, ()))
    record = {"step": number, "result": digest, "digest": _files.DIGEST, "result_file": os.path.basename(result_path),
              "settings": {}, "built_on": {}}
    if value is not None:
        record["value"] = value
    if _result_attrs.get("datas") == number:
        record["data_sets"] = _data_set_digests(flow, None)
        record["data_ranges"] = _range_digests(flow, None, _recorded_ranges(flow, number))
        record["data_files"] = _data_files(flow)
    else:
        _note_data_read(flow, number, record, reads)
    variables = _variables_read(flow, number)
    for name in sorted(names):
        if name in before:
            record["settings"][name] = _narrowed(name, before[name], variables)
        step = _result_attrs.get(name)
        if step is not None and step < number:
            earlier = read_record(flow, step)
            if earlier is not None and "result" in earlier:
                record["built_on"][str(step)] = _named_by(earlier)
    _write_record(flow, number, record)


def _named_by(record):
    """What the records of later steps keep of the result of `record`: the digest of its value where
    the record holds one (see _files.value_digest), else that of its file's bytes."""
    value = record.get("value")
    return value if isinstance(value, str) else record["result"]


def _names_of(record):
    """The digests by which a later step's record may name the result of `record` (see _named_by): a
    record written before values were kept names it by its bytes."""
    return {digest for digest in (record.get("result"), record.get("value")) if isinstance(digest, str)}


def save_result(flow, number, path, content):
    """Saves the result of step `number` that the step writes itself while it computes (the scores,
    saved while the report workbook is still being filled): atomically, and named in the step's
    record once the step is done."""
    begin_save(flow, number, path)
    digest = _files.write_pickle_atomic(path, content)
    _written[id(flow)] = (int(number), os.fspath(path), digest, _files.value_digest(content))
    return digest


# A save under way. Before a step's result file is replaced, the step's record is marked "saving" (a
# step without a record gets one holding the mark and the file's name alone); the record written
# once the step is done holds no mark. A save cut short (killed, interrupted, the disk full) so
# leaves the earlier result with its record, which still read as one, or a result its record does
# not name beside the mark: that is the flow's own unfinished save, told as such with the call that
# computes the step again, while a result that differs from an unmarked record was changed after
# its save. A save that fails before its file is replaced puts the record back as it was.

_saves = {}  # id(flow) -> (step, the record's bytes before its mark or None, result file, its identity)
_MARK_ALONE = frozenset({"step", "saving", "result_file", "checksum"})


def _mark_alone(record):
    """Whether `record` holds the mark of a save alone (its step had no record before)."""
    return set(record) == _MARK_ALONE and record["saving"] is True and isinstance(record["step"], int)


def _identity(path):
    """What tells the file at `path` from one put in its place (None: there is none)."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def begin_save(flow, number, path):
    """Marks the record of step `number` before `path`, the step's result file, is replaced (see
    above); compute, rewrite and the step's own failure take the mark off again."""
    number = int(number)
    record_path = _record_path(flow, number)
    try:
        with open(record_path, "rb") as fh:
            earlier = fh.read()
    except FileNotFoundError:
        earlier = None
    try:
        record = read_record(flow, number)
    except DamagedRecord:
        record = None
    if record is None or "result" not in record:
        text = _sealed({"step": number, "saving": True, "result_file": os.path.basename(os.fspath(path))})
    else:
        record["saving"] = True
        # A record written before records carried a checksum keeps its form.
        text = _sealed(record) if "checksum" in record else json.dumps(record, indent=1, sort_keys=True)
    identity = _identity(path)
    _files.write_text_atomic(record_path, text)
    _saves[id(flow)] = (number, earlier, os.fspath(path), identity)


def _abandon_save(flow):
    """After a failure of the save under way: the record as it was, unless the result file was
    replaced (the mark then tells the save was cut short). Errors here leave the mark."""
    save = _saves.pop(id(flow), None)
    if save is None:
        return
    number, earlier, path, identity = save
    if _identity(path) != identity:
        return
    with contextlib.suppress(Exception):
        if earlier is None:
            os.remove(_record_path(flow, number))
        else:
            _files.write_bytes_atomic(_record_path(flow, number), earlier)


def _cut_short(flow, number, path):
    """The refusal of the result file of step `number` at `path` whose save was cut short."""
    from . import wording

    return ValueError(wording["1419"] % (number, path, _start_call(flow, number)))


def _save_cut_short(flow, number):
    """Whether the saved result of step `number` is that of a save cut short (see above)."""
    record = read_record(flow, number)
    if record is None or record.get("saving") is not True or not isinstance(record.get("result_file"), str):
        return False
    path = os.path.join(str(flow.work_space), record["result_file"])
    try:
        if _mark_alone(record):
            return os.path.exists(path)
        return _files.file_digest(path, record.get("digest", _files.EARLIER_DIGEST)) != record["result"]
    except FileNotFoundError:
        return False
    except ValueError:
        return True  # a digest this version does not know


def note_result(flow, number, path):
    """The file at `path`, written while step `number` computed by a flow of its own (the record of
    the reject inference's results), is the step's result: its record names it with its digest."""
    try:
        digest = _files.file_digest(path)
    except FileNotFoundError:
        return  # the flow saved nothing
    _written[id(flow)] = (int(number), os.fspath(path), digest, None)


def run_steps(flow, fn):
    """Runs fn() (the steps of `start`) holding the work space's lock when the bounds compute a
    step; reading results back alone needs no lock."""
    from . import _worklock

    with _os_errors_named(flow):
        if not _computes_a_step(flow):
            return fn()
        call = "start(%s, %s)" % (flow.start_step, flow.end_step)
        with _worklock.held(flow.work_space, call), _snapshot_due(flow):
            return fn()


_snapshots_due = set()  # id(flow) of the flows whose running call writes the settings snapshot with its first result


@contextlib.contextmanager
def _snapshot_due(flow):
    outer = id(flow) not in _snapshots_due
    _snapshots_due.add(id(flow))
    try:
        yield
    finally:
        if outer:
            _snapshots_due.discard(id(flow))


def _write_snapshot(flow):
    """Writes the settings the flow was built with (`insts`) into 0_insts.pkl with the first result
    of a call: under the work space's lock, so a flow that is refused there, fails before it has a
    result, or only reads results back leaves the snapshot of the flow that wrote the results."""
    if id(flow) not in _snapshots_due:
        return
    _snapshots_due.discard(id(flow))
    insts = getattr(flow, "insts", None)
    if insts is not None:
        _files.write_pickle_atomic("%s/0_insts.pkl" % flow.work_space, insts)


@contextlib.contextmanager
def _os_errors_named(flow):
    """An error of the operating system about a file of the work space gets a note naming the work
    space and the file (the error itself may name a temporary file, or no file at all)."""
    try:
        yield
    except OSError as error:
        _files.name_os_error(error, getattr(flow, "work_space", None))
        raise


def changes(flow, number):
    """What changed since step `number` computed its saved result: (settings, earlier steps)."""
    record = read_record(flow, number)
    if record is None:
        return [], []
    settings = sorted(name for name, recorded in record.get("settings", {}).items()
                      if _part_changed(flow, name, recorded))
    steps = []
    for step, digest in sorted(record.get("built_on", {}).items(), key=lambda item: int(item[0])):
        earlier = read_record(flow, int(step))
        if earlier is not None and digest not in _names_of(earlier):
            steps.append(int(step))
    return settings, steps


def _start_call(flow, number):
    try:
        end = int(math.floor(float(flow.end_step)))
    except (AttributeError, TypeError, ValueError):
        end = number
    # Refused while re-binning or a data update runs: the steps after those it already rewrote are
    # out of date too, so the call begins with them.
    rewritten = _rewrites.get(id(flow))
    if rewritten is not None:
        end = 10  # the steps after those a re-binning or data update reads are all to be refreshed
    if rewritten:
        number = min(number, min(rewritten) + 1)
    return "start(%d, %d)" % (number, max(number, end))


def _computes_a_step(flow):
    """Whether the running `start` call computes any step: one that only reads results back
    (`load_step`) writes nothing, so it needs no lock and checks no setting."""
    try:
        return math.floor(float(flow.end_step)) >= math.ceil(float(flow.start_step))
    except (AttributeError, TypeError, ValueError):
        return True


def load(flow, number, attrs, work):
    """Reads step `number` back through work(), after checking that its saved result is not out
    of date; a missing result file names the step and the `start` call that computes it."""
    from . import wording

    number = int(number)
    settings, steps = changes(flow, number)
    data = _data_changes(flow, read_record(flow, number))
    if not _computes_a_step(flow):
        # Reading results back is looking at a run: the flow's settings may differ from that run's,
        # but results that were not computed one from the other (copied in from another work
        # space, or kept across a later change) are not one run.
        settings = []
    if settings or steps or data:
        raise _refusal_out_of_date(flow, number, settings, steps, data)
    try:
        work()
    except FileNotFoundError as error:
        # A work space without any saved step is most likely not the one meant (a misspelt or moved
        # folder, which the constructor has just made): computing there would build a new model.
        if _holds_step_files(flow.work_space):
            text = wording["1404"] % (number, flow.work_space, _start_call(flow, number))
        else:
            text = wording["work_space_holds_no_results"] % (flow.work_space, number, _start_call(flow, number))
        raise FileNotFoundError(error.errno, text, error.filename) from error
    _note_attrs(number, attrs)
    if _result_attrs.get("datas") == number:
        tell_changed_files(flow)


def _refusal_out_of_date(flow, number, settings, steps, data):
    """The refusal of the saved result of step `number`, out of date since it was computed: the
    earlier `steps` and the `data` sets it read changed since, and its `settings`."""
    from . import wording
    from ._messages import counted

    why = []
    if steps:
        why.append(wording[counted("1402", len(steps))] % ", ".join(str(step) for step in steps))
    if data:
        why.append(wording[counted("3000", len(data))] % ", ".join(data))
    if settings:
        why.append(wording[counted("1403", len(settings))] % ", ".join(settings))
    return ValueError(wording["1401"] % (number, "; ".join(why), _start_call(flow, number)))


# The settings step 1 reads that a re-binning or a data update applies again itself: the special
# values, which step 1 reads only to check the order lists of the ordered categories and which the
# re-binning bins with.
_APPLIED_AGAIN = frozenset({"spec_value", "default_spec_value"})


def check_read_back(flow, reloaded=()):
    """Before a re-binning or a data update works on step 1's data (in memory or saved): a setting
    step 1 read that changed since (the target, the weights, the excluded columns, the categories, a
    data folder, ...) is refused as start refuses to read step 1 back, naming it and the `start(...)`
    call that loads the data again. Not refused: what the call applies again itself, the special
    values and the folders of the data uses `reloaded` (a data update loads them from their
    folders as now set)."""
    settings, _ = changes(flow, 1)
    again = _APPLIED_AGAIN | {_DATA_FOLDERS[str(use)] for use in reloaded if str(use) in _DATA_FOLDERS}
    settings = [name for name in settings if name not in again]
    if settings:
        raise _refusal_out_of_date(flow, 1, settings, [], [])


def _holds_step_files(work_space):
    """Whether the work space holds a file of any step (a result, a record or a workbook of step 1
    or later, or of the reject inference); the settings snapshot of the constructor does not count."""
    try:
        names = os.listdir(work_space)
    except OSError:
        return False
    return any(name.startswith("rej_") or (name.split("_", 1)[0].isdigit() and int(name.split("_", 1)[0]) > 0)
               for name in names)


def read_result(flow, path):
    """Unpickles the saved step result at `path`. A file that differs from what its step wrote
    (a half-copied work space, a disk fault, a bit flipped in a copy, a file replaced from outside)
    is refused naming the file and the `start` call that computes it again: the file is hashed
    before it is unpickled, since unpickling damaged data may even crash the interpreter. A file that
    does not unpickle, with a record or without one, is named the same way."""
    from . import wording

    path = os.fspath(path)
    try:
        number = int(os.path.basename(path).split("_", 1)[0])
    except ValueError:
        number = None

    def damaged(reason):
        return ValueError(wording["1409"] % (number, path, reason, _start_call(flow, number)))

    record = read_record(flow, number) if number is not None else None
    named = record is not None and record.get("result_file") == os.path.basename(path)
    checked = named and "result" in record
    cut_short = named and record.get("saving") is True
    if number is not None and not named and os.path.exists(path):
        _refuse_unrecorded(flow, number, path)
    try:
        with open(path, "rb") as fh:
            if cut_short and not checked:
                raise _cut_short(flow, number, path)
            if not checked:
                return _checked_load(fh, None, None, damaged, number is None)
            differs = (lambda: _cut_short(flow, number, path)) if cut_short else None
            return _checked_load(fh, record["result"], record.get("digest", _files.EARLIER_DIGEST), damaged, False,
                                 differs)
    except OSError as error:
        if not isinstance(error, FileNotFoundError):
            _files.name_os_error(error, getattr(flow, "work_space", None), path)
        raise


def _recorded_around(folder, number):
    """Whether the folder's records of this version (those carrying a checksum, see _checksum) tell
    that step `number` had a record of its own: steps compute in order and each saves its record with
    its result, so a record of an earlier step, or one of a later step built on step `number`, does.
    A work space of an earlier version holds no such record; one whose later steps this version
    computed again over results of an earlier version holds records of later steps alone, built on
    none of those results."""
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        head = name[: -len("_record.json")] if name.endswith("_record.json") else ""
        if not head.isdigit() or int(head) == number:
            continue
        try:
            with open(os.path.join(folder, name), "rb") as fh:
                record = json.loads(fh.read().decode("utf-8"))
        except (OSError, ValueError, RecursionError):
            continue
        if not isinstance(record, dict) or "checksum" not in record:
            continue
        built_on = record.get("built_on")
        if int(head) < number or (isinstance(built_on, dict) and str(number) in built_on):
            return True
    return False


def _refuse_unrecorded(flow, number, path):
    """Refuses the result file of step `number` at `path` that has no record of its own where the
    work space's records tell that it had one (see _recorded_around): it was put there from outside
    (another run's file with its record gone, a planted file) and is not unpickled, which would run
    whatever code it holds. A work space of an earlier version loads as before."""
    from . import wording

    if _recorded_around(str(flow.work_space), number):
        raise ValueError(wording["result_without_record"] % (number, path, _record_path(flow, number),
                                                              _start_call(flow, number)))


def check_result(flow, number, path):
    """Checks the result file of step `number` at `path` against the step's record without reading
    it (a result that the step's own loading reads, such as the record of the reject inference's
    results): a file that differs is refused as read_result refuses it."""
    from . import wording

    path = os.fspath(path)
    record = read_record(flow, number)
    if record is None or record.get("result_file") != os.path.basename(path):
        if os.path.exists(path):
            _refuse_unrecorded(flow, number, path)
        return
    cut_short = record.get("saving") is True
    try:
        if "result" not in record:
            same = not (cut_short and os.path.exists(path))  # a result without its record, or none
        else:
            same = _files.file_digest(path, record.get("digest", _files.EARLIER_DIGEST)) == record["result"]
    except ValueError:
        same = False  # a digest this version does not know
    except OSError as error:
        if not isinstance(error, FileNotFoundError):
            _files.name_os_error(error, getattr(flow, "work_space", None), path)
        raise
    if not same and cut_short:
        raise _cut_short(flow, number, path)
    if not same:
        raise ValueError(wording["1409"] % (number, path, wording["1410"], _start_call(flow, number)))


# The reject inference saves eight result files at once. Its record is written twice: first marking
# a save under way, last naming every file of the set with its digest. A save cut short (killed, the
# disk full) leaves the first, so a set holding files of two runs is refused, not read back as one.


def _sealed(record):
    record["checksum"] = _checksum(record)
    return json.dumps(record, indent=1, sort_keys=True)


def save_set(record_path, files):
    """Saves `files` ((path, content) pairs) as one set recorded in `record_path` (see above)."""
    _files.write_text_atomic(record_path, _sealed({"complete": False}))
    saved = {}
    for path, content in files:
        saved[os.path.basename(os.fspath(path))] = _files.write_pickle_atomic(path, content)
    _files.write_text_atomic(record_path, _sealed({"complete": True, "digest": _files.DIGEST, "files": saved}))


def _set_record(record_path):
    """The record of a set of results, or None where there is none (a work space written before sets
    were recorded); raises ValueError naming a record that cannot be trusted."""
    from . import wording

    def refused(reason):
        return ValueError(wording["1411"] % (record_path, reason))

    record = _read_json(record_path, refused)
    if record is _NO_FILE:
        return None
    if not isinstance(record, dict) or record.get("checksum") != _checksum(record):
        raise refused(wording["1417"] if isinstance(record, dict) else wording["1416"])
    if record.get("complete") is not True:
        raise ValueError(wording["1420"] % record_path)
    files = record.get("files")
    if not isinstance(record.get("digest"), str) or not isinstance(files, dict) \
            or not all(isinstance(digest, str) for digest in files.values()):
        raise refused(wording["1416"])
    return record


def check_set(record_path):
    """Refuses a set whose record cannot be trusted or whose save did not complete (see _set_record)."""
    _set_record(record_path)


def read_set_file(record_path, path):
    """Unpickles `path`, one file of the set recorded in `record_path`, after checking that it is the
    file the set's save wrote; a damaged file, a set whose save did not complete, or a file that does
    not unpickle is refused naming the file and the `start` call that computes the set again."""
    from . import wording

    path = os.fspath(path)
    record = _set_record(record_path)

    def damaged(reason):
        return ValueError(wording["1411"] % (path, reason))

    expected = None
    if record is None and _recorded_around(os.path.dirname(os.path.abspath(path)), REJECT_STEP):
        raise ValueError(wording["set_without_record"] % (path, record_path))
    if record is not None:
        expected = record["files"].get(os.path.basename(path))
        if expected is None:
            raise ValueError(wording["1411"] % (record_path, wording["1416"]))
    with open(path, "rb") as fh:
        return _checked_load(fh, expected, record and record["digest"], damaged, False)


def _checked_load(fh, expected, algorithm, damaged, plain, differs=None):
    """Unpickles the open binary file `fh` after checking its bytes against the digest `expected`
    (None: nothing to check against) made with `algorithm`; one open file for the hash and the
    unpickling, so a file replaced meanwhile cannot slip in. damaged(reason) makes the error naming
    the file, differs() (when given) that of bytes other than expected; `plain`: the unpickler's
    errors travel on as they are (a file no step wrote)."""
    from . import wording

    if expected is not None:
        try:
            same = _files.stream_digest(fh, algorithm) == expected
        except ValueError:
            same = False  # a digest this version does not know
        if not same:
            raise (differs() if differs is not None else damaged(wording["1410"])) from None
        fh.seek(0)
    try:
        return pickle.load(fh)
    except OSError:
        raise
    except MemoryError:
        if expected is not None or plain:
            raise  # the very bytes the step wrote: memory is short, nothing is damaged
        raise damaged(_reason(MemoryError())) from None
    except Exception as error:
        if plain:
            raise
        raise damaged(_reason(error)) from error


def _reason(error):
    text = str(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


# Re-binning and data update rewrite some step results outside `start`. While one runs, the steps it
# rewrote are noted with the digest their result had before and has now: a record that was built on
# the earlier result follows to the new one; a record already out of date stays so.
class _Rewrites(dict):
    """step -> (digests before, digest now) of the results one re-binning or data update rewrote: the
    digests by which a record may name the result it replaced (see _names_of), and the one a
    record names the new result by (see _named_by)."""

    keep_settings = False
    reloaded = ()  # the data uses a data update loaded again from their folders

    def __init__(self):
        super().__init__()
        self.widened = set()  # (use, name) of the data sets that widened the bins being measured
        self.gone = set()  # the labels those bins held before they were widened
        self.widened_steps = {}  # rewritten step whose bins were widened -> the labels gone from them


_rewrites = {}  # id(flow) -> _Rewrites, while the flow re-bins or updates its data


def rewriting(flow, call, keep_settings, fn):
    """Runs fn() (re-binning or a data update, `call` naming it) holding the work space's lock,
    noting the step results it rewrites (see rewrite and settle). `keep_settings`: the operation
    learns nothing under the settings (a data update recomputes statistics under the trained bins),
    so a setting changed since a rewritten step ran still makes that step out of date. Otherwise
    (re-binning) the operation applies the current settings to some variables while the others keep
    the earlier ones: a setting that differs between the two no longer describes the whole result,
    and is no longer checked for that step."""
    from . import _worklock

    with _os_errors_named(flow), _worklock.held(flow.work_space, call), _snapshot_due(flow):
        _check_recorded(flow, _REWRITTEN_STEPS)
        outer = id(flow) not in _rewrites
        if outer:
            _rewrites[id(flow)] = _Rewrites()
            _rewrites[id(flow)].keep_settings = bool(keep_settings)
        cls = type(flow)
        if outer:
            flow.__class__ = _tracked_class(cls)  # the data sets that widen the bins are noted
        try:
            return fn()
        finally:
            if outer:
                flow.__class__ = cls
                _rewrites.pop(id(flow), None)


# The steps whose results re-binning and data update read and write again.
_REWRITTEN_STEPS = (1, 2, 5, 6)


def _check_recorded(flow, numbers):
    """Refuses, before anything is read or written, a result file of the steps `numbers` that has no
    record of its own where the work space's records tell that it had one (see _refuse_unrecorded)."""
    folder = str(flow.work_space)
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return
    for number in numbers:
        files = [name for name in names if name.startswith("%d_" % number) and name.endswith(".pkl")]
        if not files:
            continue
        try:
            record = read_record(flow, number)
        except DamagedRecord:
            continue  # named when the result is read
        for name in files:
            if record is None or record.get("result_file") != name:
                _refuse_unrecorded(flow, number, os.path.join(folder, name))


def note_reloaded(flow, uses):
    """Inside `rewriting`: the data update loads `uses` again from their folders (see rewrite)."""
    rewritten = _rewrites.get(id(flow))
    if rewritten is not None:
        rewritten.reloaded = tuple(str(use) for use in uses)


def _follow(record, rewritten):
    """Moves the record's earlier results that were rewritten to their new digests, where the record
    was built on the result they replaced. True when the record changed."""
    changed = False
    built_on = record.get("built_on", {})
    for step, digest in built_on.items():
        before_now = rewritten.get(int(step))
        if before_now is not None and digest in before_now[0] and before_now[1] != digest:
            built_on[step] = before_now[1]
            changed = True
    return changed


def rewrite(flow, number, path, content):
    """Writes the result of step `number` again outside the step (inside `rewriting`) and brings its
    own record up to date: the new digest, its settings as `rewriting` says, and the earlier results
    it was built on where they were rewritten too. The records of the other steps are not touched
    here, so the steps after it read as out of date until computed again."""
    number = int(number)
    _write_snapshot(flow)
    record = read_record(flow, number)
    if record is None or "result" not in record:
        digest = _files.write_pickle_atomic(path, content)
        _rewrites.get(id(flow), _Rewrites())[number] = (frozenset(), digest)  # from before records: nothing to follow
        return
    begin_save(flow, number, path)
    try:
        _rewrite(flow, number, path, content, record)
    except BaseException:
        _abandon_save(flow)
        raise
    _saves.pop(id(flow), None)


def _rewrite(flow, number, path, content, record):
    digest = _files.write_pickle_atomic(path, content)
    value = _files.value_digest(content)
    rewritten = _rewrites.get(id(flow), _Rewrites())
    before = _names_of(record)
    record["result"] = digest
    record.pop("value", None)
    if value is not None:
        record["value"] = value
    rewritten[number] = (before, _named_by(record))
    record["digest"] = _files.DIGEST
    record["result_file"] = os.path.basename(os.fspath(path))
    record["step"] = number
    record.pop("result_state", None)  # kept by earlier versions, which hashed only when it differed
    record.pop("saving", None)
    if "data_sets" in record or _result_attrs.get("datas", 1) == number:
        # The data update renews the digests of the uses it loaded again; a record written before
        # digests were kept gets them all.
        earlier = record.get("data_sets") if isinstance(record.get("data_sets"), dict) else None
        record["data_sets"] = _data_set_digests(flow, set(rewritten.reloaded) if earlier else None, earlier)
        ranges = record.get("data_ranges") if isinstance(record.get("data_ranges"), dict) else None
        record["data_ranges"] = _range_digests(flow, set(rewritten.reloaded) if ranges else None, ranges)
        files = record.get("data_files") if isinstance(record.get("data_files"), dict) else None
        record["data_files"] = _data_files(flow, set(rewritten.reloaded) if files else None, files)
    if not rewritten.keep_settings:
        _rebinned_settings(flow, record.get("settings", {}))
    for use in rewritten.reloaded:
        # The data of a use loaded again come from its folder as now set, whatever step 1 loaded.
        name = _DATA_FOLDERS.get(use)
        if name is not None and name in record["settings"]:
            record["settings"][name] = _part(flow, number, name, getattr(flow, name, None))
    if rewritten.widened:
        _note_widened(flow, record, rewritten.widened)
        rewritten.widened.clear()
        rewritten.widened_steps[number] = set(rewritten.gone)
        rewritten.gone.clear()
    _follow(record, rewritten)
    _write_record(flow, number, record)


def _rebinned_settings(flow, settings):
    """The settings of a record whose result a re-binning rewrote: the entries of the re-binned
    variables take their current values, the other variables keep theirs (their bins were made with
    them); a setting read whole that changed no longer describes the whole result and is dropped."""
    cols = getattr(flow, "redo_bins_cols", None)
    rebinned = None if not cols else {_key_text(col) for col in cols}  # none listed: every variable
    for name, recorded in list(settings.items()):
        if not _part_changed(flow, name, recorded):
            continue
        current = _entry_digests(getattr(flow, name, None))
        if isinstance(recorded, dict) and isinstance(recorded.get("variables"), dict) and current is not None:
            variables = recorded["variables"]
            for text in variables:
                if rebinned is None or text in rebinned:
                    variables[text] = current.get(text)
            continue
        if not (isinstance(recorded, dict) and recorded.get("every_key") and isinstance(recorded.get("entries"), dict)
                and current is not None):
            del settings[name]
            continue
        entries = recorded["entries"]
        for text in set(entries) | set(current):
            if rebinned is not None and text not in rebinned:
                continue
            if text in current:
                entries[text] = current[text]
            else:
                entries.pop(text, None)


def first_to_compute(flow, first):
    """The step from which `start(..., 10)` must compute once results up to `first` - 1 are kept:
    `first`, or an earlier step whose saved result is already out of date, so that the call a flow
    advises succeeds."""
    first = int(first)
    for step in range(1, first):
        if _out_of_date(flow, step):
            return step
    return first


def holds_current_results(flow, first, last=10):
    """Whether each step from `first` to `last` holds a saved result whose record tells that nothing
    it was computed from has changed since (settings, earlier results, data sets): then
    `start(first, last)` would compute them again from the same inputs. A step without a result or
    a record (a work space written before records were kept), or one whose record is damaged, needs
    its run."""
    for number in range(int(first), int(last) + 1):
        try:
            record = read_record(flow, number)
        except DamagedRecord:
            return False
        if record is None or "result" not in record or not isinstance(record.get("result_file"), str):
            return False
        if not os.path.exists(os.path.join(str(flow.work_space), record["result_file"])):
            return False
        if _out_of_date(flow, number):
            return False
    return True


def _out_of_date(flow, number):
    try:
        record = read_record(flow, number)
        return any(changes(flow, number)) or bool(_data_changes(flow, record)) \
            or _save_cut_short(flow, number) or (record is None and _unrecorded(flow, number))
    except DamagedRecord:
        return True  # a record that cannot be trusted: the step is computed again


def _unrecorded(flow, number):
    """Whether step `number` has a result file without the record the work space's records tell it
    had (such a result is refused, see _refuse_unrecorded)."""
    folder = str(flow.work_space)
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    prefix = "%d_" % number
    return any(name.startswith(prefix) and name.endswith(".pkl") for name in names) \
        and _recorded_around(folder, number)


def settle(flow, through):
    """After a complete data update: the steps up to `through` that it kept (did not rewrite) count
    as built on the updated results, where they were built on the ones replaced. Their settings
    are still checked, and a step already out of date stays so."""
    rewritten = _rewrites.get(id(flow), _Rewrites())
    for step in range(1, int(through) + 1):
        if step in rewritten:
            continue
        try:
            record = read_record(flow, step)
        except DamagedRecord:
            continue  # stays untrusted: the call the update advises computes the step again
        # Bins that the update widened have other labels than a kept result made with them may
        # show (an event-rate table by bin): that result is out of date; one without them is not.
        followed = rewritten
        gone = set()
        for widened, labels in rewritten.widened_steps.items():
            if record is not None and str(widened) in record.get("built_on", {}):
                gone |= labels
        if gone and _result_holds(flow, record, gone):
            followed = {number: digests for number, digests in rewritten.items()
                        if number not in rewritten.widened_steps}
        if record is not None and _follow(record, followed):
            _write_record(flow, step, record)


def _result_holds(flow, record, labels):
    """Whether the saved result named in `record` holds any of the texts `labels` (as a key, a value,
    or a label or cell of a table); a result that cannot be read counts as holding them."""
    import pandas as pd

    def holds(value):
        if isinstance(value, str):
            return value in labels
        if isinstance(value, pd.DataFrame):
            return holds(list(value.index)) or holds(list(value.columns)) \
                or any(holds(list(value.iloc[:, i])) for i in range(value.shape[1]) if value.dtypes.iloc[i] == object)
        if isinstance(value, pd.Series):
            return holds(list(value.index)) or (value.dtype == object and holds(list(value)))
        if isinstance(value, pd.Index):
            return holds(list(value))
        if isinstance(value, collections.abc.Mapping):
            return any(holds(key) or holds(item) for key, item in value.items())
        if isinstance(value, (list, tuple, set, frozenset)):
            return any(holds(item) for item in value)
        return False

    try:
        return holds(read_result(flow, os.path.join(str(flow.work_space), record["result_file"])))
    except Exception:
        return True


def stale_steps(flow, numbers):
    """The steps among `numbers` whose saved results are out of date (see changes)."""
    return [number for number in numbers if _out_of_date(flow, number)]
