"""The watch for the processes of a pool that are lost: the package's fork server, a pool's
progress manager or its workers ended (killed, or out of memory) while the pool waited for them;
and a worker that ends as it refuses to run a re-run of the caller's main script (see refuse_rerun)."""

import os

from . import shared_memory
from .server import server_end

# How long a failure of the pool's pipes or of the server's socket waits to learn whether the process
# at their other end has ended: a process killed outright closes its descriptors a moment before it
# can be waited for.
_LOST_SECONDS = 5.0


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


def lost_server(workers=(), seconds=0.0, servers=()):
    """The failure to raise when the package's fork server that forked `workers`, or one of `servers`
    (process ids), has ended (see server_end): a RuntimeError naming its end, or None while it runs.
    Workers whose server ended before it forked them, and that the pool replaced (see unforked), do
    not count."""
    if workers:
        passed = unforked(workers)
        workers = [p for p in workers if p not in passed]
    ended, code = server_end(workers, seconds, servers)
    return RuntimeError(_lost_message(code, "1090", "1091")) if ended else None


def unforked(workers):
    """The workers of a pool (processes of `workers`) that the package's fork server was asked for
    and that it never forked, as it ended first (killed as an earlier call ended, or between two
    calls, before its end could be seen): no task went to them, and the pool asks a fresh server for
    workers in their place (see _launch in tavix._pools.context), so that their end fails no call.
    Those of one such server alone: a pool whose fresh server ends that way too fails, naming that
    end."""
    first, found = None, []
    for process in workers:
        popen = getattr(process, "_popen", None)
        if not getattr(popen, "never_forked", False):
            continue
        server = getattr(popen, "server_pid", None)
        if first is None:
            first = server
        if server == first:
            found.append(process)
    return found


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
            # Those the server forked: their Popen names it (see server_end), set as it forked them.
            popen = getattr(process, "_popen", None)
            if getattr(popen, "server_pid", None) is not None:
                _end_orphan(getattr(popen, "pid", None), seconds)
    pids = {getattr(p, "pid", None) for p in workers} - {None}
    if not pids:
        return
    try:
        names = os.listdir(shared_memory._SHM_DIR)
    except OSError:
        return
    for name in names:
        parts = name.split("-")
        if len(parts) in (4, 5) and parts[0] == "tavix" and parts[1].isdigit() and int(parts[1]) in pids:
            shared_memory._unlink(os.path.join(shared_memory._SHM_DIR, name))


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


def refuse_rerun():
    """Refuses a flow or pooled call that a worker process reaches as it runs the caller's main
    script again: under the spawn and forkserver start methods, multiprocessing runs the main script
    in each new worker (in the fork server) as it starts, with __name__ "__mp_main__", and the top
    level of a script without `if __name__ == "__main__":` would start the flow there again, acting
    on its work space. The worker's message is left for the caller (see refusal), whose pool then
    fails with it, as the worker ends."""
    from multiprocessing import process

    if not getattr(process.current_process(), "_inheriting", False):
        return
    from tavix import wording

    text = wording["1102"]
    _leave_note(text)
    raise RuntimeError(text)


def _leave_note(text):
    """Leaves the message `text` of this worker for the caller (see refusal), unless it left one."""
    path = os.path.join(shared_memory._SHM_DIR, "tavix-%d-refused-%d%s" % (
        _caller_pid(), os.getpid(), shared_memory._namespace_part()))
    try:
        with open(path, "x", encoding="utf-8") as f:
            f.write(text)
    except OSError:
        pass


def note_rerun_failures():
    """In a worker that runs the caller's main script again as it starts (see refuse_rerun), as the
    script imports the package: a failure of the script's top level there ends the worker before its
    task (a start method set again, which multiprocessing has set in the worker already, or an error
    of the script's own). Its message is left for the caller all the same, naming the guard. The
    interpreter's report of an uncaught exception reports it: no other exception of a worker reaches
    that report."""
    from multiprocessing import process

    if not getattr(process.current_process(), "_inheriting", False):
        return
    import sys

    printed = sys.excepthook

    def excepthook(kind, value, trace):
        from tavix import wording

        _leave_note(wording["1104"] % ("%s: %s" % (kind.__name__, value),))
        printed(kind, value, trace)

    sys.excepthook = excepthook


def _caller_pid():
    """The process whose pool started this worker: its parent, or, where a fork server of the
    library forked it, the process that started that server."""
    parent = os.getppid()
    try:
        with open("/proc/%d/cmdline" % parent, "rb") as f:
            if b"multiprocessing.forkserver" not in f.read():
                return parent
        with open("/proc/%d/stat" % parent, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return parent


def refusal():
    """The message that a worker of this process left as it refused to run the main script again
    (see refuse_rerun), removed as it is read; None when there is none."""
    prefix = "tavix-%d-refused-" % os.getpid()
    try:
        names = [name for name in os.listdir(shared_memory._SHM_DIR) if name.startswith(prefix)]
    except OSError:
        return None
    text = None
    for name in names:
        path = os.path.join(shared_memory._SHM_DIR, name)
        try:
            with open(path, encoding="utf-8") as f:
                text = text or f.read()
            os.unlink(path)
        except OSError:
            pass
    return text
