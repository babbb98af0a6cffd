// The scorecard formula, shared by make_card and step 9. With B = pdo / ln 2 and
// A = base_points + B ln(r / (1 - r)), the points of bin b of variable v are
//     -B * woe(v, b) * coef(v) + (A - B * intercept) / n_vars,
// rounded half to even; the intercept's share is spread evenly over the model variables, so the
// points of a record add up to A - B * (log-odds of the event), up to the rounding.
#include "card.hpp"

#include "flow.hpp"
#include "flow_model.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

void do_card(py::object self) {
    static const StepInfo info{"CARD_STEP", "0129", "0031", "_card.pkl", {"card"}};
    StepHooks hooks;
    hooks.compute = [](py::object flow, py::object) {
        py::object clf = flow.attr("clf");
        const tvx::flow::CardScaling s =
            tvx::flow::card_scaling(flow.attr("base_points"), flow.attr("base_event_rate"), flow.attr("pdo"), clf);
        py::object stats = flow.attr("optbins_stat")[module_global("MODEL_DATA")][flow.attr("train_data_name")];
        // The attribute is set before the first entry, so a failure leaves the entries made so far.
        py::dict card;
        flow.attr("card") = card;
        tvx::flow::fill_card(card, s, clf, stats);
    };
    run_step(self, info, hooks);
}

}  // namespace

py::dict make_card(py::object base_points, py::object base_event_rate, py::object pdo, py::object clf,
                   py::object bins_stat) {
    py::dict card;
    tvx::flow::fill_card(card, tvx::flow::card_scaling(base_points, base_event_rate, pdo, clf), clf, bins_stat);
    return card;
}

void define_do_card(py::object cls) {
    def_method(cls, "do_card", &do_card,
               "Step 9: the scorecard `card` (points per bin of every model variable) from the model `clf`\n"
               "and the training data set's optimal-bin statistics (saved as 9_card.pkl).");
}

}  // namespace tvx::scorecard
