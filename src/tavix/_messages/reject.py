"""Messages of the reject area."""

MESSAGES = {
    # the reject-inference loop
    # what an iteration does, then what it measured: the mean absolute difference of the event
    # probabilities of its model and the best model so far, over the training and reject rows,
    # shown with the digits that tell two differences apart; they are compared to 4 decimals
    "0184": "Reject inference, iteration %s: every reject row joins the training rows twice, as an event and as "
            "a non-event weighted by its event probability under the previous model; the bins, filters and "
            "model are then made again on these rows.",
    "0167_first": "Reject inference, iteration %s: its model's event probabilities differ from those of the "
                  "modelling flow's model by %s on average (over the training and reject rows); the first "
                  "figure, so this iteration is the best so far.",
    "0167": "Reject inference, iteration %s: its model's event probabilities differ from those of the best model "
            "so far by %s on average (over the training and reject rows), less than the %s of iteration %s: "
            "this iteration is the new best.",
    "0168": "Reject inference, iteration %s: its model's event probabilities differ from those of the best model "
            "so far by %s on average (over the training and reject rows), not less than the %s of iteration %s: "
            "no improvement (%s of the 2 iterations in a row without one that end the loop).",
    "0168_same": "Reject inference, iteration %s: its model's event probabilities differ from those of the best "
                 "model so far by %s on average (over the training and reject rows), the same to 4 decimals as the "
                 "%s of iteration %s: no improvement (%s of the 2 iterations in a row without one that end the loop).",
    "0169": "Reject inference, iteration %s: the difference of its model's event probabilities from those of the "
            "best model so far is %s, not a number that can improve: no improvement (%s of the 2 iterations in a "
            "row without one that end the loop).",
    "0185": "Reject inference stopped: two iterations in a row did not improve the model difference.",
    "0186": "Reject inference stopped: the iteration limit is reached.",
    "1301": "Reject inference ended after %s iterations without any finite model difference: no best iteration to keep.",
    "1301_one": "Reject inference ended after %s iteration without any finite model difference: no best iteration to keep.",
    "1302": "Reject inference fitted no model: the stepwise search let none of the %s candidate variables of the "
            "synthesized data set %s enter (%s). Loosen that limit, or name variables in user_set; the records of "
            "the search are in %s, and the saved results of the last reject inference stay as they were.",
    # ---- step variants: each prints "0183" with the words of its own name
    "0183": "Reject inference: %s.",
    "rej_do_freq_bins": "equal-frequency binning of the training and reject rows",
    "rej_do_fore_filter": "pre-filtering the variables",
    "rej_do_mono_suggest": "suggesting the monotonicity of the variables",
    "rej_do_optim_bins": "optimal binning",
    "rej_do_woe": "WOE transformation",
    "rej_do_filter": "filtering the variables",
    "rej_do_model": "stepwise logistic regression",
}
