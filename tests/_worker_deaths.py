"""Pool workers whose process ends inside a task, as the out-of-memory killer ends one, and a
guard that keeps a test from waiting for ever on a call that never returns.

The workers are module-level functions, so that a pool reaches them by name under the spawn start
method too."""

import fcntl
import os
import signal
import struct
import sys
import threading
import time

from _waits import PATIENCE
from tavix.Bins import _x1FreqBin as _freq_bin
from tavix.Bins import _x1limit_threads as _bins_worker_start
from tavix.PathfitPool import LogisticReg as _LogisticReg
from tavix.PathfitPool import _start_worker as _pathfit_worker_start


def column_name(first):
    """The variable of a binning task: its series, or the mapping of data set names to series."""
    series = first if hasattr(first, "name") else next(iter(first.values()))
    return series.name


def _ends_at_b(first, args, end):
    """The task of variable "b" ends its own process; every other one reports its name, as a
    binning worker does, and returns an empty list."""
    name = column_name(first)
    if name == "b":
        end()
    if args and hasattr(args[-1], "put"):
        args[-1].put(name)
    return []


def killed_at_b(first, *args):
    return _ends_at_b(first, args, lambda: os.kill(os.getpid(), signal.SIGKILL))


def terminated_at_b(first, *args):
    return _ends_at_b(first, args, lambda: os.kill(os.getpid(), signal.SIGTERM))


def exits_at_b(first, *args):
    return _ends_at_b(first, args, lambda: os._exit(3))


def ends_its_server_at_b(first, *args):
    """The equal-frequency binning of a variable; the task of variable "b" first kills the package's
    fork server that forked its worker, as the out-of-memory killer may, and waits until the server
    has gone (the worker's parent is then another)."""
    if column_name(first) == "b":
        server = os.getppid()
        os.kill(server, signal.SIGKILL)
        while os.getppid() == server:
            time.sleep(0.001)
    return _freq_bin(first, *args)


def marked_and_asleep(first, *args):
    """A worker that works on: creates the file named by the environment's TAVIX_TEST_MARK, then
    sleeps far longer than any test lasts."""
    with open(os.environ["TAVIX_TEST_MARK"], "w"):
        pass
    time.sleep(600)


def _pool_queue(name):
    """The pool's queue `name` ("inqueue", "outqueue") as the worker running this task holds it."""
    frame = sys._getframe()
    while frame.f_code.co_name != "worker" or name not in frame.f_locals:
        frame = frame.f_back
    return frame.f_locals[name]


def half_sent_and_asleep(first, *args):
    """A worker that begins to send its result and never ends it, as one ended in the middle of
    sending leaves the pool's results pipe: it writes the start of a message (its length, then a
    part of it) to the pipe, creates the file named by TAVIX_TEST_MARK, then sleeps."""
    os.write(_pool_queue("outqueue")._writer.fileno(), struct.pack("!i", 1 << 20) + bytes(1000))
    marked_and_asleep(first)


def half_read_and_asleep(first, *args):
    """The worker of the first variable takes the start of the next task from the pool's pipe of
    tasks and works on, as one ended in the middle of reading a task leaves that pipe: it takes the
    message's length and its first byte, creates the file named by TAVIX_TEST_MARK, then sleeps.
    The tasks are larger than the pipe holds, so the pool's sender of tasks still waits to write the
    rest. The other workers sleep."""
    if column_name(first) == "x0":
        tasks = _pool_queue("inqueue")
        with tasks._rlock:
            os.read(tasks._reader.fileno(), 5)
        marked_and_asleep(first)
    time.sleep(600)


def _first_worker_ends():
    """The first worker to start ends its process as the out-of-memory killer would, and writes
    "ended" to the file named by TAVIX_TEST_MARK first; the pool's replacement and the other workers
    start as usual, once it has ended (it holds the file's lock till then), so that no call can be
    done before the end of a worker."""
    fd = os.open(os.environ["TAVIX_TEST_MARK"], os.O_CREAT | os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    if os.read(fd, 1):
        os.close(fd)
        return
    os.write(fd, b"ended")
    os.kill(os.getpid(), signal.SIGKILL)


def bins_start_ending_the_first():
    """The start of a Bins pool worker, in which the first worker ends."""
    _first_worker_ends()
    _bins_worker_start()


def pathfit_start_ending_the_first(regression):
    """The start of a PathfitPool worker, in which the first worker ends."""
    _first_worker_ends()
    _pathfit_worker_start(regression)


class AsleepInItsMoves(_LogisticReg):
    """A regression whose candidate fits work on (see marked_and_asleep)."""

    def _add_var(self, item):
        marked_and_asleep(item)


class HalfSentInItsMoves(_LogisticReg):
    """A regression whose candidate fits leave half a result in the pipe (see half_sent_and_asleep)."""

    def _add_var(self, item):
        half_sent_and_asleep(item)


def outcome_within(call, seconds=PATIENCE):
    """Runs call() in a thread: {"result": ...} or {"error": the exception}. A call still waiting
    after `seconds` fails the test instead of stopping the whole run."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, "the call still waits after %s s" % seconds
    return outcome


def wait_for_file(path, seconds=PATIENCE, process=None):
    """Waits for a worker to write the file `path` as it begins its task; a `process` (the
    interpreter whose workers they are) that ends before fails the test at once, with its errors."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if process is not None and process.poll() is not None:
            _, err = process.communicate()
            raise AssertionError("the process ended (exit %s) before any worker began its task: %s"
                                 % (process.returncode, err))
        assert time.monotonic() < deadline, "no worker began its task within %s s" % seconds
        time.sleep(0.05)
