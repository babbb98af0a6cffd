/*
 * Helpers for the flow's model and card steps. They build the regression's keyword arguments from
 * the settings, and they record the stepwise fit's dropped and kept variables in filtered_cols and
 * used_cols. They also turn a fitted model and the training bin statistics into points tables, and
 * score every data set into preds. card_scaling supplies the B and base points that fill_card
 * spreads over the variables. build_predictions reads self.card, so the card must be filled first.
 */
#include "flow_model.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "flow_binning.hpp"
#include "kernels/score_points.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

py::dict regression_keywords(py::handle self, py::handle user_save, py::handle user_set) {
    py::dict kwargs;
    // Each (keyword, setting) pair names a flow attribute that supplies the keyword. The two names
    // user_save and user_set take the caller's arguments instead.
    for (py::handle pair : module_attr("tavix.Config", "MODEL_KEYWORDS")) {
        py::object keyword = pair[py::int_(0)], setting = pair[py::int_(1)];
        if (setting.equal(py::str("user_save")))
            kwargs[keyword] = user_save;
        else if (setting.equal(py::str("user_set")))
            kwargs[keyword] = user_set;
        else
            kwargs[keyword] = py::getattr(self, setting);
    }
    return kwargs;
}

void merge_model_result(py::object self, py::handle clf_del_cols, py::handle in_clf_cols) {
    py::object filtered = self.attr("filtered_cols");
    py::object user_set = self.attr("user_set");
    for (py::handle col : py::iter(clf_del_cols)) {
        // When user_set is set and truthy, no dropped variable gets a reason line.
        if (!user_set.is_none() && py_truthy(user_set)) continue;
        py::object text = msg("2022");
        if (!py_contains(filtered, col)) {
            filtered[col] = text;
        } else {
            // An existing reason keeps its lines, and the model's line is appended after a
            // newline.
            filtered[col] = py::object(filtered[col]) + py::str("\n") + text;
        }
    }
    py::object used = self.attr("used_cols");
    for (py::handle col : py::iter(in_clf_cols))
        if (!py_contains(used, col)) used[col] = msg("2023");
}

CardScaling card_scaling(py::handle base_points, py::handle base_event_rate, py::handle pdo, py::handle clf) {
    const double rate = py_float(base_event_rate);
    // The negated test also refuses NaN, which fails both comparisons.
    if (!(rate > 0.0 && rate < 1.0)) raise(PyExc_ValueError, msg1("1157", base_event_rate));
    CardScaling s;
    s.B = py_float(pdo) / std::log(2.0);
    // For example, base_points 600, rate 0.2, pdo 20 and intercept −1.5 give B ≈ 28.85 and A =
    // 560. Then basepoints = 560 + 28.85 × 1.5 ≈ 603.3.
    s.basepoints =
        (py_float(base_points) + s.B * std::log(rate / (1.0 - rate))) - s.B * py_float(clf.attr("intercept_"));
    return s;
}

void fill_card(py::dict card, const CardScaling& s, py::handle clf, py::handle bins_stat) {
    using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const double B = s.B;
    const double basepoints = s.basepoints;

    const py::str bins_col(msg("Bins"));
    const py::str points_col(msg("Points"));
    const py::str woe_col("woe");
    py::object coef = clf.attr("coef_");
    // The intercept's share is spread evenly over the model variables: 603.3 over four variables
    // gives about 150.8 each.
    const double base_share = basepoints / static_cast<double>(py::len(coef));
    py::object asarray = module_attr("numpy", "asarray");
    for (py::handle item : coef.attr("items")()) {
        py::object var = item[py::int_(0)];
        const double c = py_float(item[py::int_(1)]);
        py::list selection;
        selection.append(bins_col);
        selection.append(woe_col);
        // bins_stat must hold every coef_ variable, each with the columns named by msg("Bins") and
        // "woe".
        py::object table = py::reinterpret_borrow<py::object>(bins_stat)[var][selection];
        Float64Array woe(asarray(table[woe_col], py::arg("dtype") = "float64"));
        Float64Array points(woe.size());
        kernels::card_points(woe.data(), static_cast<std::size_t>(woe.size()), B, c, base_share,
                             points.mutable_data());
        // assign() works on its own copy, so the statistics table never sees the new column.
        py::dict new_column;
        new_column[points_col] = points;
        table = table.attr("assign")(**new_column);
        py::list keep;
        keep.append(bins_col);
        keep.append(points_col);
        // The copy keeps the card's table from sharing data with the statistics table.
        card[var] = table[keep].attr("copy")();
    }
}

void build_predictions(py::object self, py::handle get_X_score, py::handle train_map) {
    py::dict preds;
    // The attribute is set before the loop, so a failure leaves the entries made so far in preds.
    self.attr("preds") = preds;
    py::object card = self.attr("card");
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            py::tuple xyw = self.attr("_get_Xyw")(use, name);
            // For example, data set "train" of use "modelData" is keyed "train(modelData)".
            py::str key = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            // Scoring alone would give a lacking variable no points and go on: a wrong score.
            py::list lacking;
            py::object columns = xyw[0].attr("columns");
            for (py::handle var : py::iter(card))
                if (!py_contains(columns, var)) lacking.append(py::str(var));
            if (py::len(lacking) > 0)
                raise(PyExc_ValueError, msgn("1464", py::make_tuple(key, py::str(", ").attr("join")(lacking))));
            say_empty_model_variables(xyw[0], card, key);
            py::object scores = py::reinterpret_borrow<py::object>(get_X_score)(
                card_for_scoring(card, xyw[0], train_map), xyw[0], py::arg("cores") = self.attr("no_cores"));
            // Each entry holds the second and third items of _get_Xyw's result, with the total
            // score series (scores[1]) between them.
            preds[key] = py::make_tuple(xyw[1], scores[py::int_(1)], xyw[2]);
        }
    }
}

}  // namespace tvx::flow
