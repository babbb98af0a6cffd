"""Times of the reject-inference driver's own work: the synthesis of the reject records (WOE of the
reject rows, scoring, stacking and shuffling) and the best-iteration snapshot, on 200,000 training
and 60,000 reject rows of ten numeric variables; then step 11 of the example flow (16,000
synthesized rows, 29 candidates) with its default iterations, run twice to show that it repeats.

Run from the repository root: .venv/bin/python benchmarks/bench_rej_flow.py [--no-example]

With --scale S (and optionally --cores N, default: the processors) it runs instead the flow on the
example data at scale S (steps 1 to 10, then step 11) and sets one reject iteration against the
modelling flow's steps 2 to 8 on the same rows: a second flow whose training data set is the best
iteration's synthesized data set (training rows plus the reject rows twice), its other data sets
those of the first. An iteration fits its model with the synthesized fit weights and measures it
on the synthesized rows with their measure weights, so the second flow does the same (its fit and
measure weights those columns, its measure data set the training data set); a third flow without
the fit weight is timed too: it fits the unweighted logit, a cheaper fit than the weighted binomial
model an iteration must fit. It prints the times and the ratios (goal: at most 1.5 against the flow
on the same rows and weights), the time of each step of an iteration, and the peak memory of the
process and its workers (proportional set size, sampled) against the data (goal: at most 3
times), beside the memory of the process before the flow (the interpreter and the libraries). The
data is counted as pandas reads it from the files (read_csv with its defaults, memory_usage deep; in
a process of its own); beside it, the bytes the flow's tables really hold (each numeric buffer and
each distinct text object once: the flow keeps one object per distinct text). It also prints the
memory of this process between the reject iterations (at the start of each synthesis): what an
iteration keeps into the next shows there as growth.

Closing note, --scale 4 (40,000 training rows, 64,000 synthesized rows, 8 cores, shared and loaded
machine, two runs each, before and after alternately): with a pool of its own for every driver
call (seven per iteration, each forking 8 workers from the flow's process) one iteration took
24.6 s and 19.0 s against 14.8 s and 11.7 s for steps 2-8 on the same rows (ratio 1.66, 1.63),
peak 1.04 GB and 1.24 GB; with the workers forked twice an iteration (once for the steps up to
the WOE step, once for the model difference), 18.8 s and 16.7 s against 15.5 s and 12.5 s
(ratio 1.21, 1.34), peak 1.51 GB both times. Most of an iteration is the stepwise fit of
do_model (11-19 s), which forks nothing.

Closing note, step 11 on the example data with the default ten iterations: about 220 s before
the prebuilt stepwise search, the one-thread limit and the seeded shuffles (quiet machine; with
the machine loaded by other work the default thread settings made it far slower: two iterations
took over 20 minutes); after: 79 s and 80 s for two runs on the loaded machine (load about 55 on
8 cores). Before, two runs gave two different models; after, the same one.
"""

import contextlib
import copy
import io
import os
import shutil
import sys
import tempfile
import time
import types

import numpy as np
import pandas as pd
import statsmodels.api as sm

from tavix import Bins
from tavix.RefusalFlow import CardRej

from _data import DATA_COUNTED, data_files, file_data_bytes, table_bytes, timed


def main(n_train=200_000, n_reject=60_000, n_vars=10):
    rng = np.random.default_rng(0)
    names = ["x%02d" % j for j in range(n_vars)]
    train = pd.DataFrame({v: np.round(rng.uniform(0, 100, n_train), 1) for v in names})
    eta = (train[names[:3]].to_numpy() - 50).sum(axis=1) / 60
    train["y"] = (rng.uniform(size=n_train) < 1 / (1 + np.exp(-eta))).astype(int)
    train["weight"] = rng.uniform(0.5, 2.0, n_train)
    reject = pd.DataFrame({v: np.round(rng.uniform(0, 100, n_reject), 1) for v in names})
    cuts = ["[0.0,20.0)", "[20.0,40.0)", "[40.0,60.0)", "[60.0,80.0)", "[80.0,100.0]"]
    stat = Bins.get_bins_stats(train[names], train["y"], {v: list(cuts) for v in names})
    woe = Bins.trans_woe_value(train[names], stat, False)
    res = sm.Logit(train["y"], sm.add_constant(woe)).fit(disp=False)
    clf = types.SimpleNamespace(estimator_=res, coef_=res.params.drop("const"))
    settings = dict(no_cores=1, y="y", sample_weight_col="weight", fit_weight_col=None, measure_weight_col=None,
                    y_stat_group_cols=None, exclude_cols=None, only_base_feas=False, order_cate_vars={},
                    unorder_cate_vars={}, train_data_name="train", reject_train_data_name="reject",
                    rej_iter_num=None, y_label=None, work_space=tempfile.mkdtemp())
    flow = CardRej(clf, stat, {"modelData": {"train": train}, "rejData": {"reject": reject}}, **settings)
    timed("synthesis, one process (%d + 2 x %d rows)" % (n_train, n_reject), flow._syn_reject_train)
    flow.no_cores = min(4, os.cpu_count() or 1)
    if flow.no_cores > 1:
        timed("synthesis, %d processes" % flow.no_cores, flow._syn_reject_train)
    timed("best-iteration snapshot (deep copy of the state)", lambda: copy.deepcopy(flow.__dict__))


def step11_example():
    """Steps 1 to 10 of the example flow once, then step 11 timed, twice on the same results."""
    from tavix.ScoreCard import CardFlow

    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    sys.path.insert(0, examples)
    import make_data

    folder = tempfile.mkdtemp()
    try:
        make_data.make(os.path.join(folder, "data"), 1.0)
        shutil.copy(os.path.join(examples, "instructions.ini"), folder)
        models = []
        for run in range(2):
            with contextlib.redirect_stdout(io.StringIO()):
                flow = CardFlow(os.path.join(folder, "instructions.ini"))
                if run == 0:
                    flow.start(1, 10)
                start = time.perf_counter()
                flow.start(11, 11)
            elapsed = time.perf_counter() - start
            clf = flow.backfill.clf
            models.append((list(clf.in_vars), clf.coef_.to_numpy().tobytes()))
            print("%-48s %8.3f s" % ("step 11, example data, run %d" % (run + 1), elapsed))
        print("the two runs give the same model: %s" % (models[0] == models[1]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class _PeakMemory:
    """Samples the proportional set size of this process and the processes under it every 50 ms."""

    def __init__(self):
        import threading

        self.peak = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _tree_pss():
        """This process and every process under it (the workers of a fork server included). A
        process forked or ended between the readings would count the shared pages twice (the
        parent's size read before a fork, each child's share after it) or not at all: such a
        reading is taken again, and counts 0 if the tree keeps changing."""
        for _ in range(5):
            tree = _PeakMemory._tree()
            total = _PeakMemory._pss_of(tree)
            if _PeakMemory._tree() == tree:
                return total
        return 0

    @staticmethod
    def _tree():
        parent = {}
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    with open("/proc/%s/stat" % p) as f:
                        parent[int(p)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    pass
        tree, grown = {os.getpid()}, True
        while grown:
            more = {p for p, pp in parent.items() if pp in tree} - tree
            tree |= more
            grown = bool(more)
        return tree

    @staticmethod
    def _pss_of(tree):
        total = 0
        for p in tree:
            try:
                with open("/proc/%d/smaps_rollup" % p) as f:
                    total += sum(int(line.split()[1]) * 1024 for line in f if line.startswith("Pss:"))
            except OSError:
                pass
        return total

    def _run(self):
        while not self._stop:
            self.peak = max(self.peak, self._tree_pss())
            time.sleep(0.05)

    def reset(self):
        self.peak = self._tree_pss()

    def stop(self):
        self._stop = True
        self._thread.join()


def _timed_steps(cls, names, log):
    """Wraps the named methods of cls so that each call appends (name, start, end) to log."""
    originals = {}
    for name in names:
        original = getattr(cls, name)
        originals[name] = original

        def wrapper(self, *args, _original=original, _name=name, **kwargs):
            start = time.perf_counter()
            try:
                return _original(self, *args, **kwargs)
            finally:
                log.append((_name, start, time.perf_counter()))

        setattr(cls, name, wrapper)
    return originals


def _rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def flow_vs_iteration(scale, cores):
    """One reject iteration against the modelling flow's steps 2 to 8 on the same rows."""
    from tavix import RefusalFlow
    from tavix.ScoreCard import CardFlow

    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    sys.path.insert(0, examples)
    import make_data

    folder = tempfile.mkdtemp()
    floor = _PeakMemory._tree_pss()
    memory = _PeakMemory()
    try:
        data = os.path.join(folder, "data")
        make_data.make(data, scale)
        shutil.copy(os.path.join(examples, "instructions.ini"), folder)
        times = {}
        with contextlib.redirect_stdout(io.StringIO()):
            flow = CardFlow(os.path.join(folder, "instructions.ini"), no_cores=cores)
            for step in range(1, 11):
                start = time.perf_counter()
                flow.start(step, step)
                times[step] = time.perf_counter() - start
        loaded = file_data_bytes(data_files(data))
        held = table_bytes(flow.datas)
        flow_peak = memory.peak

        steps = ["_syn_reject_train", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins",
                 "do_woe", "do_filter", "do_model", "do_card", "do_report", "do_dump"]
        log = []
        originals = _timed_steps(RefusalFlow.CardRej, steps, log)
        # the process's own memory as each synthesis starts: between one iteration and the next
        between = []
        synthesis = RefusalFlow.CardRej._syn_reject_train

        def measured_synthesis(self, *args, **kwargs):
            between.append(_rss_now())
            return synthesis(self, *args, **kwargs)

        RefusalFlow.CardRej._syn_reject_train = measured_synthesis
        memory.reset()
        try:
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                flow.start(11, 11)
            step11 = time.perf_counter() - start
        finally:
            for name, original in originals.items():
                setattr(RefusalFlow.CardRej, name, original)
        rej_peak = memory.peak
        iterations = sum(1 for name, _, _ in log if name == "_syn_reject_train")
        loop_start = min(t0 for name, t0, _ in log if name == "_syn_reject_train")
        loop_end = min(t0 for name, t0, _ in log if name == "do_card")
        per_iteration = (loop_end - loop_start) / iterations

        # The same rows through the modelling flow: the synthesized data set as its training data,
        # once with the weights an iteration fits and measures with (its fit weight as the flow's
        # fit weight, its measure weight as the measure weight, the measure on the training rows,
        # as an iteration measures), once with the sample weight alone as in the first
        # measurement (the flow then fits the unweighted logit, a cheaper fit than the weighted one).
        syn = flow.backfill.datas["rejData"]["__synData"]
        twin_2_8 = {}
        for kind in ("weighted", "plain"):
            same = os.path.join(folder, "same_" + kind)
            os.makedirs(os.path.join(same, "model"))
            table = syn.drop(columns=[c for c in syn.columns if c.startswith("__syn")])
            table.insert(0, "id", np.arange(len(table)))
            table["month"] = "2024-01"
            if kind == "weighted":
                table["fit_weight"] = syn["__synFitWeight"].to_numpy()
                table["measure_weight"] = syn["__synMeasureWeight"].to_numpy()
            table.to_csv(os.path.join(same, "model", "train.csv"), index=False)
            os.symlink(os.path.join(data, "model", "test.csv"), os.path.join(same, "model", "test.csv"))
            for use in ("perf", "psi", "oot", "reject"):
                os.symlink(os.path.join(data, use), os.path.join(same, use))
            with open(os.path.join(folder, "instructions.ini")) as f:
                text = f.read().replace("data_root = data", "data_root = same_" + kind)
            text = text.replace("work_space = work", "work_space = work_" + kind)
            if kind == "weighted":
                text = text.replace("sample_weight_col = weight", "sample_weight_col = weight\n"
                                    "fit_weight_col = fit_weight\nmeasure_weight_col = measure_weight")
                text = text.replace("measure_data_name = test", "measure_data_name = train")
            with open(os.path.join(folder, kind + ".ini"), "w") as f:
                f.write(text)
            with contextlib.redirect_stdout(io.StringIO()):
                twin = CardFlow(os.path.join(folder, kind + ".ini"), no_cores=cores)
                twin.start(1, 1)
                start = time.perf_counter()
                twin.start(2, 8)
                twin_2_8[kind] = time.perf_counter() - start
            del twin
    finally:
        memory.stop()
        shutil.rmtree(folder, ignore_errors=True)

    rows = len(flow.datas["modelData"]["train"])
    print("example data at scale %g: %d training rows, %d synthesized rows, cores %s"
          % (scale, rows, len(syn), cores if cores is not None else "default"))
    print("%-56s %8.2f s" % ("modelling flow, steps 1-10", sum(times.values())))
    print("%-56s %8.2f s" % ("modelling flow, steps 2-8 (training rows)", sum(times[s] for s in range(2, 9))))
    print("%-56s %8.2f s" % ("step 11 (%d iterations)" % iterations, step11))
    per_step = {}
    for name, t0, t1 in log:
        per_step[name] = per_step.get(name, 0.0) + (t1 - t0)
    for name in steps[:8]:
        print("  %-54s %8.2f s" % (name + ", per iteration", per_step.get(name, 0.0) / iterations))
    print("  %-54s %8.2f s" % ("the rest of an iteration (WOE tables, difference, copy)",
                              per_iteration - sum(per_step.get(n, 0.0) for n in steps[:8]) / iterations))
    print("  %-54s %8.2f s" % ("closing steps (card, report, dump)", sum(per_step.get(n, 0.0) for n in steps[8:])))
    print("%-56s %8.2f s" % ("one reject iteration", per_iteration))
    print("%-56s %8.2f s" % ("modelling flow, steps 2-8, same rows and weights", twin_2_8["weighted"]))
    print("%-56s %8.2f   (goal <= 1.5)" % ("ratio", per_iteration / twin_2_8["weighted"]))
    print("%-56s %8.2f s" % ("modelling flow, steps 2-8, same rows, no fit weight", twin_2_8["plain"]))
    print("%-56s %8.2f" % ("ratio to that (an unweighted fit is cheaper)", per_iteration / twin_2_8["plain"]))
    print("%-56s %8.3f GB" % ("data (as pandas reads the files)", loaded / 1e9))
    print("%-56s %8.3f GB" % ("the flow's tables as held", held / 1e9))
    print("  (%s)" % DATA_COUNTED)
    print("%-56s %s GB" % ("this process as each iteration starts", " ".join("%.2f" % (b / 1e9) for b in between)))
    print("%-56s %8.3f GB" % ("this process before the flow (interpreter, libraries)", floor / 1e9))
    print("%-56s %8.3f GB  %.1fx" % ("peak, steps 1-10 (process + workers)", flow_peak / 1e9, flow_peak / loaded))
    print("%-56s %8.3f GB  %.1fx   (goal <= 3x)" % ("peak, step 11 (process + workers)", rej_peak / 1e9,
                                                      rej_peak / loaded))


if __name__ == "__main__":
    if "--scale" in sys.argv:
        cores_arg = sys.argv[sys.argv.index("--cores") + 1] if "--cores" in sys.argv else None
        flow_vs_iteration(float(sys.argv[sys.argv.index("--scale") + 1]),
                          int(cores_arg) if cores_arg is not None else None)
    else:
        main()
        if "--no-example" not in sys.argv:
            step11_example()
