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

The digest also tells a result file damaged from outside (a half-copied work space, a disk fault):
loading names the file and the `start` call that computes it again (see read_result).

A result without a record file (a work space written before records were kept) loads unchecked.
"""

import contextlib
import hashlib
import json
import math
import os
import pickle

from . import _files

# Settings that decide where or how fast things run, not what the results are.
_NOT_INPUTS = frozenset({"work_space", "no_cores"})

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
    return hashlib.blake2b(data, digest_size=16).hexdigest()


def _settings_digests(flow):
    return {name: _value_digest(getattr(flow, name, None)) for name in _settings_keys()}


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
        return
    # Settings are taken before the step runs: a step may complete a setting's mapping in place.
    before = _settings_digests(flow)
    cls = type(flow)
    names = set()
    _reads[id(flow)] = names
    flow.__class__ = _tracked_class(cls)
    try:
        work()
    finally:
        flow.__class__ = cls
        _reads.pop(id(flow), None)
    digest = _files.write_pickle_atomic(result_path, result())
    number = int(number)
    record = {"step": number, "result": digest, "result_file": os.path.basename(result_path),
              "result_state": _file_state(result_path), "settings": {}, "built_on": {}}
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

    if not _computes_a_step(flow):
        return fn()
    call = "start(%s, %s)" % (flow.start_step, flow.end_step)
    with _worklock.held(flow.work_space, call):
        return fn()


def changes(flow, number):
    """What changed since step `number` computed its saved result: (settings, earlier steps)."""
    record = read_record(flow, number)
    if record is None:
        return [], []
    now = _settings_digests(flow)
    settings = sorted(name for name, digest in record.get("settings", {}).items() if now.get(name) != digest)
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
    (`load_step`) mixes nothing, and is how re-binning and data update get their inputs."""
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
    settings, steps = changes(flow, number) if _computes_a_step(flow) else ([], [])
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


def _file_state(path):
    status = os.stat(path)
    return [status.st_size, status.st_mtime_ns]


def read_result(flow, path):
    """Unpickles the saved step result at `path`. A file that differs from what its step wrote
    (a half-copied work space, a disk fault, a file replaced from outside) is refused naming the
    file and the `start` call that computes it again. Its digest is taken only when the file's size
    or time differs from the record (hashing costs more than unpickling a large data set); a file
    that does not unpickle is named the same way."""
    from . import wording

    path = os.fspath(path)
    try:
        number = int(os.path.basename(path).split("_", 1)[0])
    except ValueError:
        number = None
    record = read_record(flow, number) if number is not None else None
    if record is not None and record.get("result_file") == os.path.basename(path) and "result" in record:
        state = record.get("result_state")
        try:
            now = _file_state(path)
        except OSError:
            now = state  # opening it raises the real error
        if state is not None and now != state:
            if now[0] != state[0] or _files.file_digest(path) != record["result"]:
                raise ValueError(wording["1409"] % (number, path, wording["1410"], _start_call(flow, number)))
            # Same bytes under a new time (a copied work space): remember, so the next load trusts
            # it; only a flow holding the work space's lock writes there.
            from . import _worklock

            if _worklock.holds(flow.work_space):
                record["result_state"] = now
                with contextlib.suppress(OSError):
                    _write_record(flow, number, record)
    try:
        with open(path, "rb") as fh:
            return pickle.load(fh)
    except (pickle.UnpicklingError, EOFError) as error:
        if number is None:
            raise
        raise ValueError(wording["1409"] % (number, path, error, _start_call(flow, number))) from error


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

    with _worklock.held(flow.work_space, call):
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
    record = read_record(flow, number)
    digest = _files.write_pickle_atomic(path, content)
    rewritten = _rewrites.get(id(flow), _Rewrites())
    if record is None or "result" not in record:
        rewritten[number] = (None, digest)  # a work space from before records: nothing to follow
        return
    rewritten[number] = (record["result"], digest)
    record["result"] = digest
    record["result_file"] = os.path.basename(os.fspath(path))
    record["result_state"] = _file_state(path)
    if not rewritten.keep_settings:
        now = _settings_digests(flow)
        settings = record.get("settings", {})
        for name in [name for name in settings if now.get(name) != settings[name]]:
            del settings[name]
    _follow(record, rewritten)
    _write_record(flow, number, record)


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
