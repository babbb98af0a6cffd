"""The private parts of other libraries that tavix reads or writes, listed in one place.

A private part (a name with a leading underscore, or a module of that kind) may change shape in any
release of its library without notice. Each one kept here earns its place by a measured gain, has
a public path that the code takes when the part is missing or has changed shape, and a probe that
tells whether the installed library still has the part in the shape the code reads (the tests run
every probe, so a new release that changes one fails them rather than a user's report).

The gains were measured on one machine with the pinned libraries (pandas 3, openpyxl 3.1, Python
3.11), single-threaded BLAS; they are kept as text to show why each use stays.

Dropped for a gain too small to measure or to matter (they now take the public path only):
- statsmodels: a GLM's scratch array `_tmp_like_exog`, once swapped for lazily committed pages.
  Eight weighted fits kept at once grew the resident memory alike with and without the swap
  (designs of 20 MB: 327 MB against 308 MB; 60 MB: 619 MB both), and reject inference on the
  example data at scale 10 peaked alike (1321-1332 MB with it, 1277-1301 MB without): the
  library's array is large enough to get pages of its own that the fit never writes.
- scikit-learn: the calling thread's configuration mapping `sklearn._config._get_threadlocal_config`,
  written directly around a fit instead of entering `sklearn.config_context`: 0.3 against 3.3
  microseconds per fit, a few fits per variable whose fits take milliseconds.
- scikit-learn: the leaves' mark `TREE_UNDEFINED` of the internal module `sklearn.tree._tree`,
  once used to tell the leaves' thresholds from the splits'. The tree's public `children_left`
  (-1 at a leaf) tells them apart for the same cost, and also keeps a real split whose threshold
  happens to equal the mark (-2.0, between the values -2.5 and -1.5), which the mark dropped. The
  binning module still binds the internal module as `_tree` where it can be imported.
"""

import functools
from collections import namedtuple

Use = namedtuple("Use", "library part where purpose gain fallback holds")


def _pandas_blocks():
    """A table of float columns made at once holds them in one float64 block, its columns along
    the block's rows, as `DataFrame._mgr.blocks` lists them."""
    import numpy as np
    import pandas as pd

    # made from columns: pandas 2 keeps a table made from one 2-d array on that array's memory,
    # across the block's rows, where the code reads nothing
    table = pd.DataFrame({"a": np.arange(3.0), "b": np.arange(3.0, 6.0)})
    blocks = getattr(getattr(table, "_mgr", None), "blocks", None)
    if blocks is None or len(blocks) != 1:
        return False
    values = getattr(blocks[0], "values", None)
    return (isinstance(values, np.ndarray) and values.shape == (2, 3) and values.flags.c_contiguous
            and np.shares_memory(values, table.to_numpy()))


def _pandas_column_array():
    """`DataFrame._get_column_array(i)` gives the i-th column's values as the table stores them (a
    numpy array for a numpy column, its cells the table's own objects) without a series around them,
    and a value written into the table in place shows there."""
    import numpy as np
    import pandas as pd

    get = getattr(pd.DataFrame, "_get_column_array", None)
    if not callable(get):
        return False
    cells = np.empty(2, dtype=object)
    cells[:] = ["a", ["b", "c"]]
    table = pd.DataFrame({"bins": cells, "points": [1.0, 2.0]})
    bins, points = table._get_column_array(0), table._get_column_array(1)
    if not (isinstance(bins, np.ndarray) and isinstance(points, np.ndarray) and bins[1] is cells[1]):
        return False
    table.iloc[1, 1] = 5.0
    return table._get_column_array(1).tolist() == [1.0, 5.0]


@functools.lru_cache(maxsize=1)
def openpyxl_cell_store():
    """A worksheet keeps its cells in the dict `_cells` by (row, column), with `_current_row` the
    last row written, and a cell holds its value, style, hyperlink and comment in the slots
    `_value`, `_style`, `_hyperlink` and `_comment`."""
    try:
        from openpyxl import Workbook
        from openpyxl.cell.cell import Cell
        from openpyxl.styles.cell_style import StyleArray
    except ImportError:
        return False
    ws = Workbook().active
    cell = ws.cell(row=2, column=3, value="x")
    store = getattr(ws, "_cells", None)
    slots = set()
    for cls in Cell.__mro__:
        slots.update(getattr(cls, "__slots__", ()))
    if not (isinstance(store, dict) and store.get((2, 3)) is cell and getattr(ws, "_current_row", None) == 2
            and {"_value", "_style", "_hyperlink", "_comment", "parent", "row", "column", "data_type"} <= slots
            and cell._value == "x" and cell._hyperlink is None and cell._comment is None):
        return False
    cell.number_format = "0.00%"  # a style of its own: the array whose number format id is set directly
    style = cell._style
    return isinstance(style, StyleArray) and isinstance(style.numFmtId, int) and style.numFmtId > 0


@functools.lru_cache(maxsize=1)
def openpyxl_writer():
    """openpyxl's sheet writer (`openpyxl.worksheet._writer.WorksheetWriter`) and cell writer
    (`openpyxl.cell._writer.write_cell`) exist with the methods the fast save overrides and calls,
    the book writer keeps its archive in `_archive`, a workbook its style list in `_cell_styles`,
    a sheet its comments, charts and images in `_comments`, `_charts` and `_images`, and the
    standard library escapes text with `xml.etree.ElementTree._escape_cdata`."""
    try:
        from xml.etree.ElementTree import _escape_cdata  # noqa: F401
        from openpyxl import Workbook
        from openpyxl.cell._writer import write_cell  # noqa: F401
        from openpyxl.worksheet._writer import WorksheetWriter
        from openpyxl.writer.excel import ExcelWriter
    except ImportError:
        return False
    methods = all(callable(getattr(WorksheetWriter, name, None)) for name in ("rows", "write_row", "write", "cleanup"))
    methods = methods and all(callable(getattr(ExcelWriter, name, None)) for name in ("write_worksheet", "save"))
    book = Workbook()
    ws = book.active
    parts = all(hasattr(ws, name) for name in ("_comments", "_charts", "_images", "_rels"))
    return methods and parts and hasattr(book, "_cell_styles") and callable(getattr(book._cell_styles, "add", None))


def _pool_internals():
    """A process pool of multiprocessing keeps its workers in the list `_pool`, its maintenance
    thread in `_worker_handler` (stopped by setting its `_state` to the module's TERMINATE and
    waking it through `_change_notifier`), its task and result queues in `_inqueue` and
    `_outqueue` with their locks `_rlock` and `_wlock`, and makes its workers through its
    attribute `Process`."""
    import multiprocessing
    import multiprocessing.pool as mp_pool

    if not hasattr(mp_pool, "TERMINATE") or not callable(getattr(mp_pool.Pool, "Process", None)):
        return False
    from tavix import _pools

    # The package's own pools' start: never a fork of this process, which may run other threads.
    pool = mp_pool.Pool(1, context=_pools.pool_context(multiprocessing.Pool))
    try:
        handler = getattr(pool, "_worker_handler", None)
        return (isinstance(getattr(pool, "_pool", None), list)
                and hasattr(handler, "_state") and callable(getattr(handler, "join", None))
                and callable(getattr(getattr(pool, "_change_notifier", None), "put", None))
                and callable(getattr(getattr(getattr(pool, "_inqueue", None), "_rlock", None), "acquire", None))
                and callable(getattr(getattr(getattr(pool, "_outqueue", None), "_wlock", None), "release", None)))
    finally:
        pool.terminate()
        pool.join()


def fork_server_parts():
    """The parts of multiprocessing's fork server that the package's pools read, in the shape they
    read them: probed beside their use (tavix._pools.context.fork_server_parts)."""
    from tavix._pools import context

    return context.fork_server_parts()


def bootstrapping_mark():
    """multiprocessing marks a new process's start, in which spawn and forkserver run the caller's
    main script again, by the attribute `_inheriting` of the current process (spawn's _main and
    forkserver's main set it, and spawn refuses a process started meanwhile by it)."""
    import inspect
    from multiprocessing import forkserver, spawn

    try:
        return all("_inheriting" in inspect.getsource(f)
                   for f in (spawn._main, spawn._check_not_importing_main, forkserver.main))
    except (AttributeError, OSError, TypeError):
        return False


def statsmodels_glm_scratch():
    """A statsmodels GLM keeps a scratch array of its design's shape, `_tmp_like_exog` (made by
    numpy.empty_like), in its instance dictionary, which the default pickling of the model writes;
    its Hessian writes the array whole before reading it, so the model with zeros in its place
    gives the same Hessian."""
    try:
        import numpy as np
        from statsmodels.genmod.families import Binomial
        from statsmodels.genmod.generalized_linear_model import GLM
    except ImportError:
        return False
    exog = np.array([[1.0, 0.5], [1.0, -1.0], [1.0, 2.0], [1.0, 0.0]])
    model = GLM(np.array([1.0, 0.0, 1.0, 0.0]), exog, family=Binomial(), freq_weights=np.array([1.0, 2.0, 1.0, 3.0]))
    own = vars(model)
    if "_tmp_like_exog" not in own:
        return True  # a release that keeps no scratch array (0.14.0): its own pickling writes none
    scratch = own["_tmp_like_exog"]
    if not (isinstance(scratch, np.ndarray) and scratch.shape == exog.shape):
        return False
    params = np.array([0.2, -0.3])
    scratch.fill(np.nan)  # the memory empty_like may hand over
    before = model.hessian(params)
    model._tmp_like_exog = np.zeros(exog.shape)
    return bool(np.all(np.isfinite(before))) and np.array_equal(before, model.hessian(params))


USES = (
    Use("pandas", "DataFrame._mgr.blocks", "src/tavix/Index.py (_one_float_block, for _corr_and_vif)",
        "tells a table whose columns lie in one row-ordered float64 block, whose copy the report's "
        "correlation and VIF then share (one copy, centred in place for VIF, the same bits)",
        "peak memory of the two measures 1.13 copies of the selected columns against 2.0 (200,000 rows, "
        "5 columns); time 1.00x at 100,000 x 20 and 1.17x at 1,000,000 x 30",
        "the two calls themselves: table[cols].corr() and VIF(table[cols])", _pandas_blocks),
    Use("pandas", "DataFrame._get_column_array", "src/tavix/ScoreCard/scoring_cache.cpp (column_values)",
        "reads a points table's two columns, to tell whether the card still holds what its prepared "
        "lookup was made from, and the column of a one-row table being scored, without a series each",
        "one application on the example card (10 variables) scored in about 80 microseconds, where "
        "reading each column as a series took about 20 microseconds, 400 a record",
        "the column through DataFrame.iloc (its numpy array, or its extension array)", _pandas_column_array),
    Use("openpyxl", "Worksheet._cells, Worksheet._current_row, Cell._value/_style/_hyperlink/_comment",
        "src/tavix/_report/cells.py (_put_row, set_number_format), src/tavix/_report/blocks.py",
        "writes a report's cells into the sheet's cell store in one pass, and gives a column of cells "
        "one number format by its id, instead of a lookup and setter calls per cell",
        "320,000 cells written in 0.61-0.72 s against 1.02-1.10 s through Worksheet.cell",
        "Worksheet.cell(row, column, value) per cell and Cell.number_format", openpyxl_cell_store),
    Use("openpyxl", "openpyxl.worksheet._writer.WorksheetWriter, openpyxl.cell._writer.write_cell, "
        "ExcelWriter._archive, Workbook._cell_styles, Worksheet._comments/_charts/_images/_drawing/_rels; "
        "xml.etree.ElementTree._escape_cdata",
        "src/tavix/_report/save.py (save_workbook, saving_fast)",
        "saves a workbook with the plain cells written as text in one pass, the same bytes as "
        "openpyxl's own writer, which builds and serializes XML elements per cell",
        "a workbook of 320,000 cells saved in 0.88-0.99 s against 2.46-3.86 s by Workbook.save",
        "Workbook.save", openpyxl_writer),
    Use("multiprocessing", "Pool._pool, Pool._worker_handler._state, Pool._change_notifier, "
        "Pool._inqueue._rlock, Pool._outqueue._wlock, Pool.Process",
        "src/tavix/_native/pool_watch.cpp",
        "stops a pool one of whose workers ended (killed, or out of memory) without waiting for ever "
        "on what the ended worker held, and tells which worker ended; not a matter of speed",
        "not measured as a speed: without it a pool whose worker died can wait for ever in terminate() "
        "(the pool code is under another change; its uses are listed and probed here only)",
        "each part of the stop that fails with an Exception is left to the pool's own terminate()",
        _pool_internals),
    Use("multiprocessing", "context._default_context, forkserver.ForkServer (its own instance, "
        "_forkserver_alive_fd, its start through util.spawnv_passfds), popen_forkserver.Popen._launch/_fds, forkserver.read_signed, "
        "spawn.get_preparation_data, context.set_spawning_popen",
        "src/tavix/_pools/server.py, src/tavix/_pools/context.py",
        "forks the workers of the package's pools in a fork server of its own, a single thread with "
        "the worker modules loaded, in place of forking a caller with other threads alive; without "
        "the caller's main script run again in each worker; not a matter of speed",
        "not measured as a speed: a child forked from a process with other threads may wait for ever "
        "on a lock one of them held; the library's own fork server would load the caller's main "
        "script in every worker, and its global server is the caller's to set up",
        "multiprocessing's default context as it is (fork where that is the default)",
        fork_server_parts),
    Use("multiprocessing", "BaseProcess._inheriting (the mark of a new process's start)",
        "src/tavix/_pools/watch.py (refuse_rerun)",
        "refuses a flow or pooled call that a worker reaches as it runs the caller's main script again "
        "(spawn, forkserver; a script without `if __name__ == \"__main__\":`), naming the guard, "
        "instead of running it there; not a matter of speed",
        "not measured as a speed: without it the worker runs the script's top level on (a flow acting "
        "on the caller's work space) or fails naming no cause",
        "no refusal: the worker fails or runs on as multiprocessing has it", bootstrapping_mark),
    Use("statsmodels", "GLM._tmp_like_exog", "src/tavix/_files.py (_glm_without_scratch, for write_pickle_atomic)",
        "writes a GLM's scratch array, never written by its fit, into a result file as its shape alone "
        "(read back as zeros), so that a re-run on the same inputs writes the same bytes and no memory "
        "the process never wrote goes to disk; not a matter of speed",
        "not measured as a speed: the file of a weighted model is smaller by the array "
        "(1.4 MB for the example's reject model)",
        "the library's own pickling of the model, scratch array and all",
        statsmodels_glm_scratch),
)
