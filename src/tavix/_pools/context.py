"""The context of the package's pools: multiprocessing's own Pool, with workers forked by the
package's fork server (tavix._pools.server) in place of a fork of the caller. A pool factory the
caller chose (a context's Pool assigned to `tavix.Bins.Pool`, fork included) is used as given."""

import functools
import io
import multiprocessing
import multiprocessing.context
import os
import threading
import time

from . import interpreter_exit, server
from .room import _check_locks, check_room
from .server import _default_method, _hand_over_module_path, _preparation_data, _short_temp_dir
from .watch import _LOST_SECONDS, lost_manager, lost_server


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
        if server.serving or (os.cpu_count() or 1) < 2 or multiprocessing.parent_process() is not None:
            return
        if _served is None or pool_context(factory) is not _served:
            return
        server._the_server().ensure_running()
    except Exception:
        pass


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
            for again in (False, True):
                asked = self.sentinel = None
                try:
                    the_server = server._the_server()
                    the_server.ensure_running()
                    asked = the_server._forkserver_pid
                    self.sentinel, w = the_server.connect_to_new_process(self._fds)
                    # A duplicate of the data pipe's writing end: the worker's sign that its parent lives.
                    _parent_w = os.dup(w)
                    self.finalizer = util.Finalize(self, util.close_fds, (_parent_w, self.sentinel))
                    with open(w, "wb", closefd=True) as f:
                        f.write(buf.getbuffer())
                    self.server_pid = the_server._forkserver_pid
                    break
                except (EOFError, OSError) as e:
                    # The server ended as it was asked for a worker (killed, or out of memory).
                    lost = lost_server((), _LOST_SECONDS, (asked,))
                    if lost is None:
                        raise
                    # One killed as an earlier call ended, or between two calls, whose end could not
                    # be seen yet (a process killed outright closes its socket a moment before it can
                    # be waited for), forked nothing of this request: a fresh server is asked, once.
                    if again or interpreter_exit._exiting or not self._nothing_forked():
                        raise lost from e
            # The worker's process id comes once the server has forked it, and is read when first
            # asked for (see pid): a pool's workers are forked one after another while the caller
            # goes on making their tasks, instead of the caller waiting for each fork in turn.
            self._pid_lock = threading.Lock()
            self._pid_pending = True

        _pid = None
        _pid_pending = False
        never_forked = False  # the server ended before it forked the worker (see unforked)

        def _nothing_forked(self):
            """After a request for the worker that failed as its server ended: whether that server
            forked nothing for it (it sent no process id). What the request left is closed."""
            sentinel, self.sentinel = self.sentinel, None
            if sentinel is None:
                return True  # the request never reached the server
            try:
                _popen_forkserver.forkserver.read_signed(sentinel)
                return False
            except (EOFError, OSError):
                return True
            finally:
                if self.finalizer is not None:
                    self.finalizer()  # closes the sentinel and its duplicate of the data pipe
                else:
                    os.close(sentinel)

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
            the end of a worker whose server was lost. Once the interpreter's exit has begun nothing
            waits for a server still starting (its libraries load for seconds on a busy processor):
            a worker it has not forked yet reads as ended (255) too, and one it forks later ends at
            once, finding the pipe from this process closed."""
            if not self._pid_pending:
                return True
            with self._pid_lock:
                if not self._pid_pending:
                    return True
                exiting = interpreter_exit._exiting
                if timeout is not None or exiting:
                    from multiprocessing.connection import wait

                    if not wait([self.sentinel], 0 if exiting else timeout):
                        if not exiting:
                            return False
                        self._pid_pending = False
                        if self.returncode is None:
                            self.returncode = 255
                        return True
                try:
                    self._pid = _popen_forkserver.forkserver.read_signed(self.sentinel)
                except (EOFError, OSError):
                    self._pid = None
                    self.never_forked = True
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
            if self._pid is not None:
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


@functools.lru_cache(maxsize=1)
def fork_server_parts():
    """multiprocessing's default context is `multiprocessing.context._default_context`; a fork
    server object (`forkserver.ForkServer`) takes its preload list and starts on demand through
    `util.spawnv_passfds` (looked up as it starts), keeping its "alive" pipe in
    `_forkserver_alive_fd`; the forkserver Popen launches a process in `_launch`, keeping the
    descriptors for the child in `_fds`; and the modules offer the preparation data, the spawning
    mark and the reading of a pid that such a launch uses."""
    import multiprocessing
    import multiprocessing.context as context

    try:
        from multiprocessing import forkserver, popen_forkserver, spawn, util
    except ImportError:
        return False
    server = getattr(forkserver, "ForkServer", None)
    popen = getattr(popen_forkserver, "Popen", None)
    if server is None or popen is None:
        return False
    probe = server()
    return (isinstance(getattr(context, "_default_context", None), context.DefaultContext)
            and getattr(context._default_context, "_default_context", None) is not None
            and hasattr(probe, "_forkserver_alive_fd")
            and all(callable(getattr(probe, name, None))
                    for name in ("connect_to_new_process", "set_forkserver_preload", "ensure_running"))
            and callable(getattr(popen, "_launch", None)) and callable(getattr(popen, "duplicate_for_child", None))
            and callable(getattr(forkserver, "read_signed", None))
            and callable(getattr(spawn, "get_preparation_data", None))
            and callable(getattr(context, "set_spawning_popen", None))
            and callable(getattr(util, "Finalize", None)) and callable(getattr(util, "close_fds", None))
            and callable(getattr(util, "spawnv_passfds", None))
            and hasattr(context, "ForkServerProcess") and hasattr(context, "ForkServerContext")
            and "forkserver" in multiprocessing.get_all_start_methods())


def _can_serve():
    return _served is not None and hasattr(os, "fork") and fork_server_parts()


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


def check_flow_environment(workers=2):
    """Refuses a run of several processes where multiprocessing's own pools (the package's
    default) cannot make the locks their processes share; where they can, and its pools have
    `workers` processes (its no_cores as a count), starts the package's fork server if they are
    the server's own (see start_ahead). The files that processes killed outright left in /dev/shm
    go first (see sweep_dead)."""
    import tavix.Bins

    from .shared_memory import sweep_dead

    factory = tavix.Bins.Pool
    if pool_context(factory) is not None:  # not a pool factory of the caller's own
        sweep_dead()
        _check_locks()
        if workers > 1:
            start_ahead(factory)
