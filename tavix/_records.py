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
parts (see _PARTS), so a change elsewhere in the setting leaves the step current. Records written
before hold whole settings, and are compared as they were.

The digest also tells a result file damaged from outside (a half-copied work space, a disk fault, a
bit flipped in a copy): every read hashes the file first and names the file and the `start` call
that computes it again (see read_result).

A result without a record file (a work space written before records were kept) loads unchecked,
except that a file that does not unpickle is named the same way.
"""

import collections.abc
import contextlib
import json
import math
import os
import pickle

from . import Config, _files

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

_reads = {}  # id(flow) -> set of attribute names read while a step computes
_tracked_classes = {}  # flow class -> its reading-noting subclass
_result_attrs = {}  # attribute name -> number of the step that saves it


def _settings_keys():
    from . import Config

    return frozenset(entry[1] for entry in Config._SETTINGS) - _NOT_INPUTS


def _value_digest(value):
    try:
        data = pickle.dumps(value, protocol=4)
    except Exception:
        data = repr(value).encode("utf-8", "backslashreplace")
    digest = _files.new_digest(_files.EARLIER_DIGEST)  # settings keep their digest: old records compare
    digest.update(data)
    return digest.hexdigest()


def _settings_digests(flow):
    return {name: _value_digest(getattr(flow, name, None)) for name in _settings_keys()}


def _key_text(key):
    return repr(key)


def _entry_digests(value):
    """key text -> digest of each entry of a mapping setting, or None when it is no mapping."""
    if not isinstance(value, collections.abc.Mapping):
        return None
    return {_key_text(key): _value_digest(entry) for key, entry in value.items()}


def _part(flow, number, name, value):
    """What step `number` reads of setting `name` holding `value` (see _PARTS), as its record keeps
    it: a digest of the whole value, or a mapping of the parts."""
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


def _part_changed(flow, name, recorded, now):
    """Whether setting `name` differs from what a record holds of it; `now` are the digests of the
    whole settings (a record written before parts were kept holds the whole digest)."""
    if isinstance(recorded, str):
        return now.get(name) != recorded
    if not isinstance(recorded, dict):
        return True
    value = getattr(flow, name, None)
    if "keys" in recorded:
        return not isinstance(value, collections.abc.Mapping) or _value_digest(list(value)) != recorded["keys"]
    entries = recorded.get("entries")
    if not isinstance(entries, dict):
        return True
    if recorded.get("every_key"):
        return _entry_digests(value) != entries
    value = value or {}
    if not isinstance(value, collections.abc.Mapping):
        return True
    current = {_key_text(key): entry for key, entry in value.items()}
    return any(_value_digest(current.get(text)) != digest for text, digest in entries.items())


def _record_path(flow, number):
    return "%s/%d_record.json" % (flow.work_space, number)


def read_record(flow, number):
    """The record of step `number` in the flow's work space, or None where there is none."""
    if getattr(flow, "work_space", None) is None:
        return None
    try:
        with open(_record_path(flow, number), encoding="utf-8") as fh:
            record = json.load(fh)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def _write_record(flow, number, record):
    _files.write_text_atomic(_record_path(flow, number), json.dumps(record, indent=1, sort_keys=True))


def _tracked_class(cls):
    tracked = _tracked_classes.get(cls)
    if tracked is None:
        base_get = cls.__getattribute__

        def __getattribute__(self, name):
            names = _reads.get(id(self))
            if names is not None:
                names.add(name)
            return base_get(self, name)

        tracked = type(cls.__name__, (cls,), {"__getattribute__": __getattribute__, "__module__": cls.__module__,
                                              "__qualname__": cls.__qualname__})
        _tracked_classes[cls] = tracked
    return tracked


def _note_attrs(number, attrs):
    for name in attrs:
        _result_attrs[name] = int(number)


def compute(flow, number, attrs, work, result_path=None, result=None):
    """Runs work() (step `number` computing) while noting the flow's attribute reads, then writes
    the step's result (atomically, when `result_path` is given) and its record. `attrs` are the
    attributes the step saves: later steps that read them build on it. `result()` gives the
    content to save once the work is done."""
    _note_attrs(number, attrs)
    if result_path is None:
        # Nothing is saved, so there is nothing to record.
        work()
        _write_snapshot(flow)
        return
    number = int(number)
    # Settings are taken before the step runs: a step may complete a setting's mapping in place.
    before = {name: _part(flow, number, name, getattr(flow, name, None)) for name in _settings_keys()}
    cls = type(flow)
    names = set()
    _reads[id(flow)] = names
    flow.__class__ = _tracked_class(cls)
    try:
        work()
    finally:
        flow.__class__ = cls
        _reads.pop(id(flow), None)
    _write_snapshot(flow)
    digest = _files.write_pickle_atomic(result_path, result())
    record = {"step": number, "result": digest, "digest": _files.DIGEST, "result_file": os.path.basename(result_path),
              "settings": {}, "built_on": {}}
    for name in sorted(names):
        if name in before:
            record["settings"][name] = before[name]
        step = _result_attrs.get(name)
        if step is not None and step < number:
            earlier = read_record(flow, step)
            if earlier is not None and "result" in earlier:
                record["built_on"][str(step)] = earlier["result"]
    _write_record(flow, number, record)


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
        name_os_error(error, getattr(flow, "work_space", None))
        raise


def name_os_error(error, work_space, path=None):
    """Adds to `error` (an OSError) the note naming `work_space` and the file it concerns (`path`, or
    the error's own file names), unless it names them already."""
    from . import wording

    if work_space is None:
        return
    folder = os.path.realpath(str(work_space))
    files = [os.fspath(path)] if path is not None else [f for f in (error.filename, error.filename2) if f is not None]
    files = [f for f in files if isinstance(f, (str, bytes, os.PathLike))]
    inside = [f for f in files if os.path.realpath(os.fsdecode(f)).startswith(folder + os.sep)]
    if path is None and not inside:
        return  # not a file of the work space (a data folder, a workbook elsewhere)
    note = wording["1413"] % (os.fsdecode((inside or files)[-1]) if (inside or files) else "?", work_space)
    if note not in getattr(error, "__notes__", ()) and str(work_space) not in str(error.strerror or ""):
        error.add_note(note)


def changes(flow, number):
    """What changed since step `number` computed its saved result: (settings, earlier steps)."""
    record = read_record(flow, number)
    if record is None:
        return [], []
    now = _settings_digests(flow)
    settings = sorted(name for name, recorded in record.get("settings", {}).items()
                      if _part_changed(flow, name, recorded, now))
    steps = []
    for step, digest in sorted(record.get("built_on", {}).items(), key=lambda item: int(item[0])):
        earlier = read_record(flow, int(step))
        if earlier is not None and earlier.get("result") != digest:
            steps.append(int(step))
    return settings, steps


def _start_call(flow, number):
    try:
        end = int(math.floor(float(flow.end_step)))
    except (AttributeError, TypeError, ValueError):
        end = number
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
    from ._messages import counted

    number = int(number)
    settings, steps = changes(flow, number)
    if not _computes_a_step(flow):
        # Reading results back is looking at a run: the flow's settings may differ from that run's,
        # but results that were not computed one from the other (copied in from another work
        # space, or kept across a later change) are not one run.
        settings = []
    if settings or steps:
        why = []
        if steps:
            why.append(wording[counted("1402", len(steps))] % ", ".join(str(step) for step in steps))
        if settings:
            why.append(wording[counted("1403", len(settings))] % ", ".join(settings))
        raise ValueError(wording["1401"] % (number, "; ".join(why), _start_call(flow, number)))
    try:
        work()
    except FileNotFoundError as error:
        raise FileNotFoundError(error.errno, wording["1404"] % (number, flow.work_space, _start_call(flow, number)),
                                error.filename) from error
    _note_attrs(number, attrs)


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
    checked = record is not None and record.get("result_file") == os.path.basename(path) and "result" in record
    try:
        # One open file for the hash and the unpickling: a result replaced meanwhile cannot slip in.
        with open(path, "rb") as fh:
            if checked:
                try:
                    same = _files.stream_digest(fh, record.get("digest", _files.EARLIER_DIGEST)) == record["result"]
                except ValueError:
                    same = False  # a digest this version does not know
                if not same:
                    raise damaged(wording["1410"]) from None
                fh.seek(0)
            try:
                return pickle.load(fh)
            except OSError:
                raise
            except MemoryError:
                if checked or number is None:
                    raise  # the very bytes the step wrote: memory is short, nothing is damaged
                raise damaged(_reason(MemoryError())) from None
            except Exception as error:
                if number is None:
                    raise
                raise damaged(_reason(error)) from error
    except OSError as error:
        if not isinstance(error, FileNotFoundError):
            name_os_error(error, getattr(flow, "work_space", None), path)
        raise


def _reason(error):
    text = str(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


# Re-binning and data update rewrite some step results outside `start`. While one runs, the steps it
# rewrote are noted with the digest their result had before and has now: a record that was built on
# the earlier result follows to the new one; a record already out of date stays so.
class _Rewrites(dict):
    """step -> (digest before, digest now) of the results one re-binning or data update rewrote."""

    keep_settings = False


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
        outer = id(flow) not in _rewrites
        if outer:
            _rewrites[id(flow)] = _Rewrites()
            _rewrites[id(flow)].keep_settings = bool(keep_settings)
        try:
            return fn()
        finally:
            if outer:
                _rewrites.pop(id(flow), None)


def _follow(record, rewritten):
    """Moves the record's earlier results that were rewritten to their new digests, where the record
    was built on the result they replaced. True when the record changed."""
    changed = False
    built_on = record.get("built_on", {})
    for step, digest in built_on.items():
        before_now = rewritten.get(int(step))
        if before_now is not None and before_now[0] == digest and before_now[1] != digest:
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
    digest = _files.write_pickle_atomic(path, content)
    rewritten = _rewrites.get(id(flow), _Rewrites())
    if record is None or "result" not in record:
        rewritten[number] = (None, digest)  # a work space from before records: nothing to follow
        return
    rewritten[number] = (record["result"], digest)
    record["result"] = digest
    record["digest"] = _files.DIGEST
    record["result_file"] = os.path.basename(os.fspath(path))
    record.pop("result_state", None)  # kept by earlier versions, which hashed only when it differed
    if not rewritten.keep_settings:
        _rebinned_settings(flow, record.get("settings", {}))
    _follow(record, rewritten)
    _write_record(flow, number, record)


def _rebinned_settings(flow, settings):
    """The settings of a record whose result a re-binning rewrote: the entries of the re-binned
    variables take their current values, the other variables keep theirs (their bins were made with
    them); a setting read whole that changed no longer describes the whole result and is dropped."""
    now = _settings_digests(flow)
    cols = getattr(flow, "redo_bins_cols", None)
    rebinned = None if not cols else {_key_text(col) for col in cols}  # none listed: every variable
    for name, recorded in list(settings.items()):
        if not _part_changed(flow, name, recorded, now):
            continue
        current = _entry_digests(getattr(flow, name, None))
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
        if any(changes(flow, step)):
            return step
    return first


def settle(flow, through):
    """After a complete data update: the steps up to `through` that it kept (did not rewrite) count
    as built on the updated results, where they were built on the ones replaced. Their settings
    are still checked, and a step already out of date stays so."""
    rewritten = _rewrites.get(id(flow), {})
    for step in range(1, int(through) + 1):
        if step in rewritten:
            continue
        record = read_record(flow, step)
        if record is not None and _follow(record, rewritten):
            _write_record(flow, step, record)


def stale_steps(flow, numbers):
    """The steps among `numbers` whose saved results are out of date (see changes)."""
    return [number for number in numbers if any(changes(flow, number))]
