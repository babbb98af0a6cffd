// The prebuilt data of one stepwise search of LogisticReg: the design with its constant, the
// recoded target, the validation design and truths, and the pairwise correlations met so far. The
// moves of the search run on it instead of selecting and refitting pandas tables per candidate;
// each candidate's Newton fit starts from its parent model's coefficients.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include "regression.hpp"

namespace pathfit {

using Cols = std::vector<int>;  // positions of variables in the training table's columns

// From this many rows on a fit takes long enough to run ahead on worker threads, and leaves enough
// behind to be collected after it.
constexpr Py_ssize_t kLargeRows = 50000;

// The library's fit leaves what it made on the way (reweighted copies of the design among them,
// several times the design in all) in reference cycles, which the collector frees only once
// enough new objects have come since its last pass. After a fit on `rows` rows, from kLargeRows
// on, the young generations, where they lie, are collected, so that they do not pile up over the
// fits that follow.
void collect_after_fit(Py_ssize_t rows);

class Design {
public:
    // None when this search must run method by method: a method of the chain is replaced (a
    // subclass or an instance attribute), fit arguments are given, or the data are not plain
    // numeric tables whose fits the prebuilt design reproduces.
    static std::unique_ptr<Design> make(py::object self, py::object X, py::object y, py::object sample_weight,
                                        py::object fit_args, py::object X_val, py::object y_val,
                                        py::object sample_weight_val, py::object val_args);

    // What self._add_var(curr_perf, in_vars, out_vars, X, ...) gives.
    py::tuple add_var(py::object curr_perf, py::list in_vars, py::list out_vars);
    // What self._rm_var(curr_perf, X[in_vars], ...) gives.
    py::tuple rm_var(py::object curr_perf, py::list in_vars);
    // The search's design goes while the final model's fits run (their arrays and the library's
    // rank check of the design, several times the model's table, make the step's peak) and comes
    // back, the same to the bit, for the reasons of the variables left out. Large data only.
    void release_design();
    void restore_design();
    // What self._perf(fitted, X_val[in_vars], ...) gives for the fit of these variables (in this
    // order) on the training table, read from the design the fit holds.
    py::object model_measure(py::object fitted, py::list in_vars);
    // What self._del_reasons(curr_perf, in_vars, X, ...) gives; `final_` is the final model's fit.
    py::dict del_reasons(py::object curr_perf, py::list in_vars, py::object final_);

    ~Design();

private:
    Design() = default;

    // Memory of large arrays made per candidate, kept between the arrays of one size (design.cpp).
    class Blocks;

    // The fits of one move's candidates, asked for in candidate order (ahead.cpp).
    class Ahead;

    // The candidate of these columns, `fitted` its fit, checked (all checks, or up to the first
    // failure): the check record of `_check`; `params` receives the fitted coefficients.
    py::dict evaluate(const Cols& cols, py::object fitted, py::object curr_perf, bool check_all, py::object& params);
    py::object fit_candidate(const Cols& cols, py::object start);
    py::object fit_candidate_once(const Cols& cols, py::object start);
    // One fit of the candidate from `start` (none: the library's own start).
    py::object fit_from(const Cols& cols, const py::object& endog, const py::object& start);
    // The design of these columns (the constant first), column-major, in memory of `blocks_`.
    py::object candidate_design(const Cols& cols);
    py::array_t<double> pooled(const std::shared_ptr<Blocks>& blocks, size_t width) const;
    // Frees the blocks kept for the move that ends.
    void release_blocks();
    // How many fits of `params` coefficients each may be in flight at once for a move of
    // `candidates` candidates: 1 (one after another in this thread) for small data.
    size_t fit_workers(size_t candidates, size_t params) const;
    // A move is to run its fits on `threads` threads (1: this thread alone).
    void fit_threads(size_t threads);
    py::object measure(py::object fitted, const Cols& cols);
    // Per candidate column (a position), the reason why it cannot join the model of these columns
    // (it repeats what they hold, tvx::ModelSpan), or a null object: it is to be fitted.
    std::vector<py::object> repeats(const Cols& model, const std::vector<int>& candidates);
    py::tuple correlation(const Cols& cols);
    // What self._check_vif(X[cols]) gives, from a centred copy of the design's rows of these columns
    // when VIF is the package's own and they hold no missing value (else through the table).
    py::tuple vif(const Cols& cols, const py::list& labels);
    double pair_corr(int x, int y);
    py::object target();
    py::object truths();
    // Starting coefficients: the parent's, with a 0 for an added variable; without a known parent,
    // the intercept-only model's constant and zeros; none (the library's start) for the
    // information-criterion measures.
    py::object start_from(const Cols& parent, const py::object& parent_params, const Cols& cols);
    Cols positions(py::handle labels) const;
    py::object column_index(const Cols& cols) const;
    void adopt(const Cols& cols, py::object params);
    // The move's choice among the candidate results; the chosen candidate becomes the model.
    py::tuple choose(const py::list& results, const std::vector<Cols>& tried, const std::vector<py::object>& fitted);

    py::object self_, X_, y_, weights_, X_val_, y_val_, weights_val_, val_args_;
    py::object columns_;   // X.columns
    py::object design_;    // (variables + 1) x rows, row 0 the constant: each variable contiguous
    py::object design_val_;
    py::object val_index_;
    py::object target_, truths_;  // made at first use, inside the first candidate's guard
    py::object fit_weights_;      // float64 array or none
    bool zero_weights_ = false;   // some fit weight is 0
    std::optional<std::vector<size_t>> kept_rows_;  // the rows that count in a fit (tvx::rows_that_count)
    py::object squares_;          // per design row, its sum of squares (made at first use)
    const double* values_ = nullptr;
    Py_ssize_t rows_ = 0;
    bool released_ = false, same_val_ = false;  // the design is released; the validation design is it
    size_t cores_ = 1;
    size_t fit_threads_ = 1;  // the most fit threads of a move since the threads' free memory was handed back
    py::dict position_;                               // label -> position (labels unique)
    std::vector<char> forced_;                        // per position: in user_save_cols
    std::vector<char> missing_;                       // per position: the column holds a missing value
    std::vector<char> finite_;                        // per position: every value of the column is finite
    std::vector<char> need_pos_, need_neg_;           // per parameter (0: the constant): sign rules
    bool sign_rule_ = false, pvalue_rule_ = false;
    double pvalue_max_ = 0.0;
    std::vector<char> pvalue_exempt_;
    std::unordered_map<long long, double> corr_cache_;
    Cols model_;  // the current model and its coefficients, the parent of the next move
    py::object model_params_;
    std::shared_ptr<Blocks> blocks_;      // candidate designs
    std::shared_ptr<Blocks> vif_blocks_;  // VIF's centred copies
};

}  // namespace pathfit
