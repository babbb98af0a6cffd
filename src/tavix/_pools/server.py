"""The package's fork server: its start, the helper interpreters it wraps, and its end.

multiprocessing's default start method on Linux (below Python 3.14) forks the calling process. A
modeller's process is rarely a single thread: Arrow's memory allocator keeps a thread of its own from
the moment pandas loads it, a notebook's kernel runs several, and so do test runners. A child forked
from such a process holds every lock the other threads held at that instant, with no thread to free
it. The package's pools therefore never fork the caller: where the pool factory is multiprocessing's
own default `Pool` and that default is fork, its workers are forked by a fork server of the
package's own instead (see tavix._pools.context). That server is a fresh interpreter, started
once per process at the first pool (or as a flow of several processes starts, see
context.start_ahead), which loads the package's worker modules with one thread per numeric library
and no Arrow allocator thread, so that it is a single thread whenever it forks and its workers
start at once. It is never started where no pool of its own follows, and the pools leave
multiprocessing's own start method as they found it (unset, for the caller to set after importing
the package; see _default_method).

A worker of the server does not run the caller's main script, as a forked worker would not: its
tasks are the package's own functions.
"""

import multiprocessing
import multiprocessing.context
import os
import sys
import threading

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
            _note_collected_ends()
            _server = _Started(server)
        return _server


class _OsNotingServerEnds:
    """The os module as the library's fork server module sees it: the library collects a server of
    its that has ended as it starts the next one (also from inside its own request for a worker, where
    _Started cannot look first) and drops the exit status; a server of the package's that it collects
    has its end noted first, so that the pools it forked for name how it ended (see server_end)."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)

    def waitpid(self, pid, options):
        done, status = self._module.waitpid(pid, options)
        if done and done == _server_pid():
            _server_ends.setdefault(done, self._module.waitstatus_to_exitcode(status))
        return done, status


def _note_collected_ends():
    from multiprocessing import forkserver

    if not isinstance(forkserver.os, _OsNotingServerEnds):
        forkserver.os = _OsNotingServerEnds(forkserver.os)


class _Started:
    """The package's fork server as the pools use it: started with this process's module search
    path. The library's server starts with that of a plain `python -c` in the current folder (it
    drops the path it is handed), where a source checkout of tavix, or none at all, would be found
    instead of the package this process runs."""

    def __init__(self, server):
        self._server = server

    def _note_end(self):
        # The library collects a server that has ended as it starts the next one: its end is noted
        # first, for the pools whose workers it forked (see lost_server).
        pid = getattr(self._server, "_forkserver_pid", None)
        if pid is not None:
            code = _ended_code(pid)
            if code is not None:
                _server_ends[pid] = code

    def connect_to_new_process(self, fds):
        self._note_end()
        _starting.on = True
        try:
            return self._server.connect_to_new_process(fds)
        finally:
            _starting.on = False

    def ensure_running(self):
        self._note_end()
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
                # The process that starts the server is noted for its workers (see tavix._pool_server).
                args[at + 1] = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); _tavix_caller = %d; "
                                "import sys, multiprocessing.forkserver; sys.path[:] = %r; " % (os.getpid(), search)
                                + command)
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

def _default_method():
    """The start method that multiprocessing's default context stands for now: the one the caller
    set, else the platform's default. Asked without fixing it, as its own get_start_method() and
    get_context() would: a start method the caller sets later (`set_start_method("spawn")`) is
    still theirs to set, and is honoured by the pools made after it."""
    owner = multiprocessing.context._default_context
    return owner.get_start_method(allow_none=True) or owner._default_context.get_start_method()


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


def server_end(workers=(), seconds=0.0, servers=()):
    """Whether a fork server of the package that forked one of `workers` (processes of a pool) or is
    one of `servers` (process ids), or this process's current one when there are none, has ended,
    waiting up to `seconds` for the end of the one still running, and its exit code (None when
    unknown): (ended, code)."""
    pids = {getattr(getattr(p, "_popen", None), "server_pid", None) for p in workers} - {None}
    pids |= set(servers) - {None}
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
