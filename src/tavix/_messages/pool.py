"""Messages of the pool area: the legacy multi-process stepwise regression, and the worker processes
of every process pool. The regression's round messages, round-record labels, deletion reasons and
failure notes share the keys of the pathfit area; only what that area lacks stands here."""

MESSAGES = {
    # stop 4 of the rounds: a removal emptied the model
    "0095": "Round %s: removing a variable emptied the model (%s model variables); the search stops.",
    "0095_one": "Round %s: removing a variable emptied the model (%s model variable); the search stops.",
    "0096": "Stopped after removing: the model is empty (%s model variables).",
    "0096_one": "Stopped after removing: the model is empty (%s model variable).",
    # a worker process of a pool ended before its task was done: its exit code; its signal (name,
    # number); the signal of the out-of-memory killer
    "1086": "A worker process ended with exit code %s before its task was done",
    "1087": "A worker process was stopped by signal %s (%s) before its task was done",
    "1088": "A worker process was stopped by signal %s (%s) before its task was done: the machine may have "
            "run out of memory, and fewer cores need less",
    # a thread of a pool's own (it hands out the tasks, reads the results or replaces ended workers)
    # ended while the pool was in use
    "1089": "A thread of the process pool ended before the tasks were done: the machine may have run out of "
            "memory, and fewer cores need less",
    # the package's fork server, which forks the workers of the pools, ended while a pool was in use:
    # its signal (name, number), or its exit code; the note added for the out-of-memory killer's
    # signal; the same for the process of a pool's progress; a server whose end is known, not its code
    "1090": "The fork server of the worker processes was stopped by signal %s (%s) before the tasks were done",
    "1091": "The fork server of the worker processes ended with exit code %s before the tasks were done",
    "1092": ": the machine may have run out of memory, and fewer cores need less",
    "1093": "The process of the pool's progress was stopped by signal %s (%s) before the tasks were done",
    "1094": "The process of the pool's progress ended with exit code %s before the tasks were done",
    "1095": "The fork server of the worker processes ended before the tasks were done: the machine may have run "
            "out of memory, and fewer cores need less",
    # a pool that the limit of the user's processes has no room for: the limit, the room left, the
    # pool's workers, what they need
    "1096": "The limit of this user's processes and threads (ulimit -u %s) leaves room for %s more, and a pool of %s "
            "workers needs about %s: fewer cores need fewer, and no_cores = 1 runs the work in this process",
    # the folder of temporary files is too long a path for a socket, and no shorter one can be made
    "1097": "The folder of temporary files %s is too long a path for the sockets of the worker processes, and none "
            "of /tmp, /var/tmp or /dev/shm could hold one: set TMPDIR to a shorter folder, or no_cores = 1 to run the "
            "work in this process",
    # multiprocessing cannot make its locks (in /dev/shm): the system's error; then the same where the
    # error names the cause: /dev/shm read-only (or not writable by this user), absent, full
    "1098": "The worker processes cannot share locks here (%s): /dev/shm is absent or read-only. Mount /dev/shm "
            "writable, or set no_cores = 1 to run the work in this process",
    "1099": "The worker processes cannot share locks here (%s): /dev/shm is read-only, or not writable by this "
            "user. Mount /dev/shm writable, or set no_cores = 1 to run the work in this process",
    "1100": "The worker processes cannot share locks here (%s): there is no /dev/shm. Mount a tmpfs at /dev/shm, "
            "or set no_cores = 1 to run the work in this process",
    "1101": "The worker processes cannot share locks here (%s): /dev/shm is full. Free space there (files that "
            "other programs left; a container's /dev/shm may be given a larger size), or set no_cores = 1 to run "
            "the work in this process",
    # a flow or pooled call that a worker process reached as it ran the caller's main script again
    # (spawn and forkserver run it in each new worker); the caller's failure with that worker's message
    # (this one, or 1104): its exit code, the message
    "1102": "A flow or pooled call was started as a worker process ran the main script again: under the spawn "
            "and forkserver start methods every worker runs the script's top level as it starts. Put the "
            "script's work under `if __name__ == \"__main__\":`",
    "1103": "A worker process ended with exit code %s before its task was done: %s",
    # the same where the script's top level failed in the worker: the error (its type and text)
    "1104": "A worker process failed as it ran the main script again (%s): under the spawn and forkserver start "
            "methods every worker runs the script's top level as it starts. Put the script's work under "
            "`if __name__ == \"__main__\":`",
    # worksheet of the records workbook
    "Model Info": "Model Info",
}
