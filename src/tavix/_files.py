"""Result files written atomically.

Every file the flows write (step results, bin-statistics, compare and report workbooks) is built
in a temporary file beside its target and moved over it with one rename once complete, so an
interrupted or failing write leaves the previous file intact and at most a temporary file whose
name starts with a dot and names its target (".<name>XXXXXXXX.tmp", ".<name>.tmp-XXXXXXXX.xlsx"),
plainly not a result. Only a killed write leaves one (any other failure removes its own): the next
write to the same target removes it, while a temporary file whose writer still runs (it holds a lock
on the file for as long as it writes) stays.

mkstemp creates its file readable by the owner alone; before the rename the file gets the
permissions that a file created the usual way would have (0666 less the process umask), so a team
sharing a work space reads each other's results as it reads any other file.

An error of the operating system about a file of a work space is named with the work space and the
file (name_os_error), for the step records and the work-space lock alike.
"""

import contextlib
import copyreg
import gc
import hashlib
import os
import pickle
import re
import sys
import tempfile

from . import _interrupts

try:
    import fcntl
except ImportError:  # no file locks to tell a live write: leftovers stay
    fcntl = None


def creation_mode():
    """0666 less the process umask: the permissions of a newly created file."""
    try:
        # Linux reports the umask without changing it, which is safe beside other threads.
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


# The random part of a temporary name (tempfile's: eight of these characters).
_RANDOM = "[a-z0-9_]{8}"
_NAME_MAX = 255


def _temporary_prefix(target, mark, suffix):
    """"." + the target's name + `mark`, the target's name cut where the temporary name would
    otherwise be longer than a file name may be."""
    name = os.path.basename(target)
    while name and len(os.fsencode("." + name + mark + "x" * 8 + suffix)) > _NAME_MAX:
        name = name[:-1]
    return "." + name + mark


def _locked(fd):
    """Locks the open file `fd` for as long as it stays open (a killed writer's lock goes with it);
    False where the folder allows no locks."""
    if fcntl is None:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except OSError:
        return False
    return True


def _remove_leftovers(folder, prefix, suffix):
    """Removes the temporary files of killed writes to the same target: those named as its own would
    be whose lock can be taken (their writer is gone). Nothing is removed where no lock can be had."""
    if fcntl is None:
        return
    own = re.compile(re.escape(prefix) + _RANDOM + re.escape(suffix) + r"\Z")
    try:
        entries = [entry for entry in os.scandir(folder) if own.match(entry.name)]
    except OSError:
        return
    for entry in entries:
        try:
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if not os.path.samestat(os.fstat(fd), os.lstat(entry.path)) or not os.path.isfile(entry.path):
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.remove(entry.path)
        except OSError:
            pass  # its writer still runs, or it went meanwhile
        finally:
            os.close(fd)


def _new_temporary(folder, prefix, suffix):
    """A new temporary file in `folder`, open and locked: (its descriptor, its path). A file removed
    as a leftover by another write between its creation and its lock is made again."""
    while True:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
        try:
            if not _locked(fd) or os.fstat(fd).st_nlink > 0:
                return fd, tmp
        except BaseException:
            # a Ctrl-C while the lock is awaited: neither the descriptor nor the file outlives the call
            os.close(fd)
            with contextlib.suppress(OSError):
                os.remove(tmp)
            raise
        os.close(fd)


@contextlib.contextmanager
def atomic_path(path, mark="", suffix=None):
    """Yields the path of a new, empty temporary file in the folder of `path`; when the block
    completes, the file gets the usual permissions and replaces `path`. On any failure (Ctrl-C
    included) the temporary file is removed, `path` is untouched and the error travels on. The
    temporary files that killed writes to `path` left are removed first (see above).

    The temporary name is ".<name>XXXXXXXX.tmp" unless `mark`/`suffix` are given: ".<name><mark>
    XXXXXXXX<suffix>" (workbook writers keep the ".xlsx" ending, which their engine reads the format
    from)."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    if suffix is None:
        suffix = ".tmp"
    prefix = _temporary_prefix(target, mark, suffix)
    _remove_leftovers(folder, prefix, suffix)
    fd = tmp = None
    try:
        # made inside the block: a Ctrl-C that lands right after leaves neither descriptor nor file
        fd, tmp = _new_temporary(folder, prefix, suffix)
        yield tmp
        _interrupts.check()  # no file replaces its earlier version once a Ctrl-C came
        os.chmod(tmp, creation_mode())
        os.replace(tmp, target)
    except BaseException as error:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.remove(tmp)
        if isinstance(error, OSError) and error.filename is None:
            error.filename = target  # a full disk says so without naming the file it was writing
        raise
    finally:
        if fd is not None:
            os.close(fd)


def workbook_atomic_path(path):
    """atomic_path for a workbook: the temporary file is ".<name>.tmp-XXXXXXXX<ext>", the target's
    ending kept."""
    return atomic_path(path, ".tmp-", os.path.splitext(os.fspath(path))[1])


@contextlib.contextmanager
def collector_paused():
    """Pauses Python's cyclic garbage collector for the block (left as it was when it was paused
    already). A workbook of a thousand variables is a million new cell objects, and while they
    are made the collector keeps starting full passes over every object the process holds; the
    cycles a workbook leaves are collected at the next pass after the block."""
    was_on = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_on:
            gc.enable()


def write_workbook_atomic(path, write):
    """Calls write(temporary path), the collector paused, and moves the finished workbook over
    `path`."""
    with workbook_atomic_path(path) as tmp, collector_paused():
        write(tmp)


class _DigestingFile:
    """A binary file that also feeds every byte written to a digest."""

    def __init__(self, fh, digest):
        self._fh = fh
        self._digest = digest

    def write(self, data):
        self._digest.update(data)
        return self._fh.write(data)


# The digest of the result files. A result is hashed whole before every read (a damaged file must be
# refused before unpickling, which a damaged file can crash), so the hash is the fastest sound one:
# SHA-256 runs in the processor's own instructions on current machines. Digests written before it
# were BLAKE2b of 16 bytes; records say which one they hold.
DIGEST = "sha256"
EARLIER_DIGEST = "blake2b-16"


def new_digest(algorithm=DIGEST):
    if algorithm == EARLIER_DIGEST:
        return hashlib.blake2b(digest_size=16)
    return hashlib.new(algorithm)


def stream_digest(fh, algorithm=DIGEST):
    """The digest of the bytes of the open binary file `fh` from where it stands to its end."""
    digest = new_digest(algorithm)
    block = bytearray(1 << 22)
    view = memoryview(block)
    while True:
        n = fh.readinto(block)
        if not n:
            break
        digest.update(view[:n])
    return digest.hexdigest()


def file_digest(path, algorithm=DIGEST):
    """The digest of a file's bytes, as write_pickle_atomic returns it for the file it writes."""
    with open(path, "rb") as fh:
        return stream_digest(fh, algorithm)


# Protocol 5 writes the memory of an array (a data table's columns) straight to the file; the
# protocols before it first copy every array into a bytes object, so saving a table would briefly
# need its memory twice, and so would reading it back.
_PICKLE_PROTOCOL = 5


class _ZerosOfShape:
    """Stands in, when pickled, for an array whose values never matter: it pickles as the call
    numpy.zeros(shape, dtype, order), so the file holds the array's shape alone."""

    def __init__(self, array):
        self._args = (array.shape, array.dtype.str, "F" if array.flags.f_contiguous and not array.flags.c_contiguous
                      else "C")

    def __reduce__(self):
        import numpy

        return numpy.zeros, self._args


def _glm_without_scratch(model):
    """A statsmodels GLM pickled as the library pickles it, save its scratch array of the design's
    shape (`_tmp_like_exog`, made by numpy.empty_like and written over whole by each Hessian
    before it is read): pickled as it is, it would put memory the fit never wrote into the file,
    other bytes on every run. The model read back holds zeros in its place, which serve as well."""
    import numpy

    reduced = model.__reduce_ex__(_PICKLE_PROTOCOL)
    state = reduced[2] if len(reduced) > 2 else None
    scratch = state.get("_tmp_like_exog") if isinstance(state, dict) else None
    if not isinstance(scratch, numpy.ndarray):
        return reduced  # not in the shape this reads: the library's own pickling
    state = dict(state)
    state["_tmp_like_exog"] = _ZerosOfShape(scratch)
    return reduced[:2] + (state,) + tuple(reduced[3:])


def _result_pickler(fh, protocol=None, buffer_callback=None):
    """The pickler of the result files (protocol 5): the memory a model keeps as scratch is
    written as its shape (see _glm_without_scratch), so two runs on the same inputs write the same
    bytes. No GLM can be in a result before statsmodels' module of it is loaded."""
    pickler = pickle.Pickler(fh, protocol=protocol or _PICKLE_PROTOCOL, buffer_callback=buffer_callback)
    glm = getattr(sys.modules.get("statsmodels.genmod.generalized_linear_model"), "GLM", None)
    if isinstance(glm, type):
        table = copyreg.dispatch_table.copy()
        table[glm] = _glm_without_scratch
        pickler.dispatch_table = table
    return pickler


def write_pickle_atomic(path, obj):
    """Pickles `obj` (protocol 5) into `path` atomically, flushed to disk before the rename, a
    model's scratch memory written as its shape alone (see _result_pickler). Returns the digest
    of the bytes written (see file_digest)."""
    digest = new_digest()
    with atomic_path(path) as tmp:
        with open(tmp, "wb") as fh:
            _result_pickler(_DigestingFile(fh, digest)).dump(obj)
            fh.flush()
            os.fsync(fh.fileno())
    return digest.hexdigest()


class _DigestOnly:
    """A binary file that keeps nothing but the digest of what is written to it."""

    def __init__(self, digest):
        self._digest = digest

    def write(self, data):
        self._digest.update(data)
        return len(data)


def value_digest(obj):
    """A digest of the value `obj` holds, the same whichever of its parts are one shared object: a
    result computed from results read back shares other objects (a column's dtype, a name) than one
    computed from fresh ones, and its file other bytes, for an equal value. The value is pickled as
    the result files are, each shared object written out in full wherever it stands (the pickler's
    fast mode), the memory of the arrays hashed apart from the stream as it is handed over, never
    copied. None for a value this cannot tell (one that holds itself)."""
    stream, buffers = new_digest(), new_digest()

    def hash_buffer(buffer):
        with buffer.raw() as view:
            buffers.update(view)
        return False  # out of band: no copy into the stream

    pickler = _result_pickler(_DigestOnly(stream), 5, hash_buffer)
    pickler.fast = True
    try:
        pickler.dump(obj)
    except (ValueError, RecursionError, BufferError):
        return None
    digest = new_digest()
    digest.update(stream.digest())
    digest.update(buffers.digest())
    return digest.hexdigest()


def write_text_atomic(path, text):
    """Writes `text` (UTF-8) into `path` atomically."""
    write_bytes_atomic(path, text.encode("utf-8"))


def write_bytes_atomic(path, data):
    """Writes `data` into `path` atomically."""
    with atomic_path(path) as tmp:
        with open(tmp, "wb") as fh:
            fh.write(data)


def name_os_error(error, work_space, path=None):
    """Adds to `error` (an OSError) the note naming `work_space` and the file it concerns (`path`, or
    the error's own file names), unless it names them already."""
    from . import wording

    if work_space is None:
        return
    folder = os.path.realpath(str(work_space))
    files = [os.fspath(path)] if path is not None else [f for f in (error.filename, error.filename2) if f is not None]
    files = [f for f in files if isinstance(f, (str, bytes, os.PathLike))]
    inside = [f for f in files if os.path.realpath(os.fsdecode(f)).startswith(folder + os.sep)]
    if path is None and not inside:
        return  # not a file of the work space (a data folder, a workbook elsewhere)
    note = wording["1413"] % (os.fsdecode((inside or files)[-1]) if (inside or files) else "?", work_space)
    if note not in getattr(error, "__notes__", ()) and str(work_space) not in str(error.strerror or ""):
        error.add_note(note)
