"""Times of steps 2 to 7 of the modelling flow on the example data.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_flow_binning_steps.py [--scale S]
[--cores N]`, and read the printed times. The example data is generated into a scratch folder
(`--scale` 1.0 gives about 26,000 rows in all); every filter is switched on.
"""

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
sys.path.insert(0, EXAMPLES)

import make_data  # noqa: E402
from tavix.ScoreCard import CardFlow  # noqa: E402

STEPS = ["do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
         "do_filter"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=0.2)
    parser.add_argument("--cores", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        make_data.make(os.path.join(root, "data"), args.scale)
        shutil.copy(os.path.join(EXAMPLES, "instructions.ini"), root)
        with contextlib.redirect_stdout(io.StringIO()):
            flow = CardFlow(os.path.join(root, "instructions.ini"), no_cores=args.cores,
                            fore_filters={"small_iv": 0.01, "big_miss": 0.9, "big_homogeneity": 0.95},
                            filters={"small_iv": 0.02, "big_psi": 0.25, "big_corr": 0.7})
        flow.start_step, flow.end_step = 1, 7
        for step in STEPS:
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                getattr(flow, step)()
            print("%-16s %8.2f s" % (step, time.perf_counter() - start))
        rows = sum(len(t) for sets in flow.datas.values() for t in sets.values())
        print("rows %d, variables %d, cores %d" % (rows, len(flow.train_freqbins), args.cores))


if __name__ == "__main__":
    main()
