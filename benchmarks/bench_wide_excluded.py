"""What columns left out of the model (exclude_cols) cost the modelling flow.

Not a test: run it by hand,

    .venv/bin/python benchmarks/bench_wide_excluded.py [--cols 10000] [--rows 8000] [--cores 2]
        [--work DIR] [--repeat 1]

and read the printed lines. It generates, with a fixed seed, Parquet files of --rows rows in all
(split 60/20/20 into the training data, a hold-out set and an out-of-time set) holding 20
bureau-like variables, the target, a weight, a month and an id, plus --cols further columns
(numbers, whole numbers and texts) that the instruction file lists in exclude_cols; and beside them
the same files without the further columns. Two flows with the same settings run steps 1 to 10
with no_cores = --cores:

- wide: on the files with the further columns, all of them listed in exclude_cols;
- narrow: on the files of the model's columns alone.

Printed, each measured in the same run (the best of --repeat runs of each):

- step 1 of the wide flow against pandas reading the same files (read_parquet, every file):
  reading and checking every column is all step 1 must do;
- steps 2 to 10 of the wide flow against steps 2 to 10 of the narrow flow: they read the same 20
  variables, so the further columns should cost next to nothing there;
- for both, steps 2 to 10 resumed in a fresh flow object (start(2, 10), step 1's result loaded
  from the work space), where step 1's saved tables, further columns included, are read back.
"""

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SEED = 20261217
N_VARIABLES = 20
SPLIT = (("model", "train", 0.6, 0.0), ("model", "test", 0.2, 0.05), ("oot", "oot", 0.2, 0.25))

INSTRUCTIONS = """
[PROJECT INST]
work_space = %(work)s
model_name = wide
no_cores = %(cores)d

[DATA INST]
model_data_file_path = %(data)s/model
oot_data_file_path = %(data)s/oot
train_data_name = train
y = status
y_label = {"unevent": "good", "event": "bad"}
sample_weight_col = weight
y_stat_group_cols = month
exclude_cols = %(excluded)s

[CATE DATA INST]

[BINS INST]
default_spec_value = ["{-1}", "{-9999}"]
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


def model_frame(rng, n, shift):
    """n rows of the target, a weight, a month, an id and 20 variables; about half carry signal."""
    risk = rng.normal(shift, 1.0, n)
    frame = {}
    for j in range(N_VARIABLES):
        strength = 0.5 / (1.0 + j / 4.0) if j % 2 == 0 else 0.05
        latent = strength * risk + rng.normal(0.0, 1.0, n)
        kind = j % 3
        if kind == 0:
            x = rng.poisson(np.exp(0.5 + 0.4 * np.clip(latent, -3, 3))).astype(float)
        elif kind == 1:
            x = np.round(np.exp(8.0 + 0.8 * latent), 0)
        else:
            x = np.clip(np.round(24.0 + 12.0 * latent), 0, 120)
            x[rng.random(n) < 0.08] = -1.0
        x[rng.random(n) < 0.03] = np.nan
        if j % 7 == 0:
            x[rng.random(n) < 0.03] = -9999.0
        frame["v%02d" % j] = x
    bad = rng.random(n) < 1.0 / (1.0 + np.exp(-(-2.2 + 1.1 * risk)))
    head = pd.DataFrame({"id": np.arange(1, n + 1), "month": rng.choice(["2026-01", "2026-02", "2026-03"], n),
                         "status": np.where(bad, "bad", "good"),
                         "weight": np.where(bad, 1.0, rng.choice([1.0, 2.0], n, p=[0.7, 0.3]))})
    return pd.concat([head, pd.DataFrame(frame)], axis=1)


def excluded_frame(rng, n, n_cols):
    """n rows of n_cols columns outside the model: numbers, whole numbers and short texts."""
    texts = np.array(["A", "B", "C", "D"], dtype=object)
    cols = {}
    for j in range(n_cols):
        kind = j % 3
        if kind == 0:
            x = np.round(rng.normal(0.0, 1.0, n), 3)
            x[rng.random(n) < 0.05] = np.nan
        elif kind == 1:
            x = rng.integers(0, 100, n)
        else:
            x = texts[rng.integers(0, 4, n)]
        cols["e%05d" % j] = x
    return pd.DataFrame(cols)


def make(root, rows, n_cols):
    """Writes the data folders of both flows under root ("wide" and "narrow"); returns the names of
    the further columns."""
    names = ["e%05d" % j for j in range(n_cols)]
    stamp = os.path.join(root, "made.txt")
    key = "%d %d %d\n" % (rows, n_cols, SEED)
    if os.path.exists(stamp) and open(stamp).read() == key:
        return names
    for kind in ("wide", "narrow"):
        shutil.rmtree(os.path.join(root, kind), ignore_errors=True)
    rng = np.random.default_rng(SEED)
    for use, name, share, shift in SPLIT:
        n = int(rows * share)
        base = model_frame(rng, n, shift)
        extra = excluded_frame(rng, n, n_cols)
        for kind, frame in (("narrow", base), ("wide", pd.concat([base, extra], axis=1))):
            folder = os.path.join(root, kind, "data", use)
            os.makedirs(folder, exist_ok=True)
            frame.to_parquet(os.path.join(folder, name + ".parquet"), index=False)
    with open(stamp, "w") as f:
        f.write(key)
    return names


def instructions(root, kind, cores, names):
    """The instruction file of one flow: the wide one lists the id and the further columns in
    exclude_cols, the narrow one (whose files lack them) the id alone."""
    folder = os.path.join(root, kind)
    path = os.path.join(folder, "instructions.ini")
    with open(path, "w") as f:
        f.write(INSTRUCTIONS % {"work": os.path.join(folder, "work"), "data": os.path.join(folder, "data"),
                                "cores": cores, "excluded": ", ".join(["id"] + (names if kind == "wide" else []))})
    return path


STEPS = ("do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
         "do_filter", "do_model", "do_card", "do_report")


def run_flow(inst, start, end):
    """Seconds of each of the steps 1 to 10 as `start(start, end)` runs them (records and result
    files included), in a flow object made for this run."""
    from tavix.ScoreCard import CardFlow

    times = [0.0] * len(STEPS)

    def timed(k, name):
        def step(self):
            t = time.perf_counter()
            try:
                getattr(CardFlow, name)(self)
            finally:
                times[k] = time.perf_counter() - t

        return step

    timing = type("CardFlow", (CardFlow,), {name: timed(k, name) for k, name in enumerate(STEPS)})
    with contextlib.redirect_stdout(io.StringIO()):
        timing(inst).start(start, end)
    return times


def read_files(folder):
    start = time.perf_counter()
    for path in sorted(os.path.join(r, n) for r, _, names in os.walk(folder) for n in names if n.endswith(".parquet")):
        pd.read_parquet(path)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cols", type=int, default=10_000, help="columns outside the model")
    parser.add_argument("--rows", type=int, default=8_000, help="rows in all (the three data sets)")
    parser.add_argument("--cores", type=int, default=2, help="no_cores of both flows")
    parser.add_argument("--work", default=None, help="keep data and results in this folder")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each flow; the best counts")
    args = parser.parse_args()

    scratch = None if args.work else tempfile.mkdtemp(prefix="tavix_wide_")
    root = args.work or scratch
    os.makedirs(root, exist_ok=True)
    try:
        t = time.perf_counter()
        names = make(root, args.rows, args.cols)
        print("%d rows, %d variables and %d columns in exclude_cols (Parquet), no_cores %d; made in %.1f s"
              % (args.rows, N_VARIABLES, args.cols, args.cores, time.perf_counter() - t), flush=True)
        wide = instructions(root, "wide", args.cores, names)
        narrow = instructions(root, "narrow", args.cores, names)
        best = {}
        for _ in range(args.repeat):
            for label, inst in (("wide", wide), ("narrow", narrow)):
                full = run_flow(inst, 1, 10)
                resumed = run_flow(inst, 2, 10)
                read = read_files(os.path.join(root, label, "data"))
                for key, value in (("step1", full[0]), ("steps2-10", sum(full[1:])),
                                   ("resumed", sum(resumed)), ("read", read)):
                    best[label, key] = min(best.get((label, key), float("inf")), value)
        for label in ("wide", "narrow"):
            print("  %-6s step 1 %7.2f s   pandas' read %6.2f s   steps 2-10 %7.2f s   resumed 2-10 %7.2f s"
                  % (label, best[label, "step1"], best[label, "read"], best[label, "steps2-10"],
                     best[label, "resumed"]))
        print("step 1 / pandas' read of the same files:           %5.2f"
              % (best["wide", "step1"] / best["wide", "read"]))
        print("steps 2-10, wide / narrow:                         %5.2f"
              % (best["wide", "steps2-10"] / best["narrow", "steps2-10"]))
        print("steps 2-10 resumed (step 1's result read), wide / narrow: %5.2f"
              % (best["wide", "resumed"] / best["narrow", "resumed"]))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
