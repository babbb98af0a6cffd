"""Where the worker processes of the package's pools come from, and how their tasks reach them.

multiprocessing's default start method on Linux (below Python 3.14) forks the calling process. A
modeller's process is rarely a single thread: Arrow's memory allocator keeps a thread of its own from
the moment pandas loads it, a notebook's kernel runs several, and so do test runners. A child forked
from such a process holds every lock the other threads held at that instant, with no thread to free
it. The package's pools therefore never fork the caller: where the pool factory is multiprocessing's
own default `Pool` and that default is fork, its workers are forked by a fork server of the
package's own instead. That server is a fresh interpreter, started once per process at the first
pool (or as a flow of several processes starts, see start_ahead), which loads the package's worker
modules with one thread per numeric library and no Arrow allocator thread, so that it is a single
thread whenever it forks and its workers start at once. It is never started where no pool of its
own follows, and the pools leave multiprocessing's own start method as they found it (unset, for
the caller to set after importing the package; see _default_method).
A pool factory the caller chose (a context's Pool assigned to `tavix.Bins.Pool`, fork included)
is used as given.

A worker of the server does not run the caller's main script, as a forked worker would not: its
tasks are the package's own functions.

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
import functools
import io
import itertools
import mmap
import multiprocessing
import multiprocessing.context
import os
import pickle
import secrets
import sys
import threading
import time

__all__ = ["pool_context", "start_method", "manager_factory", "progress_queue", "start_ahead", "packs", "pack",
           "start_worker", "unpack", "release", "end", "scan", "code_block", "drop_block", "mapped_block",
           "shared_once", "start_with", "returned", "received", "served_context", "context_of"]

# The modules the server loads before it forks any worker: every function a task runs is in them.
_PRELOAD = ["tavix._pool_server"]


def _server_class():
    from multiprocessing import forkserver

    return forkserver.ForkServer


_lock = threading.Lock()
_server = None  # the package's fork server of this process, made at its first pool


def _the_server():
    global _server
    with _lock:
        if _server is None:
            _hand_over_module_path()
            _short_temp_dir()
            server = _server_class()()
            server.set_forkserver_preload(list(_PRELOAD))
            _server = _Started(server)
        return _server


class _Started:
    """The package's fork server as the pools use it: started with this process's module search
    path. The library's server starts with that of a plain `python -c` in the current folder (it
    drops the path it is handed), where a source checkout of tavix, or none at all, would be found
    instead of the package this process runs."""

    def __init__(self, server):
        self._server = server

    def connect_to_new_process(self, fds):
        # The library collects a server that has ended as it starts the next one: its end is noted
        # first, for the pools whose workers it forked (see lost_server).
        pid = getattr(self._server, "_forkserver_pid", None)
        if pid is not None:
            code = _ended_code(pid)
            if code is not None:
                _server_ends[pid] = code
        _starting.on = True
        try:
            return self._server.connect_to_new_process(fds)
        finally:
            _starting.on = False

    def ensure_running(self):
        _starting.on = True
        try:
            return self._server.ensure_running()
        finally:
            _starting.on = False

    def __getattr__(self, name):
        return getattr(self._server, name)


_starting = threading.local()  # on while this thread may start the package's fork server
_handed_over = False


_hand_over_lock = threading.Lock()


def _hand_over_module_path():
    """Wraps the library's start of a helper interpreter so that the package's fork server, started
    by this thread (see _Started), begins by taking this process's module search path, and the
    library's resource tracker imports the library's own modules; every other start passes through
    unchanged. Done once, as the first served pool is asked for (see _serving): its queue's locks
    may start the resource tracker before the server starts."""
    with _hand_over_lock:
        _wrap_helper_starts()


def _wrap_helper_starts():
    global _handed_over
    if _handed_over:
        return
    from multiprocessing import util

    original = util.spawnv_passfds

    def spawnv_passfds(path, args, passfds):
        at = list(args).index("-c") + 1 if "-c" in args else len(args)
        command = args[at] if at < len(args) else ""
        if command.startswith("from multiprocessing.resource_tracker import main") or (
                getattr(_starting, "on", False) and command.startswith("from multiprocessing.forkserver import main")):
            args = list(args)
            # The library's helpers import multiprocessing first, and never from the current folder,
            # nor from the caller's search path: a multiprocessing.py there (a modeller's own file)
            # would be taken for the library's, and the helper would end at once.
            args.insert(at - 1, "-P")
            if command.startswith("from multiprocessing.forkserver import main"):
                search = [entry for entry in sys.path if isinstance(entry, str)]
                # A Ctrl-C is the caller's: the server ignores it from its first line (the library's
                # server ignores it only once its modules are loaded, and an interrupt sent to the
                # caller's process group meanwhile would end it with a traceback of its own), and
                # so do the workers it forks until they settle.
                args[at + 1] = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                                "import sys, multiprocessing.forkserver; sys.path[:] = %r; " % (search,) + command)
        return original(path, args, passfds)

    spawnv_passfds.__wrapped__ = original
    util.spawnv_passfds = spawnv_passfds
    # The server's start asks what a spawned child needs: what a worker of the server needs instead.
    from multiprocessing import spawn

    asked = spawn.get_preparation_data

    def get_preparation_data(name):
        if getattr(_starting, "on", False):
            return _preparation_data(name)
        return asked(name)

    get_preparation_data.__wrapped__ = asked
    spawn.get_preparation_data = get_preparation_data
    _handed_over = True


serving = False  # set in the package's fork server itself (tavix._pool_server), which starts none


def start_ahead(factory):
    """Starts the package's fork server now where the pools of `factory` are its own (the pool
    factory of a flow of several processes, as the flow starts), so that the server loads its
    libraries while the flow reads its data and the first pool need not wait for them; in a
    process that is no worker of a pool and has more than one processor. Nothing else starts the
    server before its first pool: a process that runs its flows with no_cores = 1, has its
    workers forked (a context's Pool assigned to `tavix.Bins.Pool`) or sets another start method
    never holds it. Never fails: a server that cannot start here starts (or fails) at the first
    pool, as it otherwise would."""
    try:
        if serving or (os.cpu_count() or 1) < 2 or multiprocessing.parent_process() is not None:
            return
        if _served is None or pool_context(factory) is not _served:
            return
        _the_server().ensure_running()
    except Exception:
        pass


def _preparation_data(name):
    """What a worker of the package's fork server is handed as it starts: the library's preparation
    of a spawned child, without the caller's main module (the worker does not run it; a notebook's
    `__main__` may lack `__spec__`) and without a working folder when the caller's was removed (the
    worker keeps the server's)."""
    from multiprocessing import process, util

    data = dict(log_to_stderr=util._log_to_stderr, authkey=process.current_process().authkey)
    if util._logger is not None:
        data["log_level"] = util._logger.getEffectiveLevel()
    search = sys.path.copy()
    if "" in search:
        search[search.index("")] = process.ORIGINAL_DIR
    data.update(name=name, sys_path=search, sys_argv=sys.argv, orig_dir=process.ORIGINAL_DIR,
                start_method=_default_method())
    try:
        data["dir"] = os.getcwd()
    except OSError:
        pass
    return data


# The longest path of a socket (less its closing zero), and what the library adds to its folder of
# temporary files for one: "/pymp-XXXXXXXX/listener-XXXXXXXX".
_SOCKET_PATH_MAX = 107
_SOCKET_NAME = 33


def _short_temp_dir():
    """The library's folder of temporary files holds the sockets of the server and of the progress
    manager: where TMPDIR is so long that a socket's path would pass the system's limit (a batch
    scheduler's folder per job), it is made in /tmp instead, and removed at exit as the library
    removes its own."""
    from multiprocessing import process, util

    if process.current_process()._config.get("tempdir") is not None:
        return
    import tempfile

    if len(tempfile.gettempdir()) + _SOCKET_NAME <= _SOCKET_PATH_MAX:
        return
    import shutil

    for folder in ("/tmp", "/var/tmp", "/dev/shm"):
        try:
            made = tempfile.mkdtemp(prefix="pymp-", dir=folder)
        except OSError:
            continue
        util.Finalize(None, util._remove_temp_dir, args=(shutil.rmtree, made), exitpriority=-100)
        process.current_process()._config["tempdir"] = made
        return
    from tavix import wording

    raise RuntimeError(wording["1097"] % (tempfile.gettempdir(),))


def _forget_server():
    # A process forked from one that started the server neither owns it nor may wait for it: it
    # starts a server of its own at its first pool. The copy of the server's "alive" pipe is closed,
    # so that the server still ends with the process that started it.
    global _server, _lock
    _lock = threading.Lock()
    server, _server = _server, None
    fd = getattr(server, "_forkserver_alive_fd", None) if server is not None else None  # (through _Started)
    if fd is not None:
        try:
            os.close(fd)
        except OSError:
            pass


os.register_at_fork(after_in_child=_forget_server)


try:
    from multiprocessing import popen_forkserver as _popen_forkserver
except ImportError:  # no descriptors passed between processes here: no fork server
    _popen_forkserver = None


@functools.lru_cache(maxsize=1)
def _served_popen_class():
    from multiprocessing import reduction, spawn, util
    from multiprocessing.context import set_spawning_popen

    class _Popen(_popen_forkserver.Popen):
        method = "forkserver"

        def _launch(self, process_obj):
            # The worker's tasks are the package's functions: the caller's main script is not run
            # again in it (it may open a pool itself at its top level, with no main guard).
            prep_data = _preparation_data(process_obj._name)
            buf = io.BytesIO()
            set_spawning_popen(self)
            try:
                reduction.dump(prep_data, buf)
                reduction.dump(process_obj, buf)
            finally:
                set_spawning_popen(None)
            try:
                self.sentinel, w = _the_server().connect_to_new_process(self._fds)
                # A duplicate of the data pipe's writing end: the worker's sign that its parent lives.
                _parent_w = os.dup(w)
                self.finalizer = util.Finalize(self, util.close_fds, (_parent_w, self.sentinel))
                with open(w, "wb", closefd=True) as f:
                    f.write(buf.getbuffer())
                self.server_pid = _the_server()._forkserver_pid
            except (EOFError, OSError) as e:
                # The server ended as it was asked for a worker (killed, or out of memory).
                lost = lost_server((), _LOST_SECONDS)
                if lost is None:
                    raise
                raise lost from e
            # The worker's process id comes once the server has forked it, and is read when first
            # asked for (see pid): a pool's workers are forked one after another while the caller
            # goes on making their tasks, instead of the caller waiting for each fork in turn.
            self._pid_lock = threading.Lock()
            self._pid_pending = True

        _pid = None
        _pid_pending = False

        @property
        def pid(self):
            self._pid_sent(None)
            return self._pid

        @pid.setter
        def pid(self, value):
            self._pid = value

        def _pid_sent(self, timeout):
            """Reads the worker's process id as the server sends it, waiting up to `timeout` seconds
            for it (None: until it comes): False when it has not come by then. A server that ended
            before it forked the worker sends none: the worker has ended (255), as the library reads
            the end of a worker whose server was lost."""
            if not self._pid_pending:
                return True
            with self._pid_lock:
                if not self._pid_pending:
                    return True
                if timeout is not None:
                    from multiprocessing.connection import wait

                    if not wait([self.sentinel], timeout):
                        return False
                try:
                    self._pid = _popen_forkserver.forkserver.read_signed(self.sentinel)
                except (EOFError, OSError):
                    self._pid = None
                    if self.returncode is None:
                        self.returncode = 255
                self._pid_pending = False
            return True

        # The library reads the exit code from the same pipe, after the process id.
        def poll(self, flag=os.WNOHANG):
            if self.returncode is None and not self._pid_sent(0 if flag == os.WNOHANG else None):
                return None
            return super().poll(flag)

        def wait(self, timeout=None):
            if self.returncode is None:
                started = time.monotonic()
                if not self._pid_sent(timeout):
                    return None
                if timeout is not None:
                    timeout = max(0.0, timeout - (time.monotonic() - started))
            return super().wait(timeout)

        def _send_signal(self, sig):
            self._pid_sent(None)
            super()._send_signal(sig)

    return _Popen


if _popen_forkserver is not None:
    class _ServedProcess(multiprocessing.context.ForkServerProcess):
        """A worker forked by the package's fork server."""

        _start_method = "forkserver"

        @staticmethod
        def _Popen(process_obj):
            return _served_popen_class()(process_obj)


    class _ServedContext(multiprocessing.context.ForkServerContext):
        """The start method of the package's pools: workers forked by the package's fork server."""

        Process = _ServedProcess


    _served = _ServedContext()
else:
    _served = None


def served_context():
    """The context whose pools' workers the package's fork server forks."""
    return _serving()


def _serving():
    if _served is not None:
        _hand_over_module_path()
    return _served


def _can_serve():
    from tavix import _private_uses

    return _served is not None and hasattr(os, "fork") and _private_uses.fork_server_parts()


def _default_method():
    """The start method that multiprocessing's default context stands for now: the one the caller
    set, else the platform's default. Asked without fixing it, as its own get_start_method() and
    get_context() would: a start method the caller sets later (`set_start_method("spawn")`) is
    still theirs to set, and is honoured by the pools made after it."""
    owner = multiprocessing.context._default_context
    return owner.get_start_method(allow_none=True) or owner._default_context.get_start_method()


def _own(owner):
    """The concrete context that the multiprocessing context `owner` stands for: the default
    context's current one (see _default_method) for the default, which is not fixed by the asking;
    any other as it is."""
    if owner is multiprocessing.context._default_context:
        return multiprocessing.get_context(_default_method())
    return owner


def context_of(factory):
    """The concrete context whose method `factory` is (multiprocessing.Pool and a context's Pool
    alike), for the queues and locks of its pool: the default context's current one, which the
    asking leaves unfixed."""
    return _own(factory.__self__)


def _default_forks(bound):
    """Whether `bound` is a method of multiprocessing's default context whose start method is fork."""
    owner = getattr(bound, "__self__", None)
    if owner is None or owner is not multiprocessing.context._default_context:
        return False
    return _default_method() == "fork"


def pool_context(factory):
    """The context whose pool `factory` makes, when it is multiprocessing's own Pool (of a context,
    multiprocessing.Pool included), with the package's fork server in place of the default fork;
    None for any other factory."""
    base = multiprocessing.context.BaseContext
    if getattr(factory, "__func__", None) is not base.Pool:
        return None
    owner = getattr(factory, "__self__", None)
    if not isinstance(owner, base):
        return None
    if _default_forks(factory) and _can_serve():
        return served_context()
    return _own(owner)


def manager_factory(factory, pool_factory):
    """The Manager to call for a pool of `pool_factory`: `factory`, or the package's fork server's
    when both are multiprocessing's defaults and the pool's workers come from that server."""
    base = multiprocessing.context.BaseContext
    if getattr(factory, "__func__", None) is base.Manager and _default_forks(factory):
        context = pool_context(pool_factory)
        if context is not None and context is _served:
            return _served_manager
    if getattr(factory, "__func__", None) is base.Manager:
        return _own(factory.__self__).Manager  # the default context's, left unfixed
    return factory


def _served_manager():
    """A started manager whose process the package's fork server forks. Like a pool's worker, its
    process leaves a Ctrl-C to the caller and ends with the caller: the library's manager process
    would outlive a caller killed outright, and with it the server, which lives as long as any
    process it forked."""
    from multiprocessing.managers import SyncManager

    import tavix.Bins

    check_room(0)
    _short_temp_dir()  # before its process is made: the process takes the folder with it
    manager = SyncManager(ctx=_served)
    try:
        manager.start(initializer=tavix.Bins._x1settle)
    except (EOFError, OSError) as e:
        # Its process ended as it started (killed, or out of memory).
        lost = lost_manager(manager, _LOST_SECONDS)
        if lost is None:
            raise
        raise lost from e
    return manager


def start_method(factory):
    """The start method of the workers of a pool that `factory` makes, when it is a method of a
    multiprocessing context (a context of the caller's own making included): the context's, with
    "served" for the package's fork server in place of the default fork; None for any other
    factory."""
    owner = getattr(factory, "__self__", None)
    if owner is None or not callable(getattr(owner, "get_start_method", None)):
        return None
    if _default_forks(factory) and _can_serve():
        return "served"
    return _own(owner).get_start_method()


def progress_queue(factory):
    """The progress queue of a call whose tasks go packed to a pool of `factory` (see `pack`): a pipe
    of the pool's context that each worker is handed as it starts (a put is a write to the pipe),
    when `factory` is multiprocessing's own Pool; None for any other factory."""
    context = pool_context(factory)
    if context is None or not packs(factory):
        return None
    _check_locks()  # the queue's lock is the pool's first shared lock: refused by name where none can be made
    return context.SimpleQueue()


def packs(factory):
    """Whether the tasks of a pool of `factory` are best sent packed: a process pool whose workers
    are not forked from the caller."""
    method = start_method(factory)
    return method is not None and method != "fork"


# ---------------------------------------------------------------- tasks that share objects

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


def _new_file():
    """(path, descriptor) of a new, empty file of shared memory of this process's, registered with
    the resource tracker so that a killed caller leaves none; None where none can be made."""
    path = os.path.join(_SHM_DIR, "tavix-%d-%d-%s" % (os.getpid(), next(_regions), secrets.token_hex(4)))
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    except OSError:
        return None
    _tracked(path, True)
    return path, fd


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
            made = _new_file()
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


# ---------------------------------------------------------------- processes of a pool that are lost

# How long a failure of the pool's pipes or of the server's socket waits to learn whether the process
# at their other end has ended: a process killed outright closes its descriptors a moment before it
# can be waited for.
_LOST_SECONDS = 5.0


def _ended_code(pid, seconds=0.0):
    """The exit code of the child `pid` once it has ended (minus the signal number when a signal
    ended it), waiting up to `seconds` for its end; None while it runs. The child is not collected:
    whoever waits for it still can."""
    if seconds > 0:
        try:
            fd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            fd = None
        if fd is not None:
            import select

            try:
                select.select([fd], [], [], seconds)
            finally:
                os.close(fd)
    try:
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except (AttributeError, OSError):
        return None
    if info is None or info.si_pid == 0:
        return None
    if info.si_code in (os.CLD_KILLED, os.CLD_DUMPED):
        return -info.si_status
    return info.si_status


_server_ends = {}  # the exit codes of this process's fork servers that ended, by process id


def _server_pid():
    server = _server
    return getattr(server, "_forkserver_pid", None) if server is not None else None


def server_end(workers=(), seconds=0.0):
    """Whether a fork server of the package that forked one of `workers` (processes of a pool), or
    this process's current one when none did, has ended, waiting up to `seconds` for the end of the
    one still running, and its exit code (None when unknown): (ended, code)."""
    pids = {getattr(getattr(p, "_popen", None), "server_pid", None) for p in workers} - {None}
    current = _server_pid()
    if not pids and current is not None:
        pids = {current}
    for pid in sorted(pids):
        if pid in _server_ends:
            return True, _server_ends[pid]
    if pids - {current}:
        # A server that forked one of them was replaced: the library replaces only one that ended
        # (collected there before its end could be noted).
        return True, None
    if current in pids:
        code = _ended_code(current, seconds)
        if code is not None:
            _server_ends[current] = code
            return True, code
    return False, None


def _lost_message(code, key_signal, key_code):
    from tavix import wording

    if code is None:
        return wording["1095"]
    if code >= 0:
        return wording[key_code] % (code,)
    import signal

    try:
        name = signal.Signals(-code).name
    except ValueError:
        name = str(-code)
    text = wording[key_signal] % (name, -code)
    if -code == signal.SIGKILL:
        text += wording["1092"]
    return text


def lost_server(workers=(), seconds=0.0):
    """The failure to raise when the package's fork server that forked `workers` has ended (see
    server_end): a RuntimeError naming its end, or None while it runs."""
    ended, code = server_end(workers, seconds)
    return RuntimeError(_lost_message(code, "1090", "1091")) if ended else None


def lost_manager(manager, seconds=0.0):
    """The failure to raise when the process of `manager` (a pool's progress) has ended: a
    RuntimeError naming its end, or None while it runs."""
    process = getattr(manager, "_process", None)
    if process is None or getattr(process, "_popen", None) is None:
        return None
    process.join(seconds)
    code = process.exitcode
    return None if code is None else RuntimeError(_lost_message(code, "1093", "1094"))


def workers_ended(workers, seconds):
    """Once a pool's workers (processes of `workers`) have been asked to end: kills those that the
    package's fork server forked and that still run after it has ended, waiting up to `seconds` for
    each (their process objects read exit code 255 for them at once, so that nothing else waits
    for them, and one still waiting for a task keeps the lock of the pool's tasks); then removes the
    shared memory of results that they wrote and nobody received (a result in the pool's pipe, or
    taken by the pool but not by its call, when a call fails)."""
    if server_end(workers)[0] and hasattr(os, "pidfd_open"):
        for process in workers:
            if isinstance(process, _ServedProcess):
                _end_orphan(getattr(getattr(process, "_popen", None), "pid", None), seconds)
    pids = {getattr(p, "pid", None) for p in workers} - {None}
    if not pids:
        return
    try:
        names = os.listdir(_SHM_DIR)
    except OSError:
        return
    for name in names:
        parts = name.split("-")
        if len(parts) == 4 and parts[0] == "tavix" and parts[1].isdigit() and int(parts[1]) in pids:
            _unlink(os.path.join(_SHM_DIR, name))


def _end_orphan(pid, seconds):
    import select
    import signal

    if pid is None:
        return
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return  # ended and gone
    try:
        # A pid taken since by another process is left alone: a worker runs the server's command.
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"multiprocessing.forkserver" not in f.read():
                return
        if not select.select([fd], [], [], 0)[0]:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
            select.select([fd], [], [], seconds)
    except OSError:
        pass
    finally:
        os.close(fd)


# ---------------------------------------------------------------- room for a pool's processes

# What a pool of n workers starts, counted as the limit of a user's processes counts them (each
# thread is one): per worker its process and the thread that watches its parent, with as much again
# for the libraries' threads; the server, the progress manager and their threads, and the pool's
# threads in the caller.
_PER_WORKER = 4
_PER_POOL = 12


def _tasks_of(uid):
    """The processes and threads that the user `uid` runs now, as the limit counts them."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                text = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        try:
            if int(fields["Uid"].split()[0]) == uid:
                count += int(fields["Threads"])
        except (KeyError, ValueError, IndexError):
            continue
    return count


def check_room(workers):
    """Refuses a pool of `workers` processes that the limit of this user's processes (ulimit -u, a
    container's limit of process ids seen the same way) has no room for: the pool's threads and
    processes would fail to start part way, and one waiting for another that never came would
    wait for ever."""
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    except (ImportError, AttributeError, OSError, ValueError):
        return
    uid = os.getuid()
    if limit == resource.RLIM_INFINITY or uid == 0 or not os.path.isdir("/proc"):
        return  # the limit does not hold for the system's administrator
    need = _PER_POOL + _PER_WORKER * max(0, int(workers))
    try:
        # Every thread of the machine (the fourth field's total): below the limit less the need,
        # the user's own are too, and the processes need not be looked through.
        with open("/proc/loadavg") as f:
            if int(f.read().split()[3].split("/")[1]) + need <= limit:
                return
    except (OSError, ValueError, IndexError):
        pass
    left = limit - _tasks_of(uid)
    if left < need:
        from tavix import wording

        raise RuntimeError(wording["1096"] % (limit, max(left, 0), workers, need))


def check_environment(workers):
    """Refuses a pool that cannot work here, naming the cause and the fix, before any of it starts:
    no room under the limit of processes (check_room), or no locks shared between processes (the
    library makes them in /dev/shm: absent, mounted read-only, or full)."""
    _check_locks()
    check_room(workers)


def check_flow_environment(workers=2):
    """Refuses a run of several processes where multiprocessing's own pools (the package's
    default) cannot make the locks their processes share; where they can, and its pools have
    `workers` processes (its no_cores as a count), starts the package's fork server if they are
    the server's own (see start_ahead)."""
    import tavix.Bins

    factory = tavix.Bins.Pool
    if pool_context(factory) is not None:  # not a pool factory of the caller's own
        _check_locks()
        if workers > 1:
            start_ahead(factory)


# The message naming what the system's error while making a lock tells of /dev/shm (see _check_locks):
# read-only or not writable by this user, absent (or no file system of shared memory at all), full.
_LOCK_ERRORS = {errno.EROFS: "1099", errno.EACCES: "1099", errno.EPERM: "1099",
                errno.ENOENT: "1100", errno.ENOTDIR: "1100", errno.ENOSYS: "1100",
                errno.ENOSPC: "1101", errno.EDQUOT: "1101"}


def _check_locks():
    """Makes a lock as the pool's are made (a named semaphore in /dev/shm), at each pool: /dev/shm
    may fill up between two of them. A lock of the fork context: removed from /dev/shm at once,
    with no helper process to track it."""
    from multiprocessing import synchronize

    try:
        synchronize.Lock(ctx=multiprocessing.get_context("fork" if hasattr(os, "fork") else _default_method()))
    except OSError as e:
        from tavix import wording

        raise RuntimeError(wording[_LOCK_ERRORS.get(e.errno, "1098")] % (e,)) from e


# ---------------------------------------------------------------- the interpreter's exit

# A pooled call of a daemon thread stops as the interpreter exits, before the interpreter ends its
# thread (see PooledCall in tavix/_native/pool_watch.hpp): the exit is noted here as threading's
# shutdown begins, before any thread is ended and before the atexit handlers run, and then waits
# until such calls have left native code, for at most _EXIT_WAIT_SECONDS. The native code reads
# _exiting and counts those calls in _pooled_calls.
_exiting = False
_pooled_calls = 0
_EXIT_WAIT_SECONDS = 10.0


def _stop_daemon_calls():
    global _exiting
    import time

    _exiting = True
    deadline = time.monotonic() + _EXIT_WAIT_SECONDS
    while _pooled_calls > 0 and time.monotonic() < deadline:
        time.sleep(0.005)


def _fresh_exit_state():
    # A forked child counts no call of its parent's threads, which are not in it.
    global _exiting, _pooled_calls
    _exiting = False
    _pooled_calls = 0


os.register_at_fork(after_in_child=_fresh_exit_state)
try:
    threading._register_atexit(_stop_daemon_calls)
except (AttributeError, RuntimeError):
    pass  # an interpreter without the hook, or one whose shutdown has begun
