"""Writes tests/costs.json, the seconds each test file took in a run of the whole suite, read by
conftest.py to start the costliest files first.

    scripts/test -q --junitxml=/tmp/run.xml && .venv/bin/python tests/_record_costs.py /tmp/run.xml

Only the order of the figures matters, so a run on a busy machine serves as well as one on an idle
machine; a file missing from the record (a new one) runs before the recorded ones.
"""

import collections
import json
import pathlib
import sys
import xml.etree.ElementTree as ET


def main(report):
    seconds = collections.Counter()
    for case in ET.parse(report).iter("testcase"):
        module = case.get("classname").split(".")[1]  # "tests.test_x" or "tests.test_x.TestClass"
        seconds[module + ".py"] += float(case.get("time"))
    costs = {name: round(value, 1) for name, value in sorted(seconds.items())}
    out = pathlib.Path(__file__).with_name("costs.json")
    out.write_text(json.dumps(costs, indent=0) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
