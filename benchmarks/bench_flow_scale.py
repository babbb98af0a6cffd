"""Step times and peak memory of the whole modelling flow on long and on wide generated data.

Not a test: run it by hand,

    .venv/bin/python benchmarks/bench_flow_scale.py [--long] [--wide] [--rows N] [--cols N]
        [--cores N] [--work DIR] [--start S] [--end E]

and read the printed lines. Without --long or --wide both data sets run, one after the other.

- long: --rows rows in all (2,000,000 by default) of the example data's kind (29 numeric variables
  with missing and special values, one ordered and two unordered categories: 32 variables, and a
  weight column), split 60/20/20 into the training data, a hold-out set and an out-of-time set.
- wide: --rows rows in all (30,000 by default) of --cols bureau-like variables (1,000 by default:
  counts, balances, utilisations and months-since columns with missing values and the special
  values -1 and -9999), split the same way.

The data are generated with a fixed seed into the work folder (a scratch folder, or --work, where an
existing data folder of the same size is reused), and the steps 1 to 10 run in one process with
--cores cores (default: the machine's processors, the flow's own default). --start S computes from
step S on and loads the results of the earlier steps from the work folder of a previous run.

Memory: a background thread samples, every 100 ms, the memory of this process and of all its
descendants (the flow's worker processes, found through /proc/<pid>/task/<tid>/children) and keeps
the largest sum seen during each step and during the whole run. While workers run, the sum is of
the proportional set sizes (PSS, /proc/<pid>/smaps_rollup), so the pages that forked workers share
with this process count once between them; while the process runs alone it is its resident set
size (RSS, /proc/<pid>/statm), read from counters: a walk of the page tables at every sample
(smaps) would slow a process that allocates large arrays, as step 8 does. A sample can miss a peak
shorter than its interval, so each step's peak also counts this process's own peak resident size
over the step (VmHWM, reset as the step starts): a floor that no sampling interval can miss.
The data size is the data as pandas reads it from the files (read_csv with its defaults, memory_usage
deep: pandas 3 keeps text as Arrow strings, pandas 2 as one Python string a cell), read in a process
of its own; the ratio peak / data is printed with it. Beside it, the bytes the flow's tables really
hold after the last step run: each numeric buffer and each distinct text object counted once (the
flow keeps one object per distinct text, where memory_usage(deep=True) would count one a cell).
"""

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
sys.path.insert(0, EXAMPLES)

import make_data  # noqa: E402
from _data import DATA_COUNTED, data_files, file_data_bytes, table_bytes  # noqa: E402

STEPS = ["do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
         "do_filter", "do_model", "do_card", "do_report"]
SEED = 20261213
SPLIT = (("model", "train", 0.6, 0.0), ("model", "test", 0.2, 0.05), ("oot", "oot", 0.2, 0.25))

INSTRUCTIONS = """
[DEFAULT]
data_root = data

[PROJECT INST]
work_space = work
model_name = scale

[DATA INST]
model_data_file_path = ${data_root}/model
oot_data_file_path = ${data_root}/oot
train_data_name = train
y = status
y_label = {"unevent": "good", "event": "bad"}
sample_weight_col = weight
y_stat_group_cols = month
exclude_cols = id

[CATE DATA INST]
%(cate)s

[BINS INST]
default_spec_value = %(spec)s
mono_suggest = true
default_mono = A
default_bin_cnt_max = 6
default_distr_min = 0.05

[FILTER INST]
fore_filters = {"big_miss": 0.9, "big_homogeneity": 0.95, "small_iv": 0.005}
filters = {"small_iv": 0.02, "big_psi": 0.1, "big_corr": 0.7}
filter_data_names = {"big_psi": ["test", "oot"]}

[MODEL CONFIG]
measure_index = roc_auc

[CARD INST]
base_points = 600
base_event_rate = 0.05
pdo = 20

[REPORT INST]

[MODIFY BINS INST]

[REJECT INFER INST]
"""


def long_frame(rng, n, months, shift):
    """n rows of the example data's kind with 32 variables (the example's last numeric one left out)."""
    frame = make_data._frame(rng, n, 1, months, shift)
    return frame.drop(columns=["x%02d" % make_data.N_NUMERIC])


def wide_frame(rng, n, n_cols, months, shift):
    """n rows of n_cols bureau-like variables; about one in twelve carries signal."""
    risk = rng.normal(shift, 1.0, n)
    cols = {}
    for j in range(n_cols):
        strength = 0.6 / (1.0 + j / 12.0) if j % 12 == 0 or j < 24 else 0.05
        latent = (1.0 if j % 2 else -1.0) * strength * risk + rng.normal(0.0, 1.0, n)
        kind = j % 4
        if kind == 0:  # counts of accounts or inquiries
            x = rng.poisson(np.exp(0.5 + 0.4 * np.clip(latent, -3, 3))).astype(float)
        elif kind == 1:  # balances
            x = np.round(np.exp(8.0 + 0.8 * latent), 0)
        elif kind == 2:  # utilisation
            x = np.round(1.0 / (1.0 + np.exp(-latent)), 3)
        else:  # months since the last event
            x = np.clip(np.round(24.0 + 12.0 * latent), 0, 120)
        x[rng.random(n) < 0.02 + 0.1 * (j % 5 == 0)] = np.nan
        if kind == 3:
            x[rng.random(n) < 0.08] = -1.0  # never happened
        if j % 7 == 0:
            x[rng.random(n) < 0.03] = -9999.0  # not reported
        cols["b%04d" % j] = x
    bad = rng.random(n) < 1.0 / (1.0 + np.exp(-(-2.4 + 1.1 * risk)))
    frame = pd.DataFrame({"id": np.arange(1, n + 1), "month": rng.choice(months, n),
                          "status": np.where(bad, "bad", "good"),
                          "weight": np.where(bad, 1.0, rng.choice([1.0, 2.0], n, p=[0.7, 0.3]))})
    return pd.concat([frame, pd.DataFrame(cols)], axis=1)


def make(root, kind, rows, n_cols):
    """Writes the three data sets and the instruction file under root; returns the file's path."""
    data = os.path.join(root, "data")
    stamp = os.path.join(data, "made.txt")
    key = "%s %d %d %d\n" % (kind, rows, n_cols, SEED)
    if not (os.path.exists(stamp) and open(stamp).read() == key):
        shutil.rmtree(data, ignore_errors=True)
        rng = np.random.RandomState(SEED)
        months = ["2025-01", "2025-02", "2025-03", "2025-04", "2025-05", "2025-06"]
        for use, name, share, shift in SPLIT:
            n = max(100, int(rows * share))
            frame = long_frame(rng, n, months, shift) if kind == "long" else wide_frame(rng, n, n_cols, months, shift)
            os.makedirs(os.path.join(data, use), exist_ok=True)
            frame.to_csv(os.path.join(data, use, name + ".csv"), index=False)
        with open(stamp, "w") as f:
            f.write(key)
    if kind == "long":
        cate = 'order_cate_vars = {"grade": ["A", "B", "C", "D", "E"]}\nunorder_cate_vars = {"region": null, "channel": null}'
        spec = '["{-997}", "{-999}"]'
    else:
        cate = ""
        spec = '["{-1}", "{-9999}"]'
    path = os.path.join(root, "instructions.ini")
    with open(path, "w") as f:
        f.write(INSTRUCTIONS % {"cate": cate, "spec": spec})
    return path


PAGE = os.sysconf("SC_PAGE_SIZE")


class TreeMemory:
    """Largest memory of this process and its descendants, sampled in a background thread."""

    def __init__(self, interval=0.1):
        self.interval = interval
        self.peak = self.step_peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def start_step(self):
        _reset_peak_rss()
        self.step_peak = self.now()

    def end_step(self):
        """Counts the process's own peak resident size since start_step: a peak shorter than the
        sampling interval (an array made and freed between two readings) is still seen."""
        own = _peak_rss()
        self.now()
        self.peak = max(self.peak, own)
        self.step_peak = max(self.step_peak, own)

    def _run(self):
        while not self._stop.wait(self.interval):
            self.now()

    def now(self):
        # A process forked or ended between the readings would count the shared pages twice (the
        # parent's size read before the fork, each child's share after it) or not at all: such a
        # reading is taken again, and dropped if the tree keeps changing.
        for _ in range(5):
            pids = _tree(os.getpid())
            # PSS where workers share pages with this process; alone, its RSS read from counters
            total = sum(_pss(pid) for pid in pids) if len(pids) > 1 else _rss(pids[0])
            if sorted(_tree(os.getpid())) == sorted(pids):
                self.peak = max(self.peak, total)
                self.step_peak = max(self.step_peak, total)
                return total
        return self.step_peak


def _tree(root):
    """The process and its descendants, from the kernel's lists of each thread's children."""
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def _pss(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _reset_peak_rss():
    """Sets this process's peak resident size (VmHWM) to its size now (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def _peak_rss():
    """This process's peak resident size since the last reset, 0 where the kernel does not tell."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


def _rss(pid):
    try:
        with open("/proc/%d/statm" % pid) as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return 0


def run(kind, args):
    from tavix._threads import one_thread
    from tavix.ScoreCard import CardFlow

    rows = args.rows or (2_000_000 if kind == "long" else 30_000)
    n_cols = 32 if kind == "long" else (args.cols or 1000)
    scratch = None
    root = args.work and os.path.join(args.work, kind)
    if not root:
        scratch = tempfile.mkdtemp(prefix="tavix_scale_")
        root = scratch
    os.makedirs(root, exist_ok=True)
    try:
        start = time.perf_counter()
        inst = make(root, kind, rows, n_cols)
        print("%s data: %d rows, %d variables, made in %.1f s" % (kind, rows, n_cols, time.perf_counter() - start))
        with contextlib.redirect_stdout(io.StringIO()):
            flow = CardFlow(inst, no_cores=args.cores)
        flow.start_step, flow.end_step = args.start, args.end
        cores = flow.no_cores
        # as flow.start runs them: the numeric libraries hold one thread unless a step decides otherwise
        with TreeMemory() as mem, one_thread():
            mem.now()  # the process as the flow starts, also where no step runs (--end 0)
            for number, step in enumerate(STEPS, 1):
                if number > args.end:
                    break
                mem.start_step()
                t = time.perf_counter()
                with contextlib.redirect_stdout(io.StringIO()):
                    getattr(flow, step)()
                mem.end_step()
                how = "computed" if number >= args.start else "loaded"
                print("  step %2d %-16s %9.2f s  peak %8.1f MB  (%s)"
                      % (number, step, time.perf_counter() - t, mem.step_peak / 2 ** 20, how), flush=True)
        datas = getattr(flow, "datas", None)
        held = table_bytes(datas) if isinstance(datas, dict) else None
        size = file_data_bytes(data_files(os.path.join(root, "data")))
        print("  cores %s, peak memory of the process tree %.1f MB, data %.1f MB, peak / data %.2f, tables %s"
              % (cores, mem.peak / 2 ** 20, size / 2 ** 20, mem.peak / max(size, 1),
                 "%.1f MB" % (held / 2 ** 20) if held is not None else "not loaded"))
        print("  (%s)" % DATA_COUNTED)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long", action="store_true", help="the long data (2M rows, 32 variables)")
    parser.add_argument("--wide", action="store_true", help="the wide data (30k rows, 1,000 variables)")
    parser.add_argument("--rows", type=int, default=None, help="rows in all (the three data sets)")
    parser.add_argument("--cols", type=int, default=None, help="variables of the wide data")
    parser.add_argument("--cores", type=int, default=None, help="no_cores of the flow (default: processors)")
    parser.add_argument("--work", default=None, help="keep data and results in this folder")
    parser.add_argument("--start", type=int, default=1, help="first step that computes")
    parser.add_argument("--end", type=int, default=10, help="last step that runs")
    args = parser.parse_args()
    kinds = [k for k in ("long", "wide") if getattr(args, k)] or ["long", "wide"]
    for kind in kinds:
        run(kind, args)


if __name__ == "__main__":
    main()
