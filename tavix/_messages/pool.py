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
    # worksheet of the records workbook
    "Model Info": "Model Info",
}
