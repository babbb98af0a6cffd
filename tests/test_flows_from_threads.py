"""Whole flows run from several threads of one process at once, each in a work space of its own,
save what the same flow saves alone, run their steps on one numeric-library thread, and give the
caller's thread settings back once the last of them ends. The flows run in a fresh interpreter, so
that a crash fails the test instead of ending the run."""

import pathlib
import textwrap

# Two threads run steps 1 to 11 in copies of one small example work space, the first with
# no_cores=1, the second with no_cores=2 and its pools working on small tables too. The second
# starts once the first has begun, and its last step ends only after the first flow has returned,
# so that a flow goes on after another one ended. Every saved result (as plain values) and every
# workbook cell is compared with those of the same run made alone; the thread settings of the
# numeric libraries are read at the first and the last step of each flow, and after both. Prints
# "same" when all matches; a crash ends the interpreter.
_SCRIPT = textwrap.dedent("""
    import os, sys
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "2"  # the caller's own setting, which the flows give back
    import contextlib, io, pathlib, pickle, shutil, threading
    import openpyxl
    from threadpoolctl import threadpool_info
    import tavix.Bins as B
    from tavix.ScoreCard import CardFlow

    sys.path.insert(0, sys.argv[1])
    from _example_workspace import example_workspace
    from test_flow_interrupted import _plain

    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    CORES = (1, 2)  # of each thread's flow
    KEPT = ("x01", "x02", "x11", "x17")
    EXCLUDED = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    ROOT = pathlib.Path.cwd()


    def threads():
        return {lib["num_threads"] for lib in threadpool_info()}


    def flow_class(began=None, last=None):
        # `began` is set as the flow's first step starts; `last` runs before its last step returns
        class Watched(CardFlow):
            seen = []

            def do_load_datas(self):
                self.seen.append(threads())
                if began is not None:
                    began.set()
                return CardFlow.do_load_datas(self)

            def do_reject(self):
                CardFlow.do_reject(self)
                if last is not None:
                    last()
                self.seen.append(threads())

        return Watched


    def saved(place):
        work = place / "work"
        out = {}
        for path in sorted(work.iterdir()):
            if path.suffix == ".pkl":
                text = repr(_plain(pickle.loads(path.read_bytes()), work))
                out[path.name] = text.replace(str(place), "<root>")
            elif path.suffix == ".xlsx":
                book = openpyxl.load_workbook(path, read_only=True)
                # the date of the model's fit differs by nature
                out[path.name] = {sheet.title: [[None if i and row[i - 1] == "Date:" else cell
                                                 for i, cell in enumerate(row)] for row in sheet.values]
                                  for sheet in book.worksheets}
        return out


    def run(name, cls, cores):
        place = ROOT / name
        shutil.copytree(ROOT / "base", place)
        flow = cls(str(place / "instructions.ini"), work_space=str(place / "work"), no_cores=cores, freqBin_cnt=8,
                   exclude_cols=EXCLUDED, rej_iter_num=1)
        flow.start(1, 11)
        return saved(place)


    example_workspace(ROOT / "base", 0.03)
    before = threads()
    with contextlib.redirect_stdout(io.StringIO()):
        expected = []
        for cores in CORES:
            alone = flow_class()
            expected.append(run("alone%d" % cores, alone, cores))
            assert alone.seen == [{1}, {1}], alone.seen
            assert threads() == before, (threads(), before)

        began, ended = threading.Event(), threading.Event()
        classes = [flow_class(began=began), flow_class(last=ended.wait)]
        got = {}

        def work(k):
            try:
                if k == 1:
                    began.wait()
                got[k] = run("run%d" % k, classes[k], CORES[k])
            except BaseException as error:  # reported below
                got[k] = error
            finally:
                if k == 0:
                    ended.set()

        workers = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    for k in range(2):
        if isinstance(got[k], BaseException):
            raise got[k]
        differ = sorted(name for name in set(got[k]) | set(expected[k])
                        if got[k].get(name) != expected[k].get(name))
        assert not differ, (k, differ)
        assert classes[k].seen == [{1}, {1}], (k, classes[k].seen)
    assert threads() == before, (threads(), before)
    print("same")
""")


def test_flows_from_several_threads_save_what_a_flow_alone_saves(fresh_python):
    out = fresh_python(_SCRIPT, pathlib.Path(__file__).parent, check=False, timeout=600)
    assert (out.returncode, out.stdout.splitlines()[-1:]) == (0, ["same"]), out.stderr[-3000:]
