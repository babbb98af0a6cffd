/*
 * Turns the flow's settings and filter results into a fitted regression and a scorecard, then
 * scores every loaded data set. The keyword map and the trimmed user lists feed the fit. The fit's
 * library warnings are explained with the bin scans of flow_filter. The model's removals and
 * entries are written into `filtered_cols` and `used_cols`. A model left with no variable is
 * refused, with its deletion reasons tallied by setting. card_scaling yields B and the base points
 * that fill_card spreads over the card's bins. build_predictions reads `self.card` and
 * `self.datas` to store one prediction tuple per data set in `self.preds`.
 */
#include "flow_model.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "flow_binning.hpp"
#include "flow_filter.hpp"
#include "kernels/score_points.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

py::dict regression_keywords(py::handle self, py::handle user_save, py::handle user_set) {
    py::dict kwargs;
    // Each pair is (keyword, setting name). user_save and user_set take the lists passed in; any
    // other setting is read from the flow by that name, and one the flow lacks raises
    // AttributeError.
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

namespace {

// `names` without those that have an entry in `filtered`; `names` itself when none has.
py::object without_left_out(py::object names, py::handle filtered) {
    if (names.is_none()) return names;
    py::list kept;
    bool any = false;
    for (py::handle var : py::iter(names)) {
        if (py_contains(filtered, var)) any = true;
        else kept.append(var);
    }
    // Returning the very same object when nothing was dropped lets user_lists_to_fit tell, by
    // identity, whether trimming happened.
    return any ? py::object(std::move(kept)) : names;
}

}  // namespace

std::pair<py::object, py::object> user_lists_to_fit(py::handle self, py::handle filtered, py::handle data_name) {
    // the regression takes a list of forced variables: a setting of None forces none
    py::object user_save = without_left_out(self.attr("user_save"), filtered);
    // A None user_save becomes an empty list. A None user_set passes through unchanged and is
    // never checked.
    if (user_save.is_none()) user_save = py::list();
    py::object user_set_given = self.attr("user_set");
    py::object user_set = without_left_out(user_set_given, filtered);
    // Raises only when trimming removed every forced variable. An empty user_set given by the user
    // is the same object, so it raises nothing. The message lists the names as given, not the
    // trimmed ones.
    if (user_set.ptr() != user_set_given.ptr() && py::len(user_set) == 0) {
        py::list names;
        for (py::handle var : py::iter(user_set_given)) names.append(py::str(var));
        raise(PyExc_ValueError, msgn("1662", py::make_tuple(py::str(", ").attr("join")(names), data_name)));
    }
    return {user_save, user_set};
}

namespace {

// How many of the recorded warnings `caught` are of statsmodels' class `name` (or a subclass).
long long warnings_of(const py::list& caught, const char* name) {
    py::object cls = module_attr("statsmodels.tools.sm_exceptions", name);
    long long n = 0;
    for (py::handle w : caught)
        if (PyObject_IsSubclass(w.attr("category").ptr(), cls.ptr()) == 1) ++n;
    return n;
}

}  // namespace

py::object fit_telling_library_warnings(py::object self, py::handle candidates, py::handle use, py::handle name,
                                        const std::function<py::object()>& fit) {
    py::list caught;
    py::object clf;
    {
        // the fits' own threads warn into the same record: the filters are the process's
        WarningsWindow window(true, "always");
        // The fit runs inside the window, and its record is taken before the window closes.
        clf = fit();
        caught = window.caught();
    }
    py::list separating;
    // Only separating variables that were candidates of this fit are reported.
    for (py::handle var : separating_variables(self, use, name))
        if (py_contains(candidates, var)) separating.append(var);
    if (warnings_of(caught, "PerfectSeparationWarning") > 0) {
        // Message 1667 appears when the library saw separation but the bin statistics explain it
        // with no candidate. Otherwise each separating candidate gets its own 1666 line.
        if (py::len(separating) == 0) print_line(msg1("1667", name));
        for (py::handle var : separating) print_line(msgn("1666", py::make_tuple(name, var)));
    }
    const long long unsettled = warnings_of(caught, "ConvergenceWarning");
    if (unsettled > 0) {
        // the candidates that can cause it: a bin of one class, whose rows a cut on the WOE sets apart
        py::list suspects;
        // Suspects are the candidates with a bin of one class. The message key is chosen by
        // counted() from the warning count, and takes the suspects' names when there are any.
        for (py::handle var : one_class_bin_variables(self, py::reinterpret_borrow<py::object>(use), name))
            if (py_contains(candidates, var)) suspects.append(py::str(var));
        if (py::len(suspects) == 0)
            print_line(msgn(counted("1668", unsettled).c_str(), py::make_tuple(name, unsettled)));
        else
            print_line(msgn(counted("3110", unsettled).c_str(),
                            py::make_tuple(name, unsettled, py::str(", ").attr("join")(suspects))));
    }
    // Checked whether or not a warning was raised: every separating variable the fitted model kept
    // gets a 1669 line.
    if (!clf.is_none() && py::hasattr(clf, "in_vars"))
        for (py::handle var : separating)
            if (py_contains(clf.attr("in_vars"), var)) print_line(msgn("1669", py::make_tuple(var, name)));
    return clf;
}

void merge_model_result(py::object self, py::handle clf_del_cols, py::handle in_clf_cols) {
    py::object filtered = self.attr("filtered_cols");
    py::object user_set = self.attr("user_set");
    for (py::handle col : py::iter(clf_del_cols)) {
        // While user_set is non-empty, none of the model's removals is recorded as a reason.
        if (!user_set.is_none() && py_truthy(user_set)) continue;
        py::object text = msg("2022");
        if (!py_contains(filtered, col)) {
            filtered[col] = text;
        } else {
            filtered[col] = py::object(filtered[col]) + py::str("\n") + text;
        }
    }
    py::object used = self.attr("used_cols");
    // A variable already in used_cols keeps its existing reason; only new entries get 2023.
    for (py::handle col : py::iter(in_clf_cols))
        if (!py_contains(used, col)) used[col] = msg("2023");
}

namespace {

// Whether `text` is the text of message `key` with each %s filled in with anything.
bool is_text_of(py::handle text, const char* key) {
    py::object re = py::module_::import("re");
    py::list pieces;
    // Each literal piece is escaped and the pieces are joined by "(.*)". For example, template "a
    // %s b" matches "a 0.05 b". Under re.S the filled part may span lines, and a template with no
    // %s matches only its exact text.
    for (py::handle piece : py::str(msg(key)).attr("split")("%s")) pieces.append(re.attr("escape")(piece));
    py::object pattern = py::str("(.*)").attr("join")(pieces);
    return !re.attr("fullmatch")(pattern, text, re.attr("S")).is_none();
}

// The setting behind one deletion reason of the stepwise search, as the user would change it (with
// its value where it is one number or text); the reason itself where it names none.
py::object limit_of_reason(py::handle self, py::handle reason) {
    struct Limit {
        const char* key;
        const char* settings;  // the flow's settings of that limit
        bool with_value;
    };
    static const Limit limits[] = {
        {"0076", "measure_index", true}, {"0077", "measure_index", true}, {"0080", "pvalue_max", true},
        {"0081", "coef_sign, default_coef_sign", false}, {"0154", "cnt_in_group, default_cnt_in_group", false},
        {"0078", "vif_max", true}, {"0079", "corr_max", true}, {"0140", "fea_cnt", true},
    };
    // The first matching key wins. The value is appended only for single-setting limits that the
    // flow holds; the listed pairs such as "coef_sign, default_coef_sign" come back as their names
    // alone.
    for (const Limit& l : limits) {
        if (!is_text_of(reason, l.key)) continue;
        py::str name(l.settings);
        if (!l.with_value || !py::hasattr(self, name)) return std::move(name);
        return py::str("{} = {}").format(name, py::str(py::getattr(self, name)));
    }
    return py::str(reason);
}

}  // namespace

void refuse_empty_model(py::handle self, py::handle clf, py::handle data_name, py::handle records, const char* key,
                        py::object lead) {
    // Acts only when a model exists and kept no variable.
    if (clf.is_none() || py::len(clf.attr("in_vars")) > 0) return;
    py::object reasons = clf.attr("del_reasons");
    py::object counts = module_attr("collections", "Counter")();
    for (py::handle texts : py::iter(py::object(reasons.attr("values")))) {
        // each candidate counts once under every limit its reasons name
        py::list named;
        py::list items;
        // A candidate's reasons may be one text or an iterable of texts.
        if (py::isinstance<py::str>(texts)) items.append(texts);
        else items = py::list(py::reinterpret_borrow<py::object>(texts));
        for (py::handle text : items) {
            py::object limit = limit_of_reason(self, text);
            // Deduplicated per candidate, so two texts naming the same limit count that candidate
            // once.
            if (!py_contains(named, limit)) named.append(limit);
        }
        counts.attr("update")(named);
    }
    py::list parts;
    // Counter.most_common lists the limits by count, highest first. For example, two candidates
    // left out by pvalue_max and one by vif_max give "pvalue_max = …" with 2, then vif_max with 1.
    for (py::handle pair : counts.attr("most_common")()) {
        const long long n = py::int_(pair[py::int_(1)]).cast<long long>();
        parts.append(msgn(counted("1665", n).c_str(), py::make_tuple(pair[py::int_(0)], pair[py::int_(1)])));
    }
    // The message gets the number of candidates with reasons, the data set, the tallied limits and
    // `records`.
    py::object text = msgn(key, py::make_tuple(py::len(reasons), data_name, py::str("; ").attr("join")(parts), records));
    // A non-empty lead is joined to the message with one space.
    raise(PyExc_ValueError, py::len(lead) ? py::object(lead + py::str(" ") + text) : text);
}

CardScaling card_scaling(py::handle base_points, py::handle base_event_rate, py::handle pdo, py::handle clf) {
    const double rate = py_float(base_event_rate);
    // The rate must lie strictly between 0 and 1. NaN also fails, since both comparisons are false
    // for it.
    if (!(rate > 0.0 && rate < 1.0)) raise(PyExc_ValueError, msg1("1157", base_event_rate));
    CardScaling s;
    // Points per natural-log unit of odds: a pdo of 20 gives B ≈ 28.85.
    s.B = py_float(pdo) / std::log(2.0);
    // For example, base_points 600, rate 0.5 (log-odds 0) and intercept -2 give 600 + 57.71 =
    // 657.71.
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
    // The base points are shared evenly over the variables: 657.71 over 5 coefficients gives
    // 131.54 each. With no coefficients the loop below never runs, so this quotient goes unused.
    const double base_share = basepoints / static_cast<double>(py::len(coef));
    py::object asarray = module_attr("numpy", "asarray");
    for (py::handle item : coef.attr("items")()) {
        py::object var = item[py::int_(0)];
        const double c = py_float(item[py::int_(1)]);
        py::list selection;
        selection.append(bins_col);
        selection.append(woe_col);
        // Every coefficient's variable must have a statistics table with the bin and woe columns.
        py::object table = py::reinterpret_borrow<py::object>(bins_stat)[var][selection];
        Float64Array woe(asarray(table[woe_col], py::arg("dtype") = "float64"));
        Float64Array points(woe.size());
        // The kernel writes one point value per bin row from that bin's WOE, B, the coefficient
        // and the share.
        kernels::card_points(woe.data(), static_cast<std::size_t>(woe.size()), B, c, base_share,
                             points.mutable_data());
        // assign() works on its own copy, so the statistics table never sees the new column.
        py::dict new_column;
        new_column[points_col] = points;
        table = table.attr("assign")(**new_column);
        py::list keep;
        keep.append(bins_col);
        keep.append(points_col);
        // The card keeps its own copy of just the bin and point columns.
        card[var] = table[keep].attr("copy")();
    }
}

void build_predictions(py::object self, py::handle get_X_score, py::handle train_map) {
    py::dict preds;
    // `preds` is set on the flow before the loop, so an error in a later data set leaves the
    // earlier entries there.
    self.attr("preds") = preds;
    py::object card = self.attr("card");
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            py::tuple xyw = self.attr("_get_Xyw")(use, name);
            // Keys read as name(use), so the same data-set name under two uses gives two entries.
            py::str key = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            // Scoring alone would give a lacking variable no points and go on: a wrong score.
            py::list lacking;
            py::object columns = xyw[0].attr("columns");
            // Every card variable must be a column of X. All that are missing are named together
            // in one 1464 error.
            for (py::handle var : py::iter(card))
                if (!py_contains(columns, var)) lacking.append(py::str(var));
            if (py::len(lacking) > 0)
                raise(PyExc_ValueError, msgn("1464", py::make_tuple(key, py::str(", ").attr("join")(lacking))));
            say_empty_model_variables(xyw[0], card, key);
            py::object scores = py::reinterpret_borrow<py::object>(get_X_score)(
                card_for_scoring(card, xyw[0], train_map), xyw[0], py::arg("cores") = self.attr("no_cores"));
            // Each entry holds the second element of the scorer's result between the target and
            // the weight of `_get_Xyw`.
            preds[key] = py::make_tuple(xyw[1], scores[py::int_(1)], xyw[2]);
        }
    }
}

}  // namespace tvx::flow
