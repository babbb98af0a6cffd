"""One numeric-library thread per process while tavix works.

tavix spreads its work over `no_cores` processes itself; a BLAS or OpenMP pool of one thread per
processor inside each of them (and inside the caller's process) only makes them compete for the
same cores, and small fits pay for waking the pool at every call.
"""

from threadpoolctl import threadpool_limits


def one_thread():
    """Context manager: the BLAS and OpenMP libraries loaded in this process run one thread inside
    it; the caller's own settings are restored when it ends, also on an exception."""
    return threadpool_limits(limits=1)
