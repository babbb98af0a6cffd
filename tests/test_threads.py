"""The flows run the numeric libraries with one thread per process and give the caller's thread
settings back afterwards, also when a step fails."""

import contextlib
import io

import pytest
from threadpoolctl import threadpool_info, threadpool_limits

from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from test_rej_flow_helpers import make_flow


def _threads():
    return [lib["num_threads"] for lib in threadpool_info()]


class Stop(Exception):
    pass


def _recording(cls, method, seen):
    def record(self, *args, **kw):
        seen.append(set(_threads()))
        raise Stop

    return type("Recording" + cls.__name__, (cls,), {method: record})


def _card_flow(cls, tmp_path):
    with contextlib.redirect_stdout(io.StringIO()):
        return cls(no_cores=1, work_space=str(tmp_path), y="bad", sample_weight_col=None, fit_weight_col=None,
                   measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None, model_data_file_path="m",
                   performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None,
                   reject_data_file_path=None, order_cate_vars={}, unorder_cate_vars={})


@pytest.mark.parametrize("which", ["CardFlow", "CardRej"])
def test_steps_run_one_library_thread_and_the_callers_settings_return(tmp_path, which):
    seen = []
    if which == "CardFlow":
        flow = _card_flow(_recording(CardFlow, "do_load_datas", seen), tmp_path)
    else:
        flow = make_flow(tmp_path, cls=_recording(CardRej, "_syn_reject_train", seen))
    with threadpool_limits(limits=2):
        before = _threads()
        with pytest.raises(Stop), contextlib.redirect_stdout(io.StringIO()):
            flow.start()
        assert _threads() == before
    assert seen == [{1}]


# The step methods that CardFlow.start runs, in order.
STEP_METHODS = ("do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
                "do_filter", "do_model", "do_card", "do_report", "do_reject")


class _InterruptedOnLeaving:
    """The one-thread setting whose leaving a Ctrl-C interrupts: its handler ran inside __exit__."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        raise KeyboardInterrupt


@pytest.mark.parametrize("step_fails", [False, True])
def test_a_ctrl_c_while_the_thread_settings_return_stops_the_run(tmp_path, monkeypatch, ctrl_c_raises, step_fails):
    import tavix._threads

    def step(self):
        if step_fails:
            raise Stop

    flow = _card_flow(type("NoSteps", (CardFlow,), dict.fromkeys(STEP_METHODS, step)), tmp_path)
    monkeypatch.setattr(tavix._threads, "one_thread", _InterruptedOnLeaving)
    with pytest.raises(KeyboardInterrupt), contextlib.redirect_stdout(io.StringIO()):
        flow.start()
