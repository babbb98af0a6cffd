"""Where the worker processes of the package's pools come from, and how their tasks reach them.

- server: the package's fork server, its start in a process of its own and its end;
- context: the context of the package's pools, whose workers that server forks in place of a fork
  of the caller (a pool factory the caller chose is used as given);
- shared_memory: the tasks' arguments and results, sent through files of shared memory;
- watch: the processes of a pool that are lost (the server, the progress manager, its workers);
- room: what a pool needs of the machine before it starts (room for its processes, shared locks);
- interpreter_exit: the interpreter's exit, as the pooled calls of daemon threads see it.

The names below are those the package's modules use; the state of each room is read and set in the
room itself (`tavix._pools.server.serving`, `tavix._pools.shared_memory._SHM_DIR`, ...).
"""

from . import server  # noqa: F401  (first: its hook after a fork comes before interpreter_exit's)
from .context import (check_flow_environment, context_of, manager_factory, packs, pool_context, progress_queue,
                      served_context, start_ahead, start_method)
from .room import check_environment, check_room
from .server import server_end
from .shared_memory import (code_block, drop_block, end, mapped_block, pack, received, release, returned, scan,
                            shared_once, start_with, start_worker, sweep_dead, unpack)
from .watch import lost_manager, lost_server, refusal, refuse_rerun, unforked, workers_ended
from . import interpreter_exit  # noqa: F401,E402
from .watch import note_rerun_failures as _note_rerun_failures  # noqa: E402

_note_rerun_failures()

__all__ = ["pool_context", "start_method", "manager_factory", "progress_queue", "start_ahead", "packs", "pack",
           "start_worker", "unpack", "release", "end", "scan", "code_block", "drop_block", "mapped_block",
           "shared_once", "start_with", "returned", "received", "served_context", "context_of"]
