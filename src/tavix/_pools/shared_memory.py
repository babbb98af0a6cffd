"""How the tasks of the package's pools reach their workers, and their results come back.

The workers of a forking pool inherit what their tasks read. Those of any other pool receive it:
`pack` sends each array, Series, frame or index that several tasks of a call share (the target,
the weights) once per worker, with the pool's start, and each task's own objects (its column) with
the task, pickled as the pool hands the task over, so that no second copy of the table is built.
A task's large buffers (a column's values) are written to a file of shared memory that its worker
maps and reads in place, instead of being copied through the pool's pipe, which every worker reads
under one lock; the call's few files serve its tasks in turn, each written over once the task
before it is done. A large result comes back the same way (`returned`, `received`).
"""

import errno
import io
import itertools
import mmap
import os
import pickle
import re
import secrets
import stat
import threading

from .server import _hand_over_module_path

_kinds = None  # (the array, Series, frame and index types), once numpy and pandas are imported


def _types():
    global _kinds
    if _kinds is None:
        import numpy as np
        import pandas as pd

        _kinds = (np.ndarray, pd.Series, pd.DataFrame, pd.Index, pd.RangeIndex)
    return _kinds


# The most labels of an index of texts that is named by its labels (see _index_key).
_LABELS_MAX = 64


def _index_key(index):
    """What names an index (a Series' labels, a frame's rows or columns) among a call's objects:
    the Series a frame hands out (`X[c]`) each hold an index object of their own over one array of
    labels, which goes once; a range (never turned into labels here) by its bounds, step and name;
    a few texts in an array of objects (the columns of every bin table, each table an index of its
    own) by the texts and the name."""
    kinds = _kinds or _types()
    if type(index) is kinds[4]:
        name = index.name
        return ("range", index.start, index.stop, index.step, type(name), name)
    values = getattr(index, "_values", None)
    if values is None:
        return None
    if type(index) is kinds[3] and type(values) is kinds[0] and values.dtype.kind == "O" and len(values) <= _LABELS_MAX:
        labels = values.tolist()
        if all(type(label) is str for label in labels):
            name = index.name
            return ("labels", tuple(labels), type(name), name)
    return ("index", type(index), id(values), index.name, len(index))


# Types that hold nothing of the kinds _held looks for: most of a task's arguments are settings.
_PLAIN = frozenset((type(None), bool, int, float, complex, str, bytes))


def _held(obj, found, depth=0):
    """The arrays, Series, frames and indexes a task's arguments hold, in them or in the tuples,
    lists and dicts among them (objects the arguments themselves keep alive), and the index of each
    Series."""
    if type(obj) in _PLAIN:
        return
    kinds = _kinds or _types()
    if isinstance(obj, kinds[:4]):
        found[id(obj)] = obj
        if type(obj) is kinds[1]:
            axes = (obj.index,)
        elif type(obj) is kinds[2]:
            axes = (obj.columns, obj.index)
        else:
            return
        for axis in axes:
            key = _index_key(axis)
            if key is not None:
                found[key] = axis
    elif depth < 6 and isinstance(obj, (tuple, list)):
        for item in obj:
            _held(item, found, depth + 1)
    elif depth < 6 and isinstance(obj, dict):
        for item in obj.values():
            _held(item, found, depth + 1)


def _series(values, index, name):
    """A Series of plain numpy values rebuilt from its parts (see _TaskPickler)."""
    import pandas as pd

    return pd.Series(values, index=index, name=name, dtype=values.dtype, copy=False)


class _TaskPickler(pickle.Pickler):
    """Pickles a task's arguments or a result with each large buffer (an array's data) handed to
    `outside` instead of copied into the pickle, and a Series of plain numpy values as its values,
    index and name (a tenth of the work of pandas' own pickling, on both sides)."""

    def __init__(self, file, outside=None):
        super().__init__(file, pickle.HIGHEST_PROTOCOL, buffer_callback=outside)

    def reducer_override(self, obj):
        kinds = _kinds or _types()
        if type(obj) is kinds[1] and not obj.attrs and obj.flags.allows_duplicate_labels:
            values = obj._values
            if type(values) is kinds[0] and values.dtype.kind in "biufc":
                self._index_seen(obj.index)
                return _series, (values, obj.index, obj.name)
        elif type(obj) is kinds[2]:
            # pandas' own pickling, with the frame's columns and rows left out where shared.
            self._index_seen(obj.columns)
            self._index_seen(obj.index)
        return NotImplemented

    def _index_seen(self, index):
        pass


class _SharingPickler(_TaskPickler):
    """A _TaskPickler that leaves out the objects its call's tasks share (their places taken by
    their positions in the shared tuple); a Series' index among them by the labels it holds."""

    def __init__(self, file, shared_ids, outside=None):
        super().__init__(file, outside)
        self._shared_ids = shared_ids
        self._own = False

    def persistent_id(self, obj):
        return self._shared_ids.get(id(obj))

    def _index_seen(self, index):
        if id(index) in self._shared_ids:
            return
        at = self._shared_ids.get(_index_key(index))
        if at is not None:
            # This index object is the shared one for this pickle only (the Series holds it alive).
            if not self._own:
                self._shared_ids, self._own = dict(self._shared_ids), True
            self._shared_ids[id(index)] = at


def _pickler(file, shared_ids, outside=None):
    # Without objects to leave out, no place is asked for each object pickled (a bin table holds
    # thousands).
    if not shared_ids:
        return _TaskPickler(file, outside)
    return _SharingPickler(file, shared_ids, outside)


_PROGRESS = "progress"  # the place of the call's progress queue in a packed task (see pack)


# Where a task's large buffers go, in a file of their own that the worker maps: shared memory,
# written once and read in place, instead of a pickle copied through the pool's pipe, which every
# worker reads under one lock. Buffers below _OUTSIDE_MIN bytes go with the pickle.
_SHM_DIR = "/dev/shm"
_OUTSIDE_MIN = 1 << 16
_region_lock = threading.Lock()
_regions = itertools.count()


class _CallFiles:
    """The files of shared memory that one pooled call makes in this process, in whichever of its
    threads (the pool's thread that hands the tasks over makes most): each is named here before it
    is made. The outermost pooled call of a thread (see tvx::PooledCall) opens one as it starts and
    ends it as it ends, once its pool has gone: whatever its own clean-up left (a Ctrl-C in the middle
    of it) goes then."""

    __slots__ = ("paths",)

    def __init__(self):
        self.paths = set()

    def end(self):
        if getattr(_current, "files", None) is self:
            _current.files = None
        for path in list(self.paths):
            try:
                os.unlink(path)
            except OSError:
                continue  # removed by the call (and forgotten by the tracker) already
            _tracked(path, False)
        self.paths.clear()


_current = threading.local()  # .files: the _CallFiles of the pooled call this thread runs
_current.files = None


def call_begun():
    """The files of the pooled call that this thread begins (see _CallFiles)."""
    files = _CallFiles()
    _current.files = files
    return files


def _call_files():
    return getattr(_current, "files", None)


def _new_file(files=None):
    """(path, descriptor) of a new, empty file of shared memory of this process's, registered with
    the resource tracker so that a killed caller leaves none, and with the pooled call `files` (by
    default this thread's, if any); None where none can be made."""
    path = os.path.join(_SHM_DIR, "tavix-%d-%d-%s%s" % (os.getpid(), next(_regions), secrets.token_hex(4),
                                                          _namespace_part()))
    if files is None:
        files = _call_files()
    if files is not None:
        files.paths.add(path)  # before it exists: no moment in which the call would not remove it
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    except OSError:
        if files is not None:
            files.paths.discard(path)
        return None
    _tracked(path, True)
    return path, fd


_space = []  # this process's namespace of process ids, once read (see _pid_namespace)


def _pid_namespace():
    """The number of this process's namespace of process ids (Linux), or None: the process id in a
    file's name is that of its owner in this namespace."""
    if not _space:
        try:
            _space.append(os.stat("/proc/self/ns/pid").st_ino)
        except (OSError, AttributeError):
            _space.append(None)
    return _space[0]


def _namespace_part():
    space = _pid_namespace()
    return "" if space is None else "-%d" % space


# The names of the package's files in /dev/shm: "tavix-<owner's process id>-", then a file of tasks
# or results ("<number>-<8 hex digits>"), or a worker's note of a refusal ("refused-<its process
# id>", see tavix._pools.refusal), then the number of the owner's namespace of process ids ("-<n>";
# none in the names of earlier versions of the package).
_NAME = re.compile(r"tavix-(\d+)-(?:\d+-[0-9a-f]{8}|refused-\d+)(?:-(\d+))?")


def sweep_dead():
    """Removes the package's files in /dev/shm that a process of this user left as it ended without
    its clean-up (killed outright with its whole group, which ends the resource tracker too; a
    SIGKILL of the out-of-memory killer): those named by a process id of this namespace that no
    process holds now, or that a process started after the file was last written holds (the id was
    given again). The files of a process that runs, of another user, or of another namespace of
    process ids sharing this /dev/shm are left alone. Never fails."""
    try:
        names = os.listdir(_SHM_DIR)
        uid = os.getuid()
    except (OSError, AttributeError):
        return
    me, space, boot = os.getpid(), _pid_namespace(), []
    for name in names:
        found = _NAME.fullmatch(name)
        if found is None or int(found.group(1)) == me:
            continue
        if found.group(2) is not None and (space is None or int(found.group(2)) != space):
            continue
        path = os.path.join(_SHM_DIR, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if info.st_uid != uid or not stat.S_ISREG(info.st_mode) or _owner_runs(int(found.group(1)), info.st_mtime,
                                                                                boot):
            continue
        try:
            os.unlink(path)
        except OSError:
            pass


def _owner_runs(pid, written, boot):
    """Whether the process `pid`, which made a file last written at `written` (seconds since the
    epoch), may still run: a process of that id runs and did not start after that moment. `boot`
    holds the system's boot time once read."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass  # runs (another user's process, or one that may not be signalled): its start tells
    started = _started_at(pid, boot)
    # The boot time is known to the second, and a file's time may trail the clock by a tick.
    return started is None or started <= written + 2.0


def _started_at(pid, boot):
    """When the process `pid` started (seconds since the epoch), from /proc; None where unknown.
    `boot` holds the system's boot time once read."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        ticks = int(fields[19])  # the 22nd field of the line, the 20th after the command's name
        if not boot:
            with open("/proc/stat", "rb") as f:
                boot.append(next(int(line.split()[1]) for line in f if line.startswith(b"btime ")))
        return boot[0] + ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, StopIteration):
        return None


def _region(buffers):
    """A new file of shared memory holding the buffers one after another: its path, or None when
    there is no room for it (the buffers then go with the pickle)."""
    made = _new_file()
    if made is None:
        return None
    path, fd = made
    try:
        # Written, not mapped: a full tmpfs fails the write (ENOSPC) rather than with a bus error,
        # and no page is zeroed before it is written.
        for b in buffers:
            view = memoryview(b).cast("B")
            while len(view):
                view = view[os.write(fd, view):]
    except (OSError, ValueError, TypeError):
        os.close(fd)
        _unlink(path)
        return None
    os.close(fd)
    return path


def code_block(size):
    """(path, mapping) of a new file of shared memory of `size` zero bytes that a call's workers
    write into (see `mapped_block`), or None where there is no room for it; `drop_block` removes it."""
    if not hasattr(os, "posix_fallocate") or not os.path.isdir(_SHM_DIR):
        return None
    made = _new_file()
    if made is None:
        return None
    path, fd = made
    try:
        # Reserved before any worker writes: a full tmpfs fails here rather than with a bus error.
        os.posix_fallocate(fd, 0, size)
        mapped = mmap.mmap(fd, size)
    except (OSError, ValueError):
        os.close(fd)
        _unlink(path)
        return None
    os.close(fd)
    return path, mapped


def drop_block(path, mapped):
    """Removes the file of `code_block`."""
    _close(mapped)
    _unlink(path)


def _close(mapped):
    """Closes a mapping of the caller's; one that a view still holds goes with its last view."""
    try:
        mapped.close()
    except (BufferError, ValueError):
        pass


_block = (None, None)  # the file of `code_block` this worker mapped last, and its mapping


def mapped_block(path):
    """The writable mapping of the file `path` of `code_block`, in a worker: mapped at the first task
    that names it, kept for the next ones of the call."""
    global _block
    if _block[0] != path:
        fd = os.open(path, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
        try:
            mapped = mmap.mmap(fd, 0)
        finally:
            os.close(fd)
        _block = (path, mapped)
    return _block[1]


def _tracked(path, register):
    # The resource tracker of the pool's process (its workers share it) removes what a process that
    # ended without releasing it left, the caller killed in a call included.
    try:
        _hand_over_module_path()  # the tracker this may start is one that lives (see there)
        from multiprocessing import resource_tracker

        name = "/" + os.path.basename(path)
        (resource_tracker.register if register else resource_tracker.unregister)(name, "shared_memory")
    except Exception:
        pass


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass
    _tracked(path, False)


def _pickled_apart(obj, shared_ids, region):
    """obj pickled with its large buffers left out of the pickle where `region` (and shared memory
    can hold them): (the pickle's stream, those buffers in order)."""
    buffers = []

    def outside(buffer):
        raw = buffer.raw()
        if raw.nbytes < _OUTSIDE_MIN:
            return True  # with the pickle
        buffers.append(raw)
        return False

    data = io.BytesIO()
    use_region = region and os.path.isdir(_SHM_DIR) and hasattr(os, "posix_fallocate")
    _pickler(data, shared_ids, outside if use_region else None).dump(obj)
    return data, buffers


def _packed(obj, shared_ids, region=True):
    """obj pickled as (pickle, path of its large buffers' shared memory or None, their sizes); with
    every buffer in the pickle where not `region`."""
    data, buffers = _pickled_apart(obj, shared_ids, region)
    path = _region(buffers) if buffers else None
    if buffers and path is None:
        data = io.BytesIO()
        _pickler(data, shared_ids).dump(obj)
        buffers = []
    return data.getvalue(), path, tuple(b.nbytes for b in buffers)


def _loaded(packed, unlink=False):
    """The object of `_packed`: its large buffers read in place from the shared memory, mapped
    copy-on-write; the name is removed once mapped when `unlink`."""
    data, path, sizes = packed
    buffers = None
    if path is not None:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            mapped = mmap.mmap(fd, sum(sizes), access=mmap.ACCESS_COPY)
        finally:
            os.close(fd)
            if unlink:
                _unlink(path)
        view = memoryview(mapped)
        buffers, at = [], 0
        for n in sizes:
            buffers.append(view[at:at + n])
            at += n
    return _Unpickler(io.BytesIO(data), buffers=buffers).load()


class _Call:
    """The packed tasks of one call: at most `limit` of them hold shared memory at a time (the
    pool's pipe carries a packed task in a few hundred bytes, so the pool would otherwise copy the
    whole table into shared memory as fast as it hands tasks over, long before the workers take
    them). A task's memory is given back when its result (or failure) arrives, and freed when the
    call ends.

    The files of shared memory are the call's own and serve one task after another: a task whose
    result has arrived gives its file back, and the next task handed over writes its buffers over
    the pages already there. Its worker read them before it sent the result, and a worker maps the
    file anew for each task, so that it never sees an earlier task's pages. Making a file for every
    task would have the system find and clear fresh pages each time, which costs the caller, who
    writes every task, several times the copy itself."""

    def __init__(self, limit, tasks=0):
        self.files = _call_files()  # the pooled call's files, which the pool's thread makes too
        self.limit = max(1, int(limit))
        self.once = None  # the objects the tasks share (see pack)
        self.tasks = tasks
        self.handed = 0  # the tasks handed over so far
        self.writing = False  # whether the pool's thread is writing a task now
        self.holding = 0
        self.ended = False
        self.changed = threading.Condition()
        self.free = []  # the call's files of shared memory that no task holds now
        self.made = []  # every file of shared memory the call made (_File)

    def take(self):
        """Waits for room for one more task's shared memory: False once the call has ended, or the
        pool's thread that hands the tasks over is told to stop (the pool is terminated: no result
        that would make room is to come)."""
        me = threading.current_thread()
        with self.changed:
            while self.holding >= self.limit and not self.ended:
                if getattr(me, "_state", "RUN") != "RUN":
                    return False
                self.changed.wait(0.1)
            if self.ended:
                return False
            self.holding += 1
            return True

    def handing_over(self):
        """Whether the pool's thread that hands the tasks over is writing one now, or is about to,
        and wants the interpreter's lock for it: not once every task went, nor while it waits for
        room."""
        return self.writing or (self.handed < self.tasks and self.holding < self.limit and not self.ended)

    def give_back(self):
        with self.changed:
            self.holding -= 1
            self.changed.notify_all()

    def end(self):
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def packed(self, obj, shared_ids):
        """obj packed as `_packed` packs it, its large buffers written into one of the call's files
        of shared memory: (the packed triple, the file, or None when obj went whole)."""
        data, buffers = _pickled_apart(obj, shared_ids, True)
        if not buffers:
            return (data.getvalue(), None, ()), None
        sizes = tuple(b.nbytes for b in buffers)
        slot = self._slot()
        if slot is not None:
            try:
                # A task written over the pages of an earlier task of the call is copied into the
                # file's mapping, which the caller keeps from then on: the copy alone, where writing
                # through the file costs twice that, a page at a time. Pages the file has not yet
                # are made by writing them, none zeroed first; a full tmpfs fails the write (ENOSPC)
                # here, never a worker, which maps only what was written, and the copy reaches only
                # pages the file has (no bus error). Both run with the interpreter's lock released:
                # the caller's other threads (the results coming in) go on meanwhile.
                total = sum(sizes)
                into = slot.mapping(total)
                at = 0
                for b in buffers:
                    if into is not None:
                        _copy(into, at, b)
                        at += b.nbytes
                        continue
                    view = memoryview(b).cast("B")
                    while len(view):
                        done = os.pwrite(slot.fd, view, at)
                        if done <= 0:
                            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                        view, at = view[done:], at + done
                slot.size = max(slot.size, total)
                return (data.getvalue(), slot.path, sizes), slot
            except OSError:
                # No room: the file goes, and with it what pages it got, for the tasks still to come.
                self._drop(slot)
            except (ValueError, TypeError):
                self.put_back(slot)
            finally:
                self._written(slot)
        data = io.BytesIO()
        _pickler(data, shared_ids).dump(obj)
        return (data.getvalue(), None, ()), None

    def _slot(self):
        """A file of the call's to write a task into: one given back if any, else a new one; None
        where none can be made."""
        with self.changed:
            slot = self.free.pop() if self.free else None
        if slot is None:
            made = _new_file(self.files)
            if made is None:
                return None
            slot = _File(*made)
            with self.changed:
                self.made.append(slot)
        with self.changed:
            if slot.fd is None:
                return None  # removed as the call ended
            slot.writing = True  # its descriptor stays open until written (see _written)
        return slot

    def _written(self, slot):
        with self.changed:
            slot.writing = False
            dropped = slot.dropped
        if dropped:
            self._drop(slot)

    def put_back(self, slot):
        """Gives a file back for the next task; removed at once once the call has ended."""
        with self.changed:
            if not self.ended:
                self.free.append(slot)
                return
        self._drop(slot)

    def _drop(self, slot):
        with self.changed:
            if slot in self.made:
                self.made.remove(slot)
            if slot in self.free:
                self.free.remove(slot)
            if slot.writing:
                # Removed by the thread that writes it once written: its descriptor's number is
                # not given to another file meanwhile.
                slot.dropped = True
                return
            fd, slot.fd = slot.fd, None
            mapped, slot.mapped = slot.mapped, None
        if mapped is not None:
            _close(mapped)
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass
        _unlink(slot.path)

    def drop_files(self):
        """Removes every file of the call (once the call has ended)."""
        with self.changed:
            slots = list(self.made)
        for slot in slots:
            self._drop(slot)


class _File:
    """A file of shared memory of a call's (see _Call): its path, its descriptor (None once
    removed), how much of it tasks wrote, its mapping in the caller, and whether a task is being
    written into it."""

    __slots__ = ("path", "fd", "size", "mapped", "writing", "dropped")

    def __init__(self, path, fd):
        self.path = path
        self.fd = fd
        self.size = 0  # the bytes written into it so far (the most of any task's)
        self.mapped = None  # its writable mapping (see mapping)
        self.writing = False
        self.dropped = False

    def mapping(self, size):
        """The file's mapping when the file has `size` bytes already (mapped at the first task that
        goes over an earlier one's pages); None when the task makes pages of the file's."""
        if size > self.size:
            return None
        if self.mapped is None or len(self.mapped) < size:
            if self.mapped is not None:
                mapped, self.mapped = self.mapped, None
                _close(mapped)
            try:
                # Every page at once, rather than a fault for each as the copy first reaches it.
                self.mapped = mmap.mmap(self.fd, self.size, flags=mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0))
            except (OSError, ValueError):
                return None  # written through the file
        return self.mapped


def _copy(mapped, at, buffer):
    """Copies the bytes of `buffer` into `mapped` at offset `at`, the interpreter's lock released."""
    import numpy as np

    source = np.frombuffer(buffer, dtype=np.uint8)
    np.copyto(np.frombuffer(mapped, dtype=np.uint8, count=source.size, offset=at), source)


class _Sent:
    """A task's arguments, pickled when the pool hands the task to a worker (not before: a call's
    tasks together hold its whole table). Large buffers go in a file of shared memory of the call's
    (see _Call), given back by `release` once the task's result is in."""

    __slots__ = ("args", "shared_ids", "call", "slot", "holds", "released")

    def __init__(self, args, shared_ids, call):
        self.args = args
        self.shared_ids = shared_ids
        self.call = call
        self.slot = None
        self.holds = False
        self.released = False

    def __reduce__(self):
        # The objects the call's tasks share go by name: a worker reads them at its first task of
        # the call (the pool may have been opened before they were known).
        once = self.call.once
        holds = not self.released and self.call.take()
        self.call.writing = holds
        try:
            return self._reduced(once, holds)
        finally:
            self.call.writing = False
            self.call.handed += 1

    def _reduced(self, once, holds):
        if not holds:
            # The call has ended: the task, should a worker still take it, goes whole, and so do the
            # objects the tasks share (their shared memory has gone with the call).
            data, path, sizes = _packed(tuple(self.args), self.shared_ids, region=False)
            shared = None if once is None else (once.key,) + _packed(once.objects, {}, region=False)
            return (tuple, ((data, path, sizes, shared),))
        shared = None if once is None else once.ref()
        packed, slot = self.call.packed(tuple(self.args), self.shared_ids)
        with _region_lock:
            if self.released:
                if slot is not None:
                    self.call.put_back(slot)  # the call ended meanwhile: no worker is to read it
                self.call.give_back()
            else:
                self.slot, self.holds = slot, True
        return (tuple, (packed + (shared,),))

    def release(self, *_):
        """Gives the task's shared memory back (also as the pool's callback of its result or
        failure); safe to call more than once."""
        with _region_lock:
            self.released = True
            slot, self.slot = self.slot, None
            holds, self.holds = self.holds, False
        if slot is not None:
            self.call.put_back(slot)
        if holds:
            self.call.give_back()


class _Scan:
    """What each task of a call holds (see _held), found once for the call's size (`largest`) and
    for `pack`: the scan of a wide table's thousand tasks costs milliseconds before any task goes."""

    __slots__ = ("tasks", "largest")


def scan(tasks):
    """The objects each task's arguments hold, and the most bytes that one task's own arrays,
    Series, frames and indexes hold (`largest`; those it shares with another task not counted)."""
    counts = {}
    held = []
    for args in tasks:
        found = {}
        _held(tuple(args), found)
        held.append(found)
        for key in found:
            counts[key] = counts.get(key, 0) + 1
    largest = 0
    for found in held:
        own = 0
        for key, obj in found.items():
            if counts[key] == 1:
                own += _nbytes(obj)
        largest = max(largest, own)
    made = _Scan()
    made.tasks = {id(args): (args, found) for args, found in zip(tasks, held)}
    made.largest = largest
    return made


def _nbytes(obj):
    # A frame's from its shape: DataFrame.memory_usage (and dtypes) build a Series of their own,
    # which costs more than a small task's whole packing (a bin table a task, a thousand tasks a call).
    kinds = _kinds or _types()
    try:
        if isinstance(obj, kinds[2]):
            rows, columns = obj.shape
            return int(rows) * int(columns) * 8  # about: 8 bytes a cell, numbers and references to objects alike
        return int(obj.nbytes)
    except Exception:
        return 0


def pack(tasks, limit=None, queue=None, scanned=None):
    """The tasks' argument tuples as (shared, sent): `shared`, the objects that more than one task
    holds (`shared.objects`), written to shared memory once, which each worker reads at its first
    task of the call (or is handed as it starts, `start_worker`); `sent`, one object per task that
    the pool pickles with the task, whose worker rebuilds its arguments with `unpack`. The progress
    `queue` a task holds is named, not sent: the worker was handed it as it started. At most
    `limit` tasks hold shared memory at a time (all of them when None); `end(sent)` ends the call.
    A task of `tasks` may be a run of tasks whose arguments `scanned` (see `scan`) holds: what they
    hold is not looked for again."""
    counts = {}
    for args in tasks:
        found = {}
        if scanned is not None and type(args) is tuple:
            for one in args:
                hit = scanned.tasks.get(id(one))
                if hit is not None and hit[0] is one:
                    found.update(hit[1])
                else:
                    _held(one, found, 1)
        else:
            _held(tuple(args), found)
        for key, obj in found.items():
            entry = counts.setdefault(key, [obj, 0])
            entry[1] += 1
    shared_keys = [key for key, (obj, count) in counts.items() if count > 1]
    shared = tuple(counts[key][0] for key in shared_keys)
    shared_ids = {}
    for i, key in enumerate(shared_keys):
        shared_ids[key] = i
        shared_ids[id(shared[i])] = i
    if queue is not None:
        shared_ids[id(queue)] = _PROGRESS
    call = _Call(len(tasks) if limit is None else limit, len(tasks))
    # Written once to shared memory, which every worker reads in place: the workers share its pages.
    call.once = _Once(shared)
    return call.once, [_Sent(args, shared_ids, call) for args in tasks]


def end(sent):
    """Ends the call of the packed tasks `sent`: a task the pool hands over after this waits for no
    room, and the shared memory of every task goes."""
    if sent:
        sent[0].call.end()
    for one in sent:
        one.release()
    if sent:
        sent[0].call.drop_files()
    if sent and sent[0].call.once is not None:
        sent[0].call.once.release()


_worker_shared = ()  # the objects the tasks of this worker's call share
_worker_shared_key = None  # the key of the _Once they were read from (None: handed as the worker started)
_onces = itertools.count()
_worker_queue = None  # the progress queue of this worker's call


def start_worker(shared, queue=None):
    """A worker's start: the objects its tasks share, as `pack` wrote them, and the call's progress
    queue."""
    global _worker_shared, _worker_queue, _worker_shared_key
    _worker_shared = tuple(_loaded(shared))
    _worker_shared_key = None
    _worker_queue = queue


class _Unpickler(pickle.Unpickler):
    def persistent_load(self, pid):
        if pid == _PROGRESS:
            return _worker_queue
        return _worker_shared[pid]


def unpack(sent):
    """The arguments of a task packed by `pack`, in its worker: large buffers are read in place from
    the task's shared memory, mapped copy-on-write (the task may change what it is given). The
    objects the call's tasks share are read at the first task of the call that names them."""
    global _worker_shared, _worker_shared_key
    if len(sent) > 3:
        shared, sent = sent[3], sent[:3]
        if shared is not None and shared[0] != _worker_shared_key:
            _worker_shared = tuple(_loaded(shared[1:]))
            _worker_shared_key = shared[0]
    return _loaded(sent)


class _Returned:
    """A task's result, pickled as its worker sends it: large buffers (a column of values) go in a
    file of shared memory that the caller maps and removes (`received`)."""

    __slots__ = ("result",)

    def __init__(self, result):
        self.result = result

    def __reduce__(self):
        return (tuple, (_packed(self.result, {}),))


class _Once:
    """An object written to shared memory once, for every worker of a pool to read in place as it
    starts (see `start_with`); `release` removes it once the pool is closed."""

    def __init__(self, obj):
        self.objects = obj
        self.packed = _packed(obj, {})
        self.key = "%d-%d" % (os.getpid(), next(_onces))

    def __reduce__(self):
        return (tuple, (self.packed,))

    def ref(self):
        """What names it in a task (see `unpack`): its key, then its packed triple."""
        return (self.key,) + self.packed

    def release(self):
        path = self.packed[1]
        self.packed = (self.packed[0], None, self.packed[2])
        if path is not None:
            _unlink(path)


def shared_once(obj):
    """obj in shared memory, for the initializer arguments of a pool (see `start_with`)."""
    return _Once(obj)


def start_with(start, once):
    """A worker's start: start(obj), obj read from what `shared_once` wrote."""
    return start(_loaded(once))


def returned(result):
    """What a worker sends back for `result` (see `received`)."""
    return _Returned(result)


def received(packed):
    """The result a worker sent with `returned`."""
    return _loaded(packed, unlink=True)


def release(sent):
    """Removes the shared memory of a packed task (see `pack`); safe to call more than once."""
    sent.release()
