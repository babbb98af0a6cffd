"""Worker pools served by the package's fork server against pools forked from the caller, in one run.

Not a test: run it by hand from the repository root,
`.venv/bin/python benchmarks/bench_pool_served.py [--cores 3] [--turns 3] [--part first|small|wide|long|pathfit|flow|peak]...
[--against TREE]`.

Every pooled call is timed both ways in turns, on the same data in the same process: with the
package's default pools (`multiprocessing.Pool`, whose workers the package's fork server forks) and
with `multiprocessing.get_context("fork").Pool` assigned to `tavix.Bins.Pool` (and
`PathfitPool.Pool`), the forked design. A turn times one served call and one forked call, in
alternating order; the line gives the median time of each side and the median of the turns' ratios
(served / forked): on a shared machine a burst of load from elsewhere hits both sides of a turn.
The results of both sides are compared and must be equal.

With `--against TREE` (a checkout of another commit whose native modules are built in place, for
instance the last commit before the fork server: `git worktree add TREE <commit>`, then
`scripts/build-inplace` there), the other side is that build with its default pools instead: each
part runs in two processes, one importing this tree and one importing TREE, which time each call in
alternating turns; the first call and the peaks each way in processes of their own, as below.

- small: 60,000 rows of 8 variables, FreqBin_mp: what a pool's start and end cost a call.
- wide: 30,000 rows of 1,000 variables (the binning benchmark's bureau-like table; the binning runs on
  21,000 training rows).
- long: 1,000,000 rows of 16 variables.
- pathfit: the stepwise regression of 50,000 rows and 40 candidates on the processes' pool.
- flow: step 6 (the WOE of every data set) of the modelling flow on the wide data of
  `bench_flow_scale.py --wide` (30,000 rows of 1,000 variables), steps 1 to 5 run once before, served.
- first: the first pooled call of a fresh process (a small FreqBin_mp, 2 seconds after the package
  is imported, as a modeller's first step reads the data first), each way in a process of its own;
  served, the call starts the fork server and waits for it to load (a flow starts it as it starts).
- peak: the peak memory of FreqBin_mp, OptBin_mp and trans_woe_value_mp on 2,000,000 rows of 8
  variables, each way in a process of its own: the proportional set sizes of the process and of
  every process of its pools (the fork server and its workers included) plus the package's files
  in /dev/shm (a file's pages that a process maps are counted once, with the file), sampled every
  10 ms.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import contextlib  # noqa: E402
import io  # noqa: E402
import multiprocessing  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from bench_binning_limits import long_table, wide_table  # noqa: E402

import tavix  # noqa: E402
from tavix import Bins, PathfitPool  # noqa: E402

SERVED = multiprocessing.Pool
FORKED = multiprocessing.get_context("fork").Pool


def use(pool):
    Bins.Pool = pool
    PathfitPool.Pool = pool


def quiet(f):
    with contextlib.redirect_stdout(io.StringIO()):
        return f()


def timed(f):
    t = time.perf_counter()
    out = quiet(f)
    return time.perf_counter() - t, out


def equal(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return type(a) is type(b) and a.equals(b) and list(a.index) == list(b.index)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def both_ways(label, f, turns):
    """Times f served and forked in `turns` alternating turns; prints the medians and the ratio."""
    served, forked, ratios = [], [], []
    first = None
    same = True
    for turn in range(turns):
        order = [(SERVED, served), (FORKED, forked)]
        if turn % 2:
            order.reverse()
        times = {}
        for pool, into in order:
            use(pool)
            took, out = timed(f)
            into.append(took)
            times[pool] = took
            if first is None:
                first = out
            else:
                same = same and equal(first, out)
        ratios.append(times[SERVED] / times[FORKED])
    use(SERVED)
    print("%-52s served %7.3f s  forked %7.3f s  ratio %5.2fx  (median of %d turns)%s" % (
        label, statistics.median(served), statistics.median(forked), statistics.median(ratios), turns,
        "" if same else "  RESULTS DIFFER"), flush=True)


# How a part times its calls: both ways in this process, or served to the parent (--against).
RUN = both_ways


def binned(X, y, w=None):
    part = X.iloc[:100_000]
    return quiet(lambda: Bins.get_bins_stats(X, y, dict(Bins.FreqBin(part, y.iloc[:100_000], None, None if w is None
                                                                     else w.iloc[:100_000], 20)), w))


def drivers(label, X, y, w, cores, turns):
    RUN("FreqBin_mp, %s" % label, lambda: Bins.FreqBin_mp(X, y, weight=w, cores=cores), turns)
    RUN("OptBin_mp, %s" % label, lambda: Bins.OptBin_mp(X, y, weight_dats=w, cores=cores), turns)
    half = len(X) // 2
    Xs = {"train": X.iloc[:half], "test": X.iloc[half:]}
    ys = {"train": y.iloc[:half], "test": y.iloc[half:]}
    RUN("MonoSuggest_mp, %s" % label, lambda: Bins.MonoSuggest_mp(Xs, ys, cores=cores), turns)
    stats = binned(X, y, w)
    RUN("trans_woe_value_mp, %s" % label, lambda: Bins.trans_woe_value_mp(X, dict(stats), False, cores), turns)


def part_small(cores, turns):
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(60_000, 8)), columns=list("abcdefgh"))
    y = pd.Series((rng.random(60_000) < 0.2).astype(int))
    RUN("FreqBin_mp, %d processes, 60,000 x 8" % cores, lambda: Bins.FreqBin_mp(X, y, cores=cores), 2 * turns + 1)


def part_wide(cores, turns):
    X, y, w, _ = wide_table(30_000, 1_000, 50, 11)
    X, y, w = X.iloc[:21_000], y.iloc[:21_000], w.iloc[:21_000]
    drivers("%d processes, 21,000 x 1,000" % cores, X, y, w, cores, turns)


def part_long(cores, turns, rows=1_000_000):
    X, y = long_table(rows, 3)
    X2, _ = long_table(rows, 4)
    X = pd.concat([X, X2.add_suffix("_b")], axis=1)
    drivers("%d processes, %d x %d" % (cores, rows, X.shape[1]), X, y, None, cores, turns)


def part_pathfit(cores, turns):
    rng = np.random.default_rng(20)
    rows, candidates = 50_000, 40
    X = pd.DataFrame(rng.normal(size=(rows, candidates)), columns=["v%02d" % i for i in range(candidates)])
    beta = np.zeros(candidates)
    beta[:10] = rng.uniform(0.1, 0.6, size=10) * rng.choice([-1, 1], size=10)
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-(X.to_numpy() @ beta - 1.5)))).astype(int))

    def fit():
        out = PathfitPool.LogisticReg(X, y, n_core=cores, iter_num=6, measure="roc_auc").fit()
        return out[0], out[3], out[4], out[5]  # the model variables, coefficients, reasons, steps (no dated summary)

    RUN("PathfitPool, %d processes, %d x %d" % (cores, rows, candidates), fit, turns)


def part_flow(cores, turns):
    import shutil
    import tempfile

    from bench_flow_scale import make

    from tavix._threads import one_thread
    from tavix.ScoreCard import CardFlow

    root = tempfile.mkdtemp(prefix="tavix_served_flow_")
    try:
        inst = make(root, "wide", 30_000, 1_000)
        flow = quiet(lambda: CardFlow(inst, no_cores=cores))
        flow.start_step, flow.end_step = 1, 6
        with one_thread():
            for step in ["do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins"]:
                quiet(getattr(flow, step))

            def woe():
                flow.do_woe()
                return flow.woes

            RUN("flow step 6 (WOE), %d processes, 30,000 x 1,000" % cores, woe, turns)
    finally:
        shutil.rmtree(root, ignore_errors=True)


_FIRST = r"""
import os, sys, time
for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(v, "1")
import contextlib, io, multiprocessing
import numpy as np, pandas as pd
from tavix import Bins
if sys.argv[1] == "forked":  # otherwise ("served", "before") the package's own default pools
    Bins.Pool = multiprocessing.get_context("fork").Pool
time.sleep(2.0)
rng = np.random.default_rng(1)
X = pd.DataFrame(rng.normal(size=(60_000, 8)), columns=list("abcdefgh"))
y = pd.Series((rng.random(60_000) < 0.2).astype(int))
t = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    Bins.FreqBin_mp(X, y, cores=int(sys.argv[2]))
print(time.perf_counter() - t)
"""


def part_first(cores, turns, tree=None):
    """With `tree`, this tree's served pool against the default pool of the build in `tree`."""
    other = "before" if tree else "forked"
    envs = {"served": dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
            other: _tree_env(tree) if tree else dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))}
    served, forked, ratios = [], [], []
    for turn in range(turns):
        times = {}
        for way in (["served", other] if turn % 2 == 0 else [other, "served"]):
            out = subprocess.run([sys.executable, "-c", _FIRST, way, str(cores)], check=True, capture_output=True,
                                 text=True, env=envs[way])
            times[way] = float(out.stdout.split()[-1])
        served.append(times["served"])
        forked.append(times[other])
        ratios.append(times["served"] / times[other])
    print("%-52s served %7.3f s  %s %7.3f s  ratio %5.2fx  (median of %d turns)" % (
        "first pooled call of a process, %d processes" % cores, statistics.median(served), other,
        statistics.median(forked), statistics.median(ratios), turns), flush=True)


# ---------------------------------------------------------------- peak memory

def _descendants(pid):
    """pid and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def _pss(pid):
    """The proportional set size of the process, less that of the package's files of shared memory
    it maps (counted once, as files: see _shm)."""
    total = mapped = 0
    in_shm = False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    kb = int(line.split()[1]) * 1024
                    total += kb
                    if in_shm:
                        mapped += kb
                elif not line[:1].isupper() or " " in line.split(":", 1)[0]:
                    # a mapping's header line: "start-end perms offset dev inode [path]"
                    in_shm = "/dev/shm/tavix-" in line
    except OSError:
        pass
    return total - mapped


def _shm():
    total = 0
    try:
        for name in os.listdir("/dev/shm"):
            if name.startswith("tavix-%d-" % os.getpid()):
                try:
                    total += os.stat(os.path.join("/dev/shm", name)).st_blocks * 512
                except OSError:
                    pass
    except OSError:
        pass
    return total


class Peak:
    """The peak of the process tree's proportional set sizes and the package's /dev/shm files."""

    def __init__(self):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, sum(_pss(p) for p in _descendants(os.getpid())) + _shm())

    def __enter__(self):
        self.peak = sum(_pss(p) for p in _descendants(os.getpid())) + _shm()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def _peak_child(way, cores, rows):
    if way == "forked":
        use(FORKED)
    X, y = long_table(rows, 5)
    stats = binned(X, y)
    quiet(lambda: Bins.FreqBin_mp(X.iloc[:1000], y.iloc[:1000], cores=cores))  # the fork server, when served
    time.sleep(3)
    for label, f in [("FreqBin_mp", lambda: Bins.FreqBin_mp(X, y, cores=cores)),
                     ("OptBin_mp", lambda: Bins.OptBin_mp(X, y, cores=cores)),
                     ("trans_woe_value_mp", lambda: Bins.trans_woe_value_mp(X, dict(stats), False, cores))]:
        with Peak() as p:
            quiet(f)
        print(label, p.peak)


def part_peak(cores, turns, rows=2_000_000, tree=None):
    """With `tree`, this tree's served pools against the default pools of the build in `tree`."""
    other = "before" if tree else "forked"
    env = {"served": None, other: _tree_env(tree) if tree else None}
    peaks = {}
    for way in ["served", other] * max(1, turns // 2):
        out = subprocess.run([sys.executable, __file__, "--peak-child", "default" if tree and way == other else way,
                              "--cores", str(cores), "--rows", str(rows)],
                             check=True, capture_output=True, text=True, env=env[way])
        for line in out.stdout.splitlines():
            label, value = line.split()
            peaks.setdefault(label, {}).setdefault(way, []).append(int(value))
    for label, ways in peaks.items():
        s, f = statistics.median(ways["served"]), statistics.median(ways[other])
        print("%-52s served %7.0f MB  %s %7.0f MB  ratio %5.2fx" % (
            "peak, %s, %d processes, %d x 8" % (label, cores, rows), s / 2**20, other, f / 2**20, s / f), flush=True)


# ---------------------------------------------------------------- against another commit's build

def _tree_env(tree):
    """The environment of a child that imports tavix from `tree` (this file's data helpers beside):
    a checkout's src/tavix, or, where the checkout keeps the package at its top, its tavix."""
    src = os.path.join(tree, "src")
    root = src if os.path.isdir(os.path.join(src, "tavix")) else tree
    return dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.path.dirname(os.path.abspath(__file__))]))


def _this_tree():
    return os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))


_PROTOCOL = None  # the child's line to the parent (its standard output; what the calls print goes to stderr)


def serve_calls(label, f, turns):
    """A child's RUN: announces the case, then times f once per "go" line until "next"; the first
    result is pickled to the path the first "go" names."""
    import pickle

    _PROTOCOL.write("case %d %s\n" % (turns, label))
    _PROTOCOL.flush()
    for line in sys.stdin:
        word, _, path = line.strip().partition(" ")
        if word == "next":
            return
        took, out = timed(f)
        if path:
            with open(path, "wb") as file:
                pickle.dump(out, file, pickle.HIGHEST_PROTOCOL)
        _PROTOCOL.write("took %r\n" % took)
        _PROTOCOL.flush()


def _call_child(part, cores):
    global RUN, _PROTOCOL
    _PROTOCOL = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    RUN = serve_calls
    {"small": part_small, "wide": part_wide, "long": part_long, "pathfit": part_pathfit,
     "flow": part_flow}[part](cores, 1)
    _PROTOCOL.write("end\n")
    _PROTOCOL.flush()


def against(part, tree, cores, turns):
    """The part's calls timed in two processes in alternating turns: this tree's default (served)
    pools, and the default pools of the build in `tree` (another commit's, built in place)."""
    import pickle
    import tempfile

    sides = {}
    for side, root in (("served", _this_tree()), ("before", tree)):
        sides[side] = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--call-child", part,
                                        "--cores", str(cores)], env=_tree_env(root), text=True,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with tempfile.TemporaryDirectory() as folder:
        try:
            while True:
                said = {side: child.stdout.readline().split(" ", 2) for side, child in sides.items()}
                if said["served"][0] != "case" or said["before"][0] != "case":
                    break
                label = said["served"][2].strip()
                assert label == said["before"][2].strip(), said
                n = int(said["served"][1]) * turns
                times = {"served": [], "before": []}
                ratios = []
                for turn in range(n):
                    took = {}
                    for side in (["served", "before"] if turn % 2 == 0 else ["before", "served"]):
                        path = os.path.join(folder, side) if turn == 0 else ""
                        sides[side].stdin.write("go %s\n" % path)
                        sides[side].stdin.flush()
                        took[side] = float(sides[side].stdout.readline().split()[1])
                        times[side].append(took[side])
                    ratios.append(took["served"] / took["before"])
                outs = []
                for side in ("served", "before"):
                    with open(os.path.join(folder, side), "rb") as file:
                        outs.append(pickle.load(file))
                    sides[side].stdin.write("next\n")
                    sides[side].stdin.flush()
                print("%-52s served %7.3f s  before %7.3f s  ratio %5.2fx  (median of %d turns)%s" % (
                    label, statistics.median(times["served"]), statistics.median(times["before"]),
                    statistics.median(ratios), n, "" if equal(*outs) else "  RESULTS DIFFER"), flush=True)
        finally:
            for child in sides.values():
                child.stdin.close()
                child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", action="append", choices=["first", "small", "wide", "long", "pathfit", "flow", "peak"])
    parser.add_argument("--cores", type=int, default=3)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--against", metavar="TREE",
                        help="a checkout of another commit, built in place: its default pools against this tree's")
    parser.add_argument("--peak-child", choices=["served", "forked", "default"], help=argparse.SUPPRESS)
    parser.add_argument("--call-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_child:
        _peak_child(args.peak_child, args.cores, args.rows)
        return
    if args.call_child:
        _call_child(args.call_child, args.cores)
        return
    print("tavix %s from %s, %d processes" % (tavix.__version__, os.path.dirname(tavix.__file__), args.cores))
    if args.against:
        print("against the default pools of the build in %s" % os.path.abspath(args.against))
    tree = os.path.abspath(args.against) if args.against else None
    for part in args.part or ["first", "small", "wide", "long", "pathfit", "flow", "peak"]:
        if part == "first":
            part_first(args.cores, args.turns, tree)
        elif part == "peak":
            part_peak(args.cores, args.turns, args.rows, tree)
        elif tree:
            against(part, tree, args.cores, args.turns)
        else:
            {"small": part_small, "wide": part_wide, "long": part_long, "pathfit": part_pathfit,
             "flow": part_flow}[part](args.cores, args.turns)


if __name__ == "__main__":
    main()
