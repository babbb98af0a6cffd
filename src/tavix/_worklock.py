"""One writing flow at a time on a work space.

While a flow computes steps (`start`), re-bins (`redo_bins`) or updates its data (`dat_update`),
it holds the lock file `.tavix.lock` in its work space: created with O_CREAT|O_EXCL, holding the
process id, host, start time and call of the holder. A second flow on the same folder (another
person on a shared folder, a notebook beside a script) refuses at once, naming the holder, instead
of writing results that mix with the first one's. Loading results needs no lock.

A lock left behind by a process that no longer runs on this host (killed, crashed, machine
restarted) is recognised and taken over with a printed line. A lock held from another host cannot
be checked from here: the flow refuses, naming the holder and the file to remove if it is gone.
Where the folder cannot give exclusive creation (the file cannot be made, or does not read back
as written), the flow stops rather than run unlocked.

The lock is re-entrant within one thread of one process: `start` running the reject flow on the
same work space, or a re-binning that reads results back, does not lock itself out.
"""

import contextlib
import json
import os
import re
import socket
import threading
import time
import uuid

from . import _files, _interrupts

LOCK_NAME = ".tavix.lock"

_held = {}  # real path of a lock file -> [process id, thread ident, depth, token]
_READ_TRIES = 10  # a lock file just created by another flow may not be written yet


def _boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as fh:
            return fh.read().strip()
    except OSError:
        return None


def _process_start(pid):
    """The start time of a running process in clock ticks since boot (Linux), or None: tells a
    process from a later one that got the same id."""
    try:
        with open("/proc/%d/stat" % int(pid), encoding="ascii", errors="replace") as fh:
            stat = fh.read()
        return int(stat[stat.rindex(")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _runs(holder):
    """Whether the holder's process still runs; only asked for a holder of this host."""
    if holder.get("boot_id") and _boot_id() and holder["boot_id"] != _boot_id():
        return False  # the machine restarted since
    try:
        pid = int(holder["pid"])
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # a process of another user
    except (KeyError, TypeError, ValueError, OverflowError):
        return True  # cannot tell: keep it
    started = holder.get("proc_start")
    now = _process_start(pid)
    return started is None or now is None or started == now


def _read(path):
    """The holder written in the lock file, or None when the file is gone; raises ValueError with
    the reason when it stays unreadable."""
    reason = None
    for attempt in range(_READ_TRIES):
        try:
            with open(path, encoding="utf-8") as fh:
                holder = json.load(fh)
            if isinstance(holder, dict) and "token" in holder:
                return holder
            reason = "unexpected content"
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            reason = str(error) or type(error).__name__
        if attempt + 1 < _READ_TRIES:
            time.sleep(0.1)
    raise ValueError(reason)


def _refuse(work_space, path, holder):
    from . import wording

    raise RuntimeError(wording["1405"] % (work_space, holder.get("call", "?"), holder.get("pid", "?"),
                                          holder.get("host", "?"), holder.get("started", "?"), path))


def _unsafe(work_space, path, reason):
    from . import wording

    raise OSError(wording["1408"] % (path, work_space, reason))


def _create(work_space, path, call):
    """Creates the lock file exclusively; returns its token, or None when it exists already."""
    holder = {"pid": os.getpid(), "host": socket.gethostname(), "started": time.strftime("%Y-%m-%d %H:%M:%S %z"),
              "call": call, "token": uuid.uuid4().hex, "boot_id": _boot_id(),
              "proc_start": _process_start(os.getpid())}
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except FileExistsError:
        return None
    except OSError as error:
        _unsafe(work_space, path, error)
    made = os.fstat(fd)
    try:
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                json.dump(holder, fh)
                fh.flush()
                os.fsync(fh.fileno())
        except BaseException as error:
            # The file is this flow's own (made exclusively) and holds no readable holder: left behind,
            # every later flow would refuse it. It goes, and the error says where it happened.
            _remove_own(path, made)
            if isinstance(error, OSError):
                from . import wording

                raise OSError(error.errno, wording["1412"] % (path, work_space, error.strerror or error)) from error
            raise
        # A folder that only pretends to create exclusively shows it here: another flow's content.
        try:
            written = _read(path)
        except ValueError as error:
            written = {"token": None, "error": str(error)}
        if written is None or written.get("token") != holder["token"]:
            _unsafe(work_space, path, "the file does not read back as written")
    except BaseException:
        _release(path, holder["token"])
        raise
    return holder["token"]


def _remove_own(path, made):
    """Removes the lock file at `path` when it is still the file this flow made (`made`: its status)."""
    with contextlib.suppress(OSError):
        now = os.stat(path)
        if (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
            os.remove(path)


# Temporary files of the atomic writer (src/tavix/_files.py) in a work space: ".<name><random>.tmp" for a
# result, a record or the snapshot, ".<name>.tmp-<random>.xlsx" for a workbook (".tmp-<random>.xlsx"
# in earlier versions).
_TEMPORARY = re.compile(r"^\.(.+\.(pkl|json|xlsx)[a-z0-9_]{8}\.tmp|(.+\.xlsx\.)?tmp-[a-z0-9_]{8}\.xlsx)$")


def _remove_temporaries(work_space):
    """Removes the temporary files that writes killed with the stale lock's holder left behind; only
    the lock's holder writes in a work space, so none of them is still being written."""
    try:
        names = os.listdir(work_space)
    except OSError as error:
        _files.name_os_error(error, work_space, work_space)
        raise
    for name in names:
        if not _TEMPORARY.match(name):
            continue
        path = os.path.join(work_space, name)
        try:
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
        except FileNotFoundError:
            pass
        except OSError as error:
            _files.name_os_error(error, work_space, path)
            raise


def _take_over(work_space, path, holder):
    """Removes the lock file of a holder that no longer runs, unless another flow replaced it
    meanwhile (then that flow's file is put back). True when the stale file was removed."""
    from . import wording

    aside = "%s.%s.stale" % (path, uuid.uuid4().hex[:8])
    try:
        os.rename(path, aside)
    except FileNotFoundError:
        return True  # gone meanwhile: try again
    try:
        moved = _read(aside)
    except ValueError:
        moved = None
    if moved is None or moved.get("token") != holder.get("token"):
        # Another flow took the lock between the read and the rename: give it back.
        with contextlib.suppress(OSError):
            os.link(aside, path)
        with contextlib.suppress(OSError):
            os.remove(aside)
        _refuse(work_space, path, moved or holder)
    os.remove(aside)
    print(wording["1406"] % (work_space, holder.get("pid", "?"), holder.get("host", "?"), holder.get("started", "?")))
    return True


def _acquire(work_space, path, call):
    took_over = False
    for _ in range(3):
        token = _create(work_space, path, call)
        if token is not None:
            if took_over:
                try:
                    _remove_temporaries(work_space)
                except BaseException:
                    _release(path, token)
                    raise
            return token
        try:
            holder = _read(path)
        except ValueError as error:
            from . import wording

            raise RuntimeError(wording["1407"] % (work_space, path, error)) from None
        if holder is None:
            continue  # released meanwhile
        if holder.get("host") != socket.gethostname() or _runs(holder):
            _refuse(work_space, path, holder)
        took_over = _take_over(work_space, path, holder) or took_over
    holder = None
    with contextlib.suppress(ValueError):
        holder = _read(path)
    _refuse(work_space, path, holder or {})


def _release(path, token):
    """Removes the lock file when it is still this flow's own."""
    try:
        holder = _read(path)
    except ValueError:
        return
    if holder is not None and holder.get("token") == token:
        with contextlib.suppress(OSError):
            os.remove(path)


@contextlib.contextmanager
def held(work_space, call):
    """Holds the lock of `work_space` for the block; `call` (e.g. "start(1, 10)") tells a second
    flow what holds it. Released on every path, exceptions and Ctrl-C included."""
    path = os.path.join(str(work_space), LOCK_NAME)
    key = os.path.realpath(path)
    if holds(work_space):
        entry = _held[key]
        entry[2] += 1
        try:
            yield
        finally:
            entry[2] -= 1
        return
    token = _acquire(work_space, path, call)
    _held[key] = [os.getpid(), threading.get_ident(), 1, token]
    try:
        # Every run that computes holds the lock: the same span keeps a Ctrl-C from being lost.
        with _interrupts.kept():
            yield
    finally:
        _held.pop(key, None)
        _release(path, token)


def holds(work_space):
    """Whether this thread holds the lock of `work_space`."""
    entry = _held.get(os.path.realpath(os.path.join(str(work_space), LOCK_NAME)))
    return entry is not None and entry[0] == os.getpid() and entry[1] == threading.get_ident()


def run(work_space, call, fn):
    """fn() under the lock of `work_space` (see held); for callers written in C++."""
    with held(work_space, call):
        return fn()
