"""Runs the tavix modelling flow on the bundled example data.

    python examples/run_flow.py [--scale 1.0] [--start 1] [--end 10]

Generates the example data (examples/data) when it is missing, builds the flow from
examples/instructions.ini and runs its steps; every result lands in the work space examples/work.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_data  # noqa: E402
from tavix.ScoreCard import CardFlow  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="size of the generated example data")
    parser.add_argument("--start", type=int, default=1, help="first step that computes")
    parser.add_argument("--end", type=int, default=10, help="last step that runs")
    parser.add_argument("--fresh-data", action="store_true", help="regenerate the example data")
    args = parser.parse_args()

    data = os.path.join(HERE, "data")
    if args.fresh_data or not os.path.isdir(os.path.join(data, "model")):
        print("Making the example data (scale %s) in %s ..." % (args.scale, data), flush=True)
        written = make_data.make(data, args.scale)
        print("  %d data sets, %d rows in all." % (sum(len(sets) for sets in written.values()),
                                                  sum(n for sets in written.values() for n in sets.values())))
    flow = CardFlow(os.path.join(HERE, "instructions.ini"))
    flow.start(args.start, args.end)

    work = os.path.abspath(flow.work_space)
    print()
    print("Results are in %s:" % work)
    for name in sorted(os.listdir(work)):
        if not name.startswith("."):
            print("  " + name)


if __name__ == "__main__":
    main()
