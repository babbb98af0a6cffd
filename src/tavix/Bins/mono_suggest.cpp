// The monotonicity suggestion: one variable's shape (rising, falling, U, inverted U) chosen by
// comparing a linear and a quadratic model fitted on the training data set and scored on every
// data set; the drivers over all variables and the event-rate tables beside the suggestions.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/ks_finish.hpp"
#include "kernels/numpy_round.hpp"
#include "kernels/numpy_sum.hpp"
#include "mono_shape.hpp"
#include "optimal_internal.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"
#include "tables.hpp"
#include "weights.hpp"

namespace tvx::bins {

namespace {

py::object series_type() { return py::module_::import("pandas").attr("Series"); }

// Categorical values to their codes: values the encoder holds become their code (a text standing
// for a listed number too, as the training data were coded), special values
// stay as they are (they are set aside right after), and any other value, a category the training
// data lack included, becomes missing: it has no code to be scored by, so it is left out of the
// scores as a missing value is (it still counts among the data set's rows).
py::object code_values(py::object values, py::object encoder, py::handle spec_value) {
    py::object keys = py::list(encoder.attr("keys")());
    // a text the training coding took for a listed number ("1.0" for 1) is coded as that number
    values = tvx::module_attr("tavix.Category", "_with_listed_numbers")(values, keys);
    py::object known = values.attr("isin")(keys);
    py::object coded = values.attr("map")(encoder);
    py::object special = tvx::module_attr("tavix.Tool", "_spec_mask")(values, spec_value);
    py::object kept = values.attr("astype")("object").attr("where")(known.attr("__invert__")(), coded);
    return kept.attr("where")(known.attr("__or__")(special), py::module_::import("numpy").attr("nan"));
}

py::object float_series(py::object s) {
    return py::module_::import("pandas").attr("to_numeric")(s).attr("astype")("float64");
}

// The values in no special-value group, without missing values: a missing value that no group
// claims cannot enter a fit or a score (it would stop the suggestion of every such variable).
// Infinite values are left out alike: neither model can take them.
py::object plain_values(py::object values, py::handle spec_value) {
    py::object kept = bins_attr("_spec_del")(values, spec_value).attr("dropna")();
    py::object infinite = infinite_entries(kept);
    return infinite.is_none() ? kept : kept[infinite.attr("__invert__")()];
}

// ---- the suggestion on plain arrays
//
// A data set whose column, targets and weights are numbers labelled by the same unique row labels
// is scored by position: its non-special values, targets and weights are read once into arrays,
// the models predict on arrays, and KS and the shares at the vertex are counted from them, with
// the same arithmetic as the selections by label, the tables and the scorer. Any other data set
// goes the way of labels and tables.

// A pandas series of a plain numpy dtype whose kind is one of `kinds`.
bool plain_series(py::handle obj, const char* kinds) {
    return py::isinstance(obj, series_type()) && numpy_kind_of(obj.attr("dtype"), kinds);
}

// Weights summed as the series sums them: float64 only (a float32 series sums in float32).
bool float64_series(py::handle obj) {
    return plain_series(obj, "f") && obj.attr("dtype").attr("itemsize").cast<int>() == 8;
}

// The values of a series of a plain numpy dtype as float64, as the conversion of its values gives
// them (no missing-value marker to replace: such a series holds none but NaN).
Buffer plain_doubles(py::handle series) { return Buffer::ensure(series.attr("to_numpy")()); }

// One data set's rows that enter the fits and the scores, by position.
struct PlainRows {
    std::vector<double> x, y, w;  // w empty: the data set has no weights
    // The sum of the data set's weights, special and missing rows included, when finite (else
    // the series sums itself where it is needed, warning as it does).
    double weight_total = 0.0;
    bool weight_total_known = false;
};

// A float64 series' sum of these values: missing values count 0 (set so in `values`), numpy sums.
// False where the sum is not finite: numpy would warn, so such a sum is left to numpy.
bool native_series_sum(std::vector<double>& values, double& sum) {
    for (double& v : values)
        if (std::isnan(v)) v = 0.0;
    sum = tvx::kernels::numpy_sum(values.data(), values.size());
    return std::isfinite(sum);
}

double series_sum_of(std::vector<double> values) {
    double sum;
    if (native_series_sum(values, sum)) return sum;
    return py::float_(double_array(values).attr("sum")()).cast<double>();
}

// Runs `body`; an ordinary error makes the result false (the caller then goes the way of labels,
// which meets the same error where it always did), an interruption goes through.
template <class Body>
bool trying(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// True when `values`, `targets` and `weights` (none: no weights) can be read by position: numbers
// labelled by the same unique row labels, weights in float64.
bool by_position_readable(py::handle values, py::handle targets, py::handle weights) {
    if (!plain_series(values, "fiu") || !plain_series(targets, "biuf")) return false;
    if (!weights.is_none() && !float64_series(weights)) return false;
    if (!values.attr("index").attr("is_unique").cast<bool>() || !tvx::same_labels(values, targets)) return false;
    return weights.is_none() || tvx::same_labels(values, weights);
}

// The non-special, non-missing rows of `values` with their targets and weights (none: no
// weights), all three readable by position (checked by the caller); false where the special-value
// test fails.
bool read_readable_rows(py::handle values, py::handle targets, py::handle weights, py::handle spec_value,
                        PlainRows& out) {
    py::object claimed;
    if (!trying([&] {
            claimed = tvx::module_attr("tavix.Tool", "_spec_mask")(values, spec_value);
            return true;
        }))
        return false;
    auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(claimed);
    Buffer x = plain_doubles(values), y = plain_doubles(targets);
    const std::size_t n = static_cast<std::size_t>(x.size());
    if (!mask || static_cast<std::size_t>(mask.size()) != n) return false;
    Buffer w = weights.is_none() ? Buffer() : plain_doubles(weights);
    const bool* m = mask.data();
    out = PlainRows{};
    if (!weights.is_none()) {
        std::vector<double> all(w.data(), w.data() + n);
        out.weight_total_known = native_series_sum(all, out.weight_total);
    }
    out.x.reserve(n);
    out.y.reserve(n);
    if (!weights.is_none()) out.w.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (m[i] || !std::isfinite(x.data()[i])) continue;  // missing and infinite values: see plain_values
        out.x.push_back(x.data()[i]);
        out.y.push_back(y.data()[i]);
        if (!weights.is_none()) out.w.push_back(w.data()[i]);
    }
    return true;
}

// The same, when all three can be read by position; false otherwise.
bool read_plain_rows(py::handle values, py::handle targets, py::handle weights, py::handle spec_value,
                     PlainRows& out) {
    return by_position_readable(values, targets, weights) && read_readable_rows(values, targets, weights, spec_value, out);
}

// One data set's rows for scoring by position: its column `v`, the recoded targets of `y_dats`[k]
// and the weights of `w_dats`[k] (`w_all`: that series, or none for no weights). `fitted`: the
// rows the models were fitted on when `v` is the training column, which then need no second read
// (targets and weights that can be read by position are the ones the fit copied): they are moved
// into `rows`. `fitted_as_given`: those rows were read from this data set's own targets and
// weights, so they need no second check either.
bool read_scored_set(py::handle k, py::handle v, py::handle y_dats, py::handle w_dats, py::handle y_label,
                     py::handle spec_value, PlainRows* fitted, bool fitted_as_given, PlainRows& rows,
                     py::object& w_all) {
    if (!has_key(y_dats, k)) return false;
    w_all = py::none();
    if (!w_dats.is_none()) {
        if (!has_key(w_dats, k)) return false;
        w_all = py::reinterpret_borrow<py::object>(w_dats)[k];
    }
    if (!fitted || !fitted_as_given) {
        py::object target;
        if (!trying([&] {
                target = recode_target(py::reinterpret_borrow<py::object>(y_dats)[k], y_label);
                return true;
            }))
            return false;
        if (!fitted) return read_plain_rows(v, target, w_all, spec_value, rows);
        if (!by_position_readable(v, target, w_all)) return false;
    }
    rows = std::move(*fitted);
    if (w_all.is_none()) rows.w.clear();
    return true;
}

bool all_finite(const std::vector<double>& v) {
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// The values divided by the shape models' scale (shape_scale): unchanged for 1.
void scale_in_place(std::vector<double>& v, double scale) {
    if (scale == 1.0) return;
    for (double& d : v) d /= scale;
}

bool two_distinct(const std::vector<double>& v) {
    for (double d : v)
        if (d != v.front()) return true;
    return false;
}

// Model probabilities numpy-rounded to hundredths (numpy.around(p, 2)). A probability in [0, 1]
// rounds to one of 101 scores, kept as its slot: the score times 100, the integer nearest to
// 100 p. Where any probability lies elsewhere (a stand-in model's), the rounded scores themselves.
struct RoundedScores {
    std::vector<std::uint8_t> slots;  // per row, when every score is a slot
    std::vector<double> values;       // per row, otherwise
    bool by_slot() const { return values.empty(); }
};

// The slot of a probability, or -1 outside [0, 1] (NaN included).
inline int slot_of(double p) { return p >= 0.0 && p <= 1.0 ? static_cast<int>(std::nearbyint(p * 100.0)) : -1; }

RoundedScores rounded_scores(const double* p, std::size_t n) {
    RoundedScores out;
    out.slots.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int slot = slot_of(p[i]);
        if (slot < 0) {
            out.slots.clear();
            out.values.resize(n);
            for (std::size_t j = 0; j < n; ++j) out.values[j] = tvx::kernels::np_around(p[j], 2);
            return out;
        }
        out.slots[i] = static_cast<std::uint8_t>(slot);
    }
    return out;
}

RoundedScores rounded_scores(py::handle probabilities) {
    Buffer p = Buffer::ensure(py::module_::import("numpy").attr("ascontiguousarray")(probabilities));
    return rounded_scores(p.data(), static_cast<std::size_t>(p.size()));
}

// Rows [first, first + n) of the scores.
RoundedScores scores_slice(const RoundedScores& all, std::size_t first, std::size_t n) {
    RoundedScores out;
    if (all.by_slot()) out.slots.assign(all.slots.begin() + first, all.slots.begin() + first + n);
    else out.values.assign(all.values.begin() + first, all.values.begin() + first + n);
    return out;
}

// The scorer's finish from the event and non-event weights per score (ascending), or that of a
// stand-in that has taken its place.
double ks_of_class_weights(const std::vector<double>& pos, const std::vector<double>& neg) {
    py::object finish = tvx::module_attr("tavix.Index", "_ks_of_class_weights");
    double ks;
    if (tvx::none_replaced("tavix.Index", {"_ks_of_class_weights"}) &&
        tvx::kernels::ks_of_class_weights(pos.data(), neg.data(), pos.size(), ks))
        return ks;
    return py::float_(finish(double_array(pos), double_array(neg))).cast<double>();
}

// The event probabilities of the library's logistic regression fitted on one column, for the
// values `x`, numpy-rounded to hundredths; false for any other model (a stand-in predicts itself).
// As the library predicts: the value times the slope (one product: the table has one column)
// plus the intercept, through the logistic function 1 / (1 + exp(-z)).
bool rounded_logistic_scores(py::handle model, const std::vector<double>& x, RoundedScores& out) {
    py::object library_model = py::module_::import("sklearn.linear_model").attr("LogisticRegression");
    if (!py::type::of(model).is(library_model)) return false;
    py::array coef = model.attr("coef_"), intercept = model.attr("intercept_");
    if (!coef.dtype().is(py::dtype::of<double>()) || !intercept.dtype().is(py::dtype::of<double>()) ||
        coef.size() != 1 || intercept.size() != 1)
        return false;
    const double slope = *static_cast<const double*>(coef.data());
    const double constant = *static_cast<const double*>(intercept.data());
    std::vector<double> p(x.size());
    {
        tvx::GilReleased nogil;
        for (std::size_t i = 0; i < x.size(); ++i) p[i] = 1.0 / (1.0 + std::exp(-(x[i] * slope + constant)));
    }
    out = rounded_scores(p.data(), p.size());
    return true;
}

// Index.KS of the rows. Scores that are slots name one of 101 scores in ascending order: the
// event and non-event weights of each score present are summed in row order, as the scorer's
// count by score does, and the scorer's finish takes those sums. Other scores go to the scorer.
double ks_of_rows(const std::vector<double>& y, const RoundedScores& score, const std::vector<double>& w) {
    const bool weighted = !w.empty();
    if (!score.by_slot())
        return py::float_(tvx::module_attr("tavix.Index", "KS")(double_array(y), double_array(score.values),
                                                                weighted ? py::object(double_array(w)) : py::none()))
            .cast<double>();
    const std::size_t n = score.slots.size();
    std::vector<double> pos(101, 0.0), neg(101, 0.0);
    std::vector<std::uint8_t> present(101, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = score.slots[i];
        const double wi = weighted ? w[i] : 1.0;
        const bool event = y[i] == 1.0;
        pos[s] += event ? wi : 0.0;
        neg[s] += event ? 0.0 : wi;
        present[s] = 1;
    }
    std::vector<double> p, q;
    for (std::size_t s = 0; s < 101; ++s)
        if (present[s]) {
            p.push_back(pos[s]);
            q.push_back(neg[s]);
        }
    return ks_of_class_weights(p, q);
}

// The suggestion of a variable whose fitted rows (outside the special values, not missing) all
// hold the class `cls`: neither shape model has anything to fit (the logistic regression of the
// library refuses one class), so the variable gets the result of a fit that failed, and a line says
// why. Typical of rare events: every event of a sparse variable lies in a special value or among
// the missing values.
py::tuple one_class_result(py::handle x_train, double cls) {
    // flushed at once: in a pool's worker the line would otherwise wait in a buffer that ends
    // with the worker
    tvx::write_stdout(py::str(msg1(cls == 1.0 ? "3101" : "3100", x_train.attr("name"))) + py::str("\n"));
    return py::make_tuple(msg("2046"), py::none());
}

}  // namespace

namespace {

py::object suggestion_of(py::object x_dats, py::object y_dats, py::object w_dats, py::object train_name,
                         py::object spec_value, py::object is_cate, py::object is_order, py::object no_wild_treat,
                         py::object order_list, py::object y_label, py::object Q_info) {
    const bool cate = py_equal(is_cate, py::bool_(true));
    if (cate && py_equal(is_order, py::bool_(false))) return py::make_tuple(label("Unorder cate"), py::none());

    py::object to_series = bins_attr("to_series");
    py::object x_train = x_dats[train_name];
    py::object y_train = recode_target(y_dats[train_name], y_label);
    py::object w_train;
    const bool w_train_read = trying([&] {
        w_train = is_none(w_dats) ? py::none() : py::object(w_dats[train_name]);
        return true;
    });
    // Fits by position need the module's own shape models, special-value test and scorer.
    const bool own_ways = !cate && shape_models_are_own() &&
                          tvx::none_replaced("tavix.Bins", {"_spec_del", "KS"});
    // The training targets and weights as the column labels them (to_series makes new series). Where
    // they are plain series with the column's own labels those series would hold just their values,
    // so they are read as given and made only if the way of labels needs them.
    const bool train_as_given = own_ways && w_train_read &&
                                tvx::none_replaced("tavix.Bins", {"to_series"}) &&
                                trying([&] { return by_position_readable(x_train, y_train, w_train); });
    py::object targets, weights;
    auto labelled_training_data = [&] {
        if (targets) return;
        targets = to_series(y_train, "__y", x_train.attr("index"));
        weights = is_none(w_dats) ? py::none() : py::object(w_dats[train_name]);
        weights = to_series(weights, "__w", x_train.attr("index"));
    };
    if (!train_as_given) labelled_training_data();
    py::object encoder = py::none();
    if (cate) {
        py::tuple coded = bins_attr("cate_to_num")(
            py::arg("dat") = x_train, py::arg("is_order") = is_order, py::arg("spec_value") = spec_value,
            py::arg("no_wild_treat") = no_wild_treat, py::arg("order_list") = order_list, py::arg("y") = targets,
            py::arg("y_label") = y_label, py::arg("weight") = weights, py::arg("unorder_combine_thv") = py::none());
        x_train = coded[0];
        encoder = coded[1];
    }

    // The models: fitted on the grouped training rows read by position when the module's own
    // shape models, special-value test and scorer are in place; the way of labels otherwise.
    py::object coef1, clf1, a2, opt_point2, clf2;
    bool by_position = false;
    PlainRows train;
    // Huge values are fitted and scored divided by one power of two (exact), the training values'
    // scale, so that fits and scores of every data set meet on one scale; the curvature and the
    // vertex return to the values' units at the end. 1 for values of ordinary size.
    double scale = 1.0;
    if (own_ways) {
        const bool read = train_as_given ? read_readable_rows(x_train, y_train, w_train, spec_value, train)
                                         : read_plain_rows(x_train, targets, weights, spec_value, train);
        // without weights every training row weighs 1 in the fits (to_series' weights of none)
        if (read && w_train.is_none()) train.w.assign(train.x.size(), 1.0);
        if (read) {
            scale = shape_scale(train.x.data(), train.x.size());
            scale_in_place(train.x, scale);
            GroupedRows grouped = group_rows(train.x.data(), train.y.data(), train.w.data(), train.x.size(),
                                             (train_as_given ? y_train : targets).attr("dtype"));
            if (grouped.ok && grouped.distinct < 2) return py::make_tuple(msg("2046"), py::none());
            if (grouped.ok && !two_distinct(train.y)) return one_class_result(x_train, train.y.front());
            Buffer gx = grouped.ok ? Buffer::ensure(grouped.x) : Buffer();
            if (grouped.ok && !constant_dropped(gx.data(), static_cast<std::size_t>(gx.size()))) {
                by_position = true;
                // the shape models' own fits of grouped rows (weights that are finite row by row may
                // sum to an infinite group weight: then the library checks, and refuses, as it does
                // on such data)
                py::tuple linear = gradient_of_groups(py::none(), grouped);
                coef1 = linear[0];
                clf1 = linear[1];
                py::tuple quadratic = u_style_of_groups(py::none(), grouped);
                a2 = quadratic[0];
                opt_point2 = quadratic[1];
                clf2 = quadratic[2];
            }
        }
    }
    // The models as the way of labels fits them: those of the module's shape models on the
    // training values (for a data set that is scored by labels after a fit by position, they are
    // fitted on first need; they give the same coefficients).
    py::object single_class;  // the class of every fitted row, where they hold one only
    auto fit_by_labels = [&](py::object& linear_model, py::object& quadratic_model) {
        labelled_training_data();
        py::object plain = float_series(plain_values(x_train, spec_value));
        if (!by_position) scale = shape_scale_of(plain);
        if (scale != 1.0) plain = plain.attr("__truediv__")(py::float_(scale));
        if (!by_position && plain.attr("nunique")().cast<long>() >= 2) {
            py::object classes = targets.attr("loc")[plain.attr("index")].attr("unique")();
            if (py::len(classes) == 1) {
                single_class = classes[py::int_(0)];
                return;
            }
        }
        py::tuple linear = bins_attr("_get_gradient")(plain, targets, weights);
        py::tuple quadratic = bins_attr("_U_style_map")(plain, targets, weights);
        linear_model = linear[1];
        quadratic_model = quadratic[2];
        if (!by_position) {
            coef1 = linear[0];
            a2 = quadratic[0];
            opt_point2 = quadratic[1];
        }
    };
    py::object label_clf1, label_clf2;
    if (!by_position) {
        fit_by_labels(label_clf1, label_clf2);
        if (single_class) return one_class_result(x_train, py::float_(single_class).cast<double>());
        clf1 = label_clf1;
        clf2 = label_clf2;
        if (is_none(clf1) || is_none(clf2)) return py::make_tuple(msg("2046"), py::none());
    }

    const double n = static_cast<double>(py::len(x_dats));
    const double train_exp = n <= 1 ? 1.0 : 0.5 / n;
    const double test_exp = n <= 1 ? 0.0 : (1.0 - 0.5 / n) / (n - 1.0);
    const double vertex = py::float_(opt_point2).cast<double>();
    double ks1 = 0.0, ks2 = 0.0, d = 0.0;
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    py::object KS = bins_attr("KS");
    py::object add_constant = bins_attr("sm").attr("add_constant");

    // The data sets scored by position, read before any is scored (reading raises nothing: a data
    // set that cannot be read so is scored by labels, where its errors arise as they always did).
    struct ScoredSet {
        bool by_position = false, skipped = false;
        PlainRows rows;
        py::object w_all;                   // the data set's weights, or none
        std::size_t length = 0;             // its number of rows, special and missing values included
        std::size_t first = 0;              // its first row in the joint prediction
        RoundedScores y_hat1;
    };
    std::vector<ScoredSet> sets;
    std::vector<double> joint;  // the values of every set scored by position, one after the other
    if (by_position) {
        for (auto item : py::reinterpret_borrow<py::dict>(x_dats)) {
            py::handle k = item.first, v = item.second;
            ScoredSet set;
            bool training = false;
            set.by_position = trying([&] {
                training = v.is(x_train) && py_equal(k, train_name);
                return read_scored_set(k, v, y_dats, w_dats, y_label, spec_value, training ? &train : nullptr,
                                       train_as_given, set.rows, set.w_all);
            });
            // the training rows come scaled from the fit already
            if (set.by_position && !training) scale_in_place(set.rows.x, scale);
            if (set.by_position) {
                set.length = static_cast<std::size_t>(py::len(v));
                set.skipped = !two_distinct(set.rows.x);
                if (!set.skipped && (!all_finite(set.rows.x) || constant_dropped(set.rows.x.data(), set.rows.x.size())))
                    set.by_position = false;
            }
            if (set.by_position && !set.skipped) {
                set.first = joint.size();
                joint.insert(joint.end(), set.rows.x.begin(), set.rows.x.end());
            }
            sets.push_back(std::move(set));
        }
        if (!joint.empty()) {
            // The linear model's probability of a value is a product, a sum and the logistic
            // function of that value alone, so one prediction serves every data set.
            RoundedScores all1;
            if (!rounded_logistic_scores(clf1, joint, all1)) {
                // the values of sets scored by position are finite (checked as they were read)
                py::object proba = tvx::with_sklearn_checks_skipped(true, [&] {
                    return clf1.attr("predict_proba")(double_array(joint).attr("reshape")(-1, 1));
                });
                all1 = rounded_scores(proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)]);
            }
            for (ScoredSet& set : sets)
                if (set.by_position && !set.skipped)
                    set.y_hat1 = scores_slice(all1, set.first, set.rows.x.size());
        }
        // The joint values have served: the scoring below builds a design three times a data set's
        // rows, and a worker should not hold a copy of every data set's values beside it.
        std::vector<double>().swap(joint);
    }

    // One data set scored by position (the quadratic model predicts per data set: its products of
    // three columns are summed as the table of that data set has them summed).
    auto score_by_position = [&](ScoredSet& set, double exp) {
        if (set.skipped) return;
        const PlainRows& rows = set.rows;
        const std::size_t m = rows.x.size();
        RoundedScores y_hat2 = rounded_scores(np.attr("asarray")(clf2.attr("predict")(quadratic_design(rows.x.data(), m))));
        ks1 += ks_of_rows(rows.y, set.y_hat1, rows.w) * exp;
        ks2 += ks_of_rows(rows.y, y_hat2, rows.w) * exp;
        double left, right;
        if (!is_none(set.w_all)) {
            std::vector<double> below, above;
            below.reserve(m);
            above.reserve(m);
            for (std::size_t i = 0; i < m; ++i) {
                if (rows.x[i] < vertex) below.push_back(rows.w[i]);
                if (rows.x[i] > vertex) above.push_back(rows.w[i]);
            }
            const double all = rows.weight_total_known ? rows.weight_total
                                                       : py::float_(set.w_all.attr("sum")()).cast<double>();
            left = series_sum_of(std::move(below)) / all;
            right = series_sum_of(std::move(above)) / all;
        } else {
            double below = 0, above = 0;
            for (double x : rows.x) {
                below += x < vertex;
                above += x > vertex;
            }
            const double all = static_cast<double>(set.length);
            left = below / all;
            right = above / all;
        }
        d += (left < right ? left : right) * exp;
    };

    std::size_t position = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(x_dats)) {
        py::object k = py::reinterpret_borrow<py::object>(item.first);
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        with_note(
            [&] {
                const bool is_train = py_equal(k, train_name);
                const double exp = is_train ? train_exp : test_exp;
                ScoredSet* set = by_position ? &sets[position] : nullptr;
                if (set && set->by_position) return score_by_position(*set, exp);
                py::object x_tmp = cate ? code_values(v, encoder, spec_value) : v;
                py::object values = plain_values(x_tmp, spec_value);
                if (values.attr("nunique")().cast<long>() < 2) return;
                values = float_series(values);
                if (scale != 1.0) values = values.attr("__truediv__")(py::float_(scale));
                py::object rows = values.attr("index");
                py::dict cols;
                cols["x2"] = values * values;
                cols["x"] = values;
                py::object quad = pd.attr("DataFrame")(cols, py::arg("index") = rows);
                py::object target = recode_target(y_dats[k], y_label).attr("loc")[rows];
                py::object w = py::none();
                if (!is_none(w_dats) && !is_none(w_dats[k])) w = w_dats[k].attr("loc")[rows];
                if (by_position && !label_clf1) fit_by_labels(label_clf1, label_clf2);
                py::object model1 = by_position ? label_clf1 : clf1;
                py::object model2 = by_position ? label_clf2 : clf2;
                // one column titled as in the fit, whatever the data set calls the variable
                py::object frame = values.attr("to_frame")();
                if (py::hasattr(model1, "feature_names_in_"))
                    frame.attr("columns") = model1.attr("feature_names_in_");
                py::object proba = model1.attr("predict_proba")(frame);
                py::object p1 = proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
                py::object y_hat1 = series_type()(np.attr("around")(p1, 2), py::arg("index") = rows);
                py::object p2 = np.attr("asarray")(model2.attr("predict")(add_constant(quad)));
                py::object y_hat2 = series_type()(np.attr("around")(p2, 2), py::arg("index") = rows,
                                                  py::arg("name") = "score");
                ks1 += py::float_(KS(target, y_hat1, w)).cast<double>() * exp;
                ks2 += py::float_(KS(target, y_hat2, w)).cast<double>() * exp;
                py::object below = values.attr("__lt__")(vertex), above = values.attr("__gt__")(vertex);
                double left, right;
                if (!is_none(w)) {
                    const double all = py::float_(w_dats[k].attr("sum")()).cast<double>();
                    left = py::float_(w[below].attr("sum")()).cast<double>() / all;
                    right = py::float_(w[above].attr("sum")()).cast<double>() / all;
                } else {
                    const double all = static_cast<double>(py::len(x_tmp));
                    left = py::float_(below.attr("sum")()).cast<double>() / all;
                    right = py::float_(above.attr("sum")()).cast<double>() / all;
                }
                d += (left < right ? left : right) * exp;
            },
            [&] {
                py::object counts = v.attr("value_counts")();
                return msgn("1118", py::make_tuple(k, v.attr("name"), counts));
            });
        ++position;
    }
    if (!is_none(Q_info)) Q_info.attr("put")(x_train.attr("name"));

    const double diff = ks2 - ks1;
    const double a = py::float_(a2).cast<double>() / scale / scale;
    const bool linear_shape = diff < 0.02 || diff / ks2 < 0.2 || std::fabs(a) < 0.0001 || d < 0.02;
    if (linear_shape) {
        const double slope = py::float_(coef1).cast<double>();
        if (slope == 0 || std::isnan(slope)) return py::none();
        return MonoShape::linear_suggestion(slope > 0 ? 1 : -1);
    }
    if (a == 0 || std::isnan(a)) return py::none();
    if (scale == 1.0) return MonoShape::u_suggestion(a > 0 ? 1 : -1, opt_point2);
    return MonoShape::u_suggestion(a > 0 ? 1 : -1, py::float_(vertex * scale));
}

}  // namespace

py::object x1_mono_suggest(py::object x_dats, py::object y_dats, py::object w_dats, py::object train_name,
                           py::object spec_value, py::object is_cate, py::object is_order,
                           py::object no_wild_treat, py::object order_list, py::object y_label,
                           py::object Q_info) {
    x_dats = tvx::decimal_values(x_dats, tvx::numbers_unless(py_equal(is_cate, py::bool_(true))));
    y_dats = tvx::target_or_weight_numbers(y_dats);
    w_dats = tvx::target_or_weight_numbers(w_dats);
    check_training_target(y_dats, train_name, "y_dats");
    check_two_classes(y_dats, y_label, "y_dats");
    py::object out = suggestion_of(x_dats, y_dats, w_dats, train_name, spec_value, is_cate, is_order, no_wild_treat,
                                   order_list, y_label, Q_info);
    // The library fits of a suggestion leave cycles holding copies of their design (one for each
    // iteration of a fit: several times the variable's distinct values), which would otherwise stay
    // until the interpreter's next collection, a worker's variables' worth of them by then. They
    // are young: the young generations alone free them, at a small cost, not touching the older
    // objects' pages that a worker shares.
    tvx::collect_cycles(1);
    return out;
}

namespace {

// The ten arguments of one variable's suggestion (the resolved settings of variable i).
py::tuple suggestion_args(py::object X_dats, py::object i, py::object y_dats, py::object w_dats,
                          py::object train_name, py::object spec_value, py::object default_spec_value,
                          py::object order_cate_vars, py::object unorder_cate_vars, py::object no_wild_treat,
                          py::object default_no_wild_treat, py::object y_label) {
    const VariableKind kind = variable_kind(i, spec_value, default_spec_value, order_cate_vars, unorder_cate_vars,
                                            no_wild_treat, default_no_wild_treat);
    py::object x = i_dats(X_dats, i);
    return py::make_tuple(x, y_dats, w_dats, train_name, kind.spec_value, py::bool_(kind.is_cate),
                          py::bool_(kind.is_order), kind.no_wild_treat(), kind.order_list(), y_label);
}

// The drivers read X_dats[train_name] first: a table given in place of the mapping of tables
// would fail there with a KeyError that names the data set, not the mistake.
void check_table_mapping(py::handle X_dats, const char* driver) {
    if (PyDict_Check(X_dats.ptr()) || py::isinstance(X_dats, py::module_::import("collections.abc").attr("Mapping")))
        return;
    raise(PyExc_TypeError, msgn("3106", py::make_tuple(driver, py::str(py::type::of(X_dats).attr("__name__")))));
}

}  // namespace

py::object mono_suggest(py::object X_dats, py::object y_dats, py::object w_dats, py::object train_name,
                        py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                        py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat,
                        py::object y_label) {
    check_table_mapping(X_dats, "MonoSuggest");
    X_dats = tvx::decimal_values(X_dats, tvx::numbers_but_categories(order_cate_vars, unorder_cate_vars));
    y_dats = tvx::target_or_weight_numbers(y_dats);
    w_dats = tvx::target_or_weight_numbers(w_dats);
    tvx::check_weight_sets(w_dats, "w_dats");
    check_training_target(y_dats, train_name, "y_dats");
    check_two_classes(y_dats, y_label, "y_dats");
    py::dict out;
    py::list cols = py::list(X_dats[train_name].attr("columns"));
    const py::ssize_t total = py::len(cols);
    py::ssize_t count = 0;
    progress_opening(total);
    py::object mark = local_now();
    py::object worker = bins_attr("_x1MonoSuggest");
    for (py::handle col : cols) {
        py::object i = py::reinterpret_borrow<py::object>(col);
        with_note(
            [&] {
                py::tuple args = suggestion_args(X_dats, i, y_dats, w_dats, train_name, spec_value,
                                                 default_spec_value, order_cate_vars, unorder_cate_vars,
                                                 no_wild_treat, default_no_wild_treat, y_label);
                out[i] = worker(*args);
                ++count;
                py::object now = local_now();
                if (seconds_part(now, mark) > 15) {
                    mark = now;
                    if (count != total) progress_update(count, total);
                }
                if (count == total) progress_closing(total);
            },
            [&] { return msg1("1047", i); });
    }
    return out;
}

py::object mono_suggest_mp(py::object X_dats, py::object y_dats, py::object w_dats, py::object train_name,
                           py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                           py::object unorder_cate_vars, py::object no_wild_treat,
                           py::object default_no_wild_treat, py::object y_label, py::object cores) {
    tvx::PooledCall pooled;  // a daemon thread's call stops as the interpreter exits
    check_table_mapping(X_dats, "MonoSuggest_mp");
    X_dats = tvx::decimal_values(X_dats, tvx::numbers_but_categories(order_cate_vars, unorder_cate_vars));
    y_dats = tvx::target_or_weight_numbers(y_dats);
    w_dats = tvx::target_or_weight_numbers(w_dats);
    tvx::check_weight_sets(w_dats, "w_dats");
    check_training_target(y_dats, train_name, "y_dats");
    check_two_classes(y_dats, y_label, "y_dats");
    const long size = pool_size(cores, 1);
    py::list cols = py::list(X_dats[train_name].attr("columns"));
    MonitoredRun run;
    run.driver = "MonoSuggest_mp";
    run.total = static_cast<py::ssize_t>(py::len(cols));
    run.poll_seconds = 2.0;
    run.cores = size;
    run.cells = table_cells(X_dats[train_name], cols.size());
    run.worker = bins_attr("_x1MonoSuggest");
    run.failure_message = "1047";
    std::vector<py::object> results = run_monitored(run, cols, [&](py::handle c, py::handle queue) {
        py::tuple ten = suggestion_args(X_dats, py::reinterpret_borrow<py::object>(c), y_dats, w_dats, train_name,
                                        spec_value, default_spec_value, order_cate_vars, unorder_cate_vars,
                                        no_wild_treat, default_no_wild_treat, y_label);
        py::list args(ten);
        args.append(queue);
        return py::tuple(args);
    });
    py::dict out;
    for (std::size_t i = 0; i < results.size(); ++i) out[cols[i]] = results[i];
    return out;
}

py::object mono_suggest_event_proba(py::object mono_suggests, py::object bins_stats) {
    py::dict out;
    py::object pd = py::module_::import("pandas");
    py::object builtins = py::module_::import("builtins");
    for (py::handle name : mono_suggests) {
        py::object i = py::reinterpret_borrow<py::object>(name);
        py::object bins_title = label("Bins"), rate_title = label("Event rate");
        // Rows: the bins of the first contributing data set, then those only later ones have.
        py::list row_bins;
        py::dict row_of;  // label text -> row position
        std::vector<std::pair<py::object, py::dict>> columns;
        for (auto entry : py::reinterpret_borrow<py::dict>(bins_stats)) {
            py::object table = py::reinterpret_borrow<py::object>(entry.second)[i];
            if (!has_key(table.attr("columns"), rate_title)) continue;
            py::dict rates;
            py::list bins = table[bins_title].attr("tolist")();
            py::list values = table[rate_title].attr("tolist")();
            for (std::size_t r = 0; r < py::len(bins); ++r) {
                py::object key = builtins.attr("str")(bins[r]);
                if (!row_of.contains(key)) {
                    row_of[key] = py::int_(py::len(row_bins));
                    row_bins.append(bins[r]);
                }
                if (!rates.contains(key)) rates[key] = values[r];
            }
            columns.emplace_back(py::reinterpret_borrow<py::object>(entry.first), rates);
        }
        if (columns.empty()) {
            // no data set contributes: the table library's own error for joining nothing
            pd.attr("concat")(py::list(), py::arg("axis") = 1);
        }
        py::object index = pd.attr("Index")(row_bins, py::arg("dtype") = "object", py::arg("name") = bins_title);
        py::dict data;
        py::list order;
        for (auto& [ds, rates] : columns) {
            py::list cells;
            for (py::handle b : row_bins) {
                py::object key = builtins.attr("str")(b);
                cells.append(rates.contains(key) ? py::object(rates[key]) : py::object(py::float_(NAN)));
            }
            data[ds] = cells;
            order.append(ds);
        }
        out[i] = pd.attr("DataFrame")(data, py::arg("index") = index, py::arg("columns") = order);
        tvx::object_labels(out[i]);
    }
    return out;
}

}  // namespace tvx::bins
