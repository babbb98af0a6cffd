"""What a pool needs of the machine before any of it starts: room under the limit of processes,
and locks shared between processes (in /dev/shm)."""

import errno
import multiprocessing
import os

from .server import _default_method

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
    library makes them in /dev/shm: absent, mounted read-only, or full). The files that processes
    killed outright left in /dev/shm go first (see sweep_dead)."""
    from .shared_memory import sweep_dead

    sweep_dead()
    _check_locks()
    check_room(workers)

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
