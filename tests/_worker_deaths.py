"""Pool workers whose process ends inside a task, as the out-of-memory killer ends one, and a
guard that keeps a test from waiting for ever on a call that never returns.

The workers are module-level functions, so that a pool reaches them by name under the spawn start
method too."""

import os
import signal
import threading
import time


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


def marked_and_asleep(first, *args):
    """A worker that works on: creates the file named by the environment's TAVIX_TEST_MARK, then
    sleeps far longer than any test lasts."""
    with open(os.environ["TAVIX_TEST_MARK"], "w"):
        pass
    time.sleep(600)


def outcome_within(call, seconds=60):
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


def wait_for_file(path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "no worker began its task"
        time.sleep(0.05)
