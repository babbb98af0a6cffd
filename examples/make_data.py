"""Deterministic synthetic credit data for the tavix demo, the tests and the benchmarks.

Writes one folder per data use under the output folder:

    model/train.csv, model/test.csv   model data (training and hold-out)
    perf/perf.csv                     performance data
    psi/psi.csv                       stability data
    oot/oot.csv                       out-of-time data
    reject/reject.csv                 rejected applicants (no outcome column)

Columns: id, month, status ("bad" is the event, "good" the non-event), weight, x01..x30 (numeric;
some with missing values and the special values -997 and -999), grade (ordered A..E), region and
channel (unordered categories).

    python examples/make_data.py [--out examples/data] [--scale 1.0] [--seed 20261212]

`--scale` multiplies every data set's row count (1.0 gives about 26,000 rows in all).
"""

import argparse
import os

import numpy as np
import pandas as pd

N_NUMERIC = 30
BASE_ROWS = {
    ("model", "train"): 10000,
    ("model", "test"): 4000,
    ("perf", "perf"): 3000,
    ("psi", "psi"): 3000,
    ("oot", "oot"): 3000,
    ("reject", "reject"): 3000,
}
GRADES = np.array(["A", "B", "C", "D", "E"])
REGIONS = np.array(["north", "south", "east", "west", "centre", "islands"])
CHANNELS = np.array(["branch", "web", "mobile", "broker"])


def _frame(rng, n, start_id, months, shift=0.0, reject=False):
    """One data set of n applicants; `shift` drifts the population, `reject` worsens it."""
    risk = rng.normal(shift + (0.8 if reject else 0.0), 1.0, n)  # latent credit risk
    cols = {}
    for j in range(1, N_NUMERIC + 1):
        strength = 0.9 / j ** 0.6 if j <= 12 else 0.0  # the first dozen variables carry signal
        sign = 1.0 if j % 3 else -1.0
        noise = rng.normal(0.0, 1.0, n)
        if j % 5 == 0:  # counts
            x = np.floor(np.exp(0.6 * (sign * strength * risk + noise))).astype(float)
        elif j % 5 == 1:  # amounts
            x = np.round(np.exp(7.0 + 0.5 * (sign * strength * risk + noise)), 2)
        elif j % 5 == 2:  # ratios
            x = np.round(1.0 / (1.0 + np.exp(-(sign * strength * risk + noise))), 4)
        else:  # scores
            x = np.round(500.0 + 80.0 * (sign * strength * risk + noise))
        if j % 4 == 0:
            x[rng.random(n) < 0.06] = np.nan
        if j % 3 == 0:
            x[rng.random(n) < 0.04] = -997.0
        if j % 7 == 0:
            x[rng.random(n) < 0.03] = -999.0
        cols["x%02d" % j] = x
    grade_idx = np.clip(np.floor((risk + rng.normal(0, 0.7, n)) * 1.1 + 2.0), 0, 4).astype(int)
    region_risk = {"north": -0.3, "south": 0.2, "east": 0.0, "west": 0.1, "centre": -0.1, "islands": 0.4}
    region = REGIONS[rng.choice(len(REGIONS), n, p=[0.25, 0.25, 0.2, 0.15, 0.12, 0.03])]
    channel = CHANNELS[rng.choice(len(CHANNELS), n, p=[0.3, 0.4, 0.25, 0.05])]
    logit = -2.4 + 1.1 * risk + np.vectorize(region_risk.get)(region) + 0.3 * (channel == "broker")
    bad = rng.random(n) < 1.0 / (1.0 + np.exp(-logit))
    frame = pd.DataFrame({
        "id": np.arange(start_id, start_id + n),
        "month": rng.choice(months, n),
    })
    if not reject:
        frame["status"] = np.where(bad, "bad", "good")
    frame["weight"] = np.where(bad, 1.0, rng.choice([1.0, 2.0], n, p=[0.7, 0.3]))
    frame = pd.concat([frame, pd.DataFrame(cols)], axis=1)
    frame["grade"] = GRADES[grade_idx]
    frame["region"] = region
    frame["channel"] = channel
    return frame


def make(out="examples/data", scale=1.0, seed=20261212):
    """Writes the folders and returns {data use folder: {data-set name: rows}}."""
    rng = np.random.RandomState(seed)
    settings = {
        "model": dict(months=["2025-01", "2025-02", "2025-03", "2025-04", "2025-05", "2025-06"], shift=0.0),
        "perf": dict(months=["2025-07"], shift=0.05),
        "psi": dict(months=["2025-08"], shift=0.15),
        "oot": dict(months=["2025-09", "2025-10"], shift=0.25),
        "reject": dict(months=["2025-01", "2025-02", "2025-03"], shift=0.0),
    }
    written = {}
    next_id = 1
    for (use, name), rows in BASE_ROWS.items():
        n = max(50, int(round(rows * scale)))
        frame = _frame(rng, n, next_id, settings[use]["months"], settings[use]["shift"], reject=(use == "reject"))
        next_id += n
        folder = os.path.join(out, use)
        os.makedirs(folder, exist_ok=True)
        frame.to_csv(os.path.join(folder, name + ".csv"), index=False)
        written.setdefault(use, {})[name] = n
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=20261212)
    args = parser.parse_args()
    written = make(args.out, args.scale, args.seed)
    for use, sets in written.items():
        for name, n in sets.items():
            print("%-7s %-7s %7d rows" % (use, name, n))
    print("data written to %s" % os.path.abspath(args.out))


if __name__ == "__main__":
    main()
