// The prebuilt search data of LogisticReg and the moves that run on it. A candidate is a slice of
// one float64 design (constant first); its fit starts from the parent model's coefficients, its
// measure predicts on the validation design with numpy, and its correlations come from pairs
// computed once per search, exactly as the table library computes them.
#include "design.hpp"

#include "ahead.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace pathfit {

namespace {

// The methods that the search reaches through attribute lookup; when any of them is replaced the
// search goes method by method, so that the replacement takes effect.
const char* const kChain[] = {"_fit",       "_check",        "_check_sign", "_check_pvalue", "_check_group",
                              "_check_perf", "_perf",        "_check_vif",  "_check_corr",   "_add_var",
                              "_add_one_var", "_rm_var",     "_rm_one_var", "_del_reasons",  "_del_one_reasons"};

bool chain_is_native(py::object self) {
    py::object cls = pf("LogisticReg");
    if (!py::isinstance(self, cls)) return false;
    py::object own = py::getattr(self, "__dict__", py::dict());
    py::object type = py::type::of(self);
    for (const char* name : kChain) {
        if (tvx::py_contains(own, py::str(name))) return false;
        if (!py::getattr(type, name).is(py::getattr(cls, name))) return false;
    }
    return true;
}

bool numeric_table(py::handle X) {
    if (!py::isinstance(X, pd().attr("DataFrame"))) return false;
    if (!X.attr("columns").attr("is_unique").cast<bool>()) return false;
    for (auto dtype : X.attr("dtypes")) {
        std::string kind = py::str(dtype.attr("kind"));
        if (kind != "f" && kind != "i" && kind != "u") return false;
    }
    return true;
}

py::object intp_array(const Cols& cols, bool with_const) {
    py::list idx;
    if (with_const) idx.append(0);
    for (int c : cols) idx.append(with_const ? c + 1 : c);
    return np().attr("asarray")(idx, py::arg("dtype") = "intp");
}

// Candidate design of these columns: the rows of the transposed design, as a column-major table.
py::object slice_design(py::object design, const Cols& cols) {
    return design.attr("__getitem__")(intp_array(cols, true)).attr("T");
}

std::vector<double> to_vector(py::handle values) {
    py::array_t<double, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(values));
    return std::vector<double>(a.data(), a.data() + a.size());
}

// The candidates to fit: those without a reason in `repeated`; slot[i] is candidate i's place
// among them, kUnfitted for the others.
constexpr size_t kUnfitted = static_cast<size_t>(-1);

std::vector<Cols> fitted_only(const std::vector<Cols>& tried, const std::vector<py::object>& repeated,
                              std::vector<size_t>& slot) {
    std::vector<Cols> out;
    slot.assign(tried.size(), kUnfitted);
    for (size_t i = 0; i < tried.size(); ++i) {
        if (repeated[i]) continue;
        slot[i] = out.size();
        out.push_back(tried[i]);
    }
    return out;
}

}  // namespace

// The memory of the large arrays made per candidate (its design, VIF's centred copy). The
// candidates of one move have one size and each one's arrays die with its fit and checks, before
// the next fits but a few; so a few blocks of the current size are kept and handed to the next
// arrays instead of fresh memory, whose pages the system would clear again. A block of another
// size frees the kept ones. An array owns its block until it dies, wherever it then is (a kept
// model holds its design): the block then comes back, or is freed once the search is over.
class Design::Blocks {
public:
    explicit Blocks(size_t keep) : keep_(keep) {}
    ~Blocks() { clear(); }

    void* take(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes == bytes_ && !kept_.empty()) {
                void* p = kept_.back();
                kept_.pop_back();
                return p;
            }
            if (bytes != bytes_) {
                clear();
                bytes_ = bytes;
            }
        }
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        // Large blocks on huge pages where the system allows them, as numpy asks for its own.
        if (bytes >= (size_t{1} << 22)) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(p), offset = 4096u - at % 4096u;
            madvise(reinterpret_cast<void*>(at + offset), bytes - offset, MADV_HUGEPAGE);
        }
#endif
        return p;
    }

    void give(void* p, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (open_ && bytes == bytes_ && kept_.size() < keep_) {
                kept_.push_back(p);
                return;
            }
        }
        std::free(p);
    }

    // A move is over: its kept blocks are freed, and so are those that come back later (the next
    // move's arrays have another size).
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        clear();
        bytes_ = 0;
    }

    // The search is over: nothing more is kept.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        clear();
    }

private:
    void clear() {
        for (void* p : kept_) std::free(p);
        kept_.clear();
    }

    std::mutex mutex_;
    std::vector<void*> kept_;
    size_t bytes_ = 0;
    size_t keep_;
    bool open_ = true;
};

Design::~Design() {
    if (blocks_) blocks_->close();
    if (vif_blocks_) vif_blocks_->close();
}

void Design::release_blocks() {
    if (blocks_) blocks_->release();
    if (vif_blocks_) vif_blocks_->release();
}

// A (width x rows) C-order array on a block of `blocks`, which it owns until it dies.
py::array_t<double> Design::pooled(const std::shared_ptr<Blocks>& blocks, size_t width) const {
    const size_t rows = static_cast<size_t>(rows_), bytes = width * rows * sizeof(double);
    struct Owned {
        std::shared_ptr<Blocks> blocks;
        void* block;
        size_t bytes;
    };
    auto* owned = new Owned{blocks, nullptr, bytes};
    py::capsule base;
    try {
        owned->block = blocks->take(bytes);
        base = py::capsule(owned, [](void* o) {
            auto* own = static_cast<Owned*>(o);
            own->blocks->give(own->block, own->bytes);
            delete own;
        });
    } catch (...) {
        if (owned->block) std::free(owned->block);
        delete owned;
        throw;
    }
    return py::array_t<double>({static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(rows)},
                               static_cast<double*>(owned->block), base);
}

py::object Design::candidate_design(const Cols& cols) {
    const size_t width = cols.size() + 1, rows = static_cast<size_t>(rows_);
    py::array_t<double> rows_first = pooled(blocks_, width);
    double* out = rows_first.mutable_data();
    {
        tvx::GilReleased nogil;
        for (size_t j = 0; j < width; ++j) {
            const size_t from = j == 0 ? 0 : static_cast<size_t>(cols[j - 1]) + 1;
            std::memcpy(out + j * rows, values_ + from * rows, rows * sizeof(double));
        }
    }
    return rows_first.attr("T");
}

std::unique_ptr<Design> Design::make(py::object self, py::object X, py::object y, py::object sample_weight,
                                     py::object fit_args, py::object X_val, py::object y_val,
                                     py::object sample_weight_val, py::object val_args) {
    try {
        if (!chain_is_native(self)) return nullptr;
        if (!PyDict_Check(fit_args.ptr()) || py::len(fit_args) != 0) return nullptr;
        if (!numeric_table(X) || tvx::py_contains(X.attr("columns"), py::str("const"))) return nullptr;
        if (!py::isinstance(y, pd().attr("Series")) || !y.attr("index").attr("equals")(X.attr("index")).cast<bool>())
            return nullptr;
        py::object y_label = self.attr("y_label");
        if (tvx::target_as_is(y_label)) {
            std::string kind = py::str(y.attr("dtype").attr("kind"));
            if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return nullptr;
        }
        bool same_val = X_val.is(X);
        if (!same_val) {
            if (!numeric_table(X_val) || !py::isinstance(y_val, pd().attr("Series"))) return nullptr;
            if (!X_val.attr("index").attr("is_unique").cast<bool>()) return nullptr;
            if (!X.attr("columns").attr("isin")(X_val.attr("columns")).attr("all")().cast<bool>()) return nullptr;
        }
        py::object pmax = self.attr("pvalue_max");
        if (!is_none(pmax) && !PyFloat_Check(pmax.ptr()) && !PyLong_Check(pmax.ptr())) return nullptr;

        std::unique_ptr<Design> d(new Design());
        d->self_ = self;
        d->X_ = X;
        d->y_ = y;
        d->X_val_ = X_val;
        d->y_val_ = y_val;
        d->weights_val_ = sample_weight_val;
        d->val_args_ = val_args;
        d->columns_ = X.attr("columns");
        d->design_ = transposed_design(X);
        d->design_val_ = same_val ? d->design_ : transposed_design(select(X_val, d->columns_));
        d->val_index_ = X_val.attr("index");
        d->fit_weights_ = is_none(sample_weight)
                              ? py::object(py::none())
                              : np().attr("asarray")(sample_weight, py::arg("dtype") = "float64");
        d->zero_weights_ = !is_none(d->fit_weights_) && py::bool_(np().attr("any")(d->fit_weights_.attr("__eq__")(0.0)));
        py::array_t<double> design = d->design_;
        d->values_ = design.data();
        d->rows_ = design.shape(1);
        d->kept_rows_ = tvx::rows_that_count(d->fit_weights_, static_cast<size_t>(d->rows_));
        d->cores_ = static_cast<size_t>(tvx::resolve_cores(py::none()));
        d->blocks_ = std::make_shared<Blocks>(d->cores_ + 1);
        d->vif_blocks_ = std::make_shared<Blocks>(1);

        py::list labels = columns(X);
        const size_t n_cols = labels.size();
        py::object forced = self.attr("user_save_cols");
        d->forced_.assign(n_cols, 0);
        for (size_t j = 0; j < n_cols; ++j) d->position_[labels[j]] = py::int_(j);
        py::list missing_flags =
            np().attr("isnan")(d->design_).attr("any")(py::arg("axis") = 1).attr("tolist")();
        d->missing_.assign(n_cols, 0);
        for (size_t j = 0; j < n_cols; ++j) d->missing_[j] = missing_flags[j + 1].cast<bool>();
        py::list finite_flags = np().attr("isfinite")(d->design_).attr("all")(py::arg("axis") = 1).attr("tolist")();
        d->finite_.assign(n_cols, 0);
        for (size_t j = 0; j < n_cols; ++j) d->finite_[j] = finite_flags[j + 1].cast<bool>();
        py::list forced_flags = X.attr("columns").attr("isin")(forced).attr("tolist")();
        for (size_t j = 0; j < n_cols; ++j) d->forced_[j] = forced_flags[j].cast<bool>();

        // sign rules per parameter (0: the constant), exemptions of the forced variables applied
        d->sign_rule_ = py::len(self.attr("coef_sign")) > 0;
        d->need_pos_.assign(n_cols + 1, 0);
        d->need_neg_.assign(n_cols + 1, 0);
        if (d->sign_rule_) {
            py::object pos = self.attr("coef_pos"), negs = self.attr("coef_neg");
            py::object exempt = self.attr("coef_incorret_cols");
            for (size_t j = 0; j <= n_cols; ++j) {
                py::object label = j == 0 ? py::object(py::str("const")) : py::object(labels[j - 1]);
                bool free = tvx::py_contains(exempt, label);
                d->need_pos_[j] = !free && tvx::py_contains(pos, label);
                d->need_neg_[j] = !free && tvx::py_contains(negs, label);
            }
        }
        d->pvalue_rule_ = !is_none(pmax);
        d->pvalue_exempt_.assign(n_cols, 0);
        if (d->pvalue_rule_) {
            d->pvalue_max_ = pmax.cast<double>();
            py::object exempt = self.attr("given_large_pvalue_cols");
            for (size_t j = 0; j < n_cols; ++j) d->pvalue_exempt_[j] = tvx::py_contains(exempt, labels[j]);
        }

        // the forced model is the parent of the first move
        if (py::len(forced) > 0) {
            Cols cols = d->positions(forced);
            try {
                py::object fitted = d->fit_candidate(cols, d->start_from({}, py::none(), cols));
                d->adopt(cols, np().attr("asarray")(fitted.attr("params"), py::arg("dtype") = "float64"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        return d;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

Cols Design::positions(py::handle labels) const {
    Cols out;
    for (auto label : labels) out.push_back(position_[label].cast<int>());
    return out;
}

py::object Design::column_index(const Cols& cols) const {
    py::list idx;
    for (int c : cols) idx.append(c);
    return columns_.attr("take")(idx);
}

void Design::adopt(const Cols& cols, py::object params) {
    model_ = cols;
    model_params_ = params;
}

py::object Design::target() {
    if (!target_) {
        py::object coded = recode_target(self_, y_);
        target_ = np().attr("asarray")(coded);
    }
    return target_;
}

py::object Design::truths() {
    if (!truths_) truths_ = recode_target(self_, y_val_.attr("loc")[val_index_]);
    return truths_;
}

py::object Design::start_from(const Cols& parent, const py::object& parent_params, const Cols& cols) {
    // The information criteria are shown with all their digits, and a warm start moves the last
    // ones: those candidates are fitted from the library's own start, as a single fit is.
    py::object measure = self_.attr("measure");
    if (tvx::is_criterion(measure)) return py::none();
    std::vector<double> start(cols.size() + 1, 0.0);
    if (!is_none(parent_params)) {
        std::vector<double> b = to_vector(parent_params);
        start[0] = b[0];
        for (size_t i = 0; i < cols.size(); ++i)
            for (size_t k = 0; k < parent.size(); ++k)
                if (parent[k] == cols[i]) start[i + 1] = b[k + 1];
    } else {
        // the intercept-only model: the log-odds of the (weighted) event share
        std::vector<double> yv = to_vector(np().attr("asarray")(target(), py::arg("dtype") = "float64"));
        std::vector<double> w = is_none(fit_weights_) ? std::vector<double>(yv.size(), 1.0) : to_vector(fit_weights_);
        double events = 0.0, total = 0.0;
        for (size_t i = 0; i < yv.size(); ++i) {
            events += w[i] * yv[i];
            total += w[i];
        }
        double share = total > 0 ? events / total : 0.0;
        if (share > 0.0 && share < 1.0 && std::isfinite(share)) start[0] = std::log(share / (1.0 - share));
    }
    py::array_t<double> out(static_cast<py::ssize_t>(start.size()));
    std::copy(start.begin(), start.end(), out.mutable_data());
    return out;
}

void collect_after_fit(Py_ssize_t rows) {
    if (rows >= kLargeRows) py::module_::import("gc").attr("collect")(1);
}

py::object Design::fit_candidate(const Cols& cols, py::object start) {
    py::object fitted = fit_candidate_once(cols, std::move(start));
    collect_after_fit(rows_);
    return fitted;
}

py::object Design::fit_candidate_once(const Cols& cols, py::object start) {
    py::object endog = target();
    return tvx::with_note(
        [&]() -> py::object {
            if (is_none(start)) return fit_from(cols, endog, start);
            // The warm start only saves work. Where the parent's coefficients have run off (a
            // variable that separates the classes drives them without bound), the first steps
            // from them can meet a Hessian that the library cannot invert, while the fit from the
            // library's own start, the one a single fit makes, succeeds: that fit then decides.
            try {
                return fit_from(cols, endog, start);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return fit_from(cols, endog, py::none());
        },
        [&]() { return tvx::msg1("1111", column_index(cols)); });
}

py::object Design::fit_from(const Cols& cols, const py::object& endog, const py::object& start) {
    py::object exog = candidate_design(cols);
    py::object api = sm();
    if (is_none(fit_weights_)) {
        py::object model = api.attr("Logit")(endog, exog, py::arg("check_rank") = false);
        return model.attr("fit")(py::arg("start_params") = start, py::arg("disp") = false);
    }
    py::object model = api.attr("GLM")(endog, exog, py::arg("family") = api.attr("families").attr("Binomial")(),
                                       py::arg("freq_weights") = fit_weights_);
    // The library's Newton steps divide each row's terms by its weight, so a row of weight 0
    // (which must only drop out) turns them into NaN: such designs take the reweighted
    // least squares, which leaves those rows out as it should, from the same start.
    if (zero_weights_) return model.attr("fit")(py::arg("start_params") = start, py::arg("disp") = false);
    if (is_none(start)) return model.attr("fit")(py::arg("disp") = false);
    // From a warm start Newton steps on the likelihood (the canonical link makes its
    // Hessian the one that reweighted least squares uses) reach the optimum with far
    // less work than a least-squares solve per iteration.
    return model.attr("fit")(py::arg("start_params") = start, py::arg("method") = "newton",
                             py::arg("disp") = false);
}

py::object Design::measure(py::object fitted, const Cols& cols) {
    py::object measure = self_.attr("measure");
    py::object criterion = tvx::criterion_measure(measure, fitted);
    if (criterion) return criterion;
    // On the training rows the design the fit holds is the candidate's design itself.
    py::object exog = design_val_.is(design_) ? py::object(fitted.attr("model").attr("exog"))
                                              : slice_design(design_val_, cols);
    py::object pred = fitted.attr("predict")(exog);
    py::object series = pd().attr("Series")(pred, py::arg("index") = val_index_, py::arg("copy") = false);
    bool every_row = is_none(self_.attr("measure_frac")) || tvx::py_equal(self_.attr("measure_frac"), py::int_(1));
    return score_predictions(self_, series, X_val_, y_val_, weights_val_, val_args_,
                             every_row ? truths() : py::object(py::none()));
}

void Design::release_design() {
    if (rows_ < kLargeRows || released_) return;
    same_val_ = design_val_.is(design_);
    design_ = py::none();
    if (same_val_) design_val_ = py::none();
    values_ = nullptr;
    released_ = true;
    // The candidate fits ran on several threads, and the C library keeps what each freed in that
    // thread's arena for reuse: handed back once the search is over, as it is whenever a move
    // needs fewer threads than the moves before it (fit_threads). After every move it would cost
    // the next move's fits the time of taking their memory from the system again.
    tvx::release_free_memory();
}

void Design::restore_design() {
    if (!released_) return;
    design_ = transposed_design(X_);
    if (same_val_) design_val_ = design_;
    py::array_t<double> design = design_;
    values_ = design.data();
    released_ = false;
}

py::object Design::model_measure(py::object fitted, py::list in_vars) { return measure(fitted, positions(in_vars)); }

// Pearson correlation of two columns over the rows where both are finite, by the running-mean
// update the table library uses, with x the later column of the candidate, so that the value is
// the very number its correlation table holds.
double Design::pair_corr(int x, int y) {
    const long long key = static_cast<long long>(x) * (1LL << 31) + y;
    auto found = corr_cache_.find(key);
    if (found != corr_cache_.end()) return found->second;
    const double* xs = values_ + static_cast<Py_ssize_t>(x + 1) * rows_;
    const double* ys = values_ + static_cast<Py_ssize_t>(y + 1) * rows_;
    long long nobs = 0;
    double meanx = 0, meany = 0, ssqdmx = 0, ssqdmy = 0, covxy = 0;
    for (Py_ssize_t i = 0; i < rows_; ++i) {
        const double vx = xs[i], vy = ys[i];
        if (!std::isfinite(vx) || !std::isfinite(vy)) continue;
        nobs += 1;
        const double dx = vx - meanx;
        const double dy = vy - meany;
        meanx += 1. / nobs * dx;
        meany += 1. / nobs * dy;
        ssqdmx += (vx - meanx) * dx;
        ssqdmy += (vy - meany) * dy;
        covxy += (vx - meanx) * dy;
    }
    double r = std::numeric_limits<double>::quiet_NaN();
    if (nobs >= 1) {
        const double divisor = std::sqrt(ssqdmx * ssqdmy);
        if (divisor != 0) r = covxy / divisor;
    }
    corr_cache_.emplace(key, r);
    return r;
}

py::tuple Design::correlation(const Cols& cols) {
    py::object limit = self_.attr("corr_max");
    if (is_none(limit)) return py::make_tuple(true, py::none());
    if (cols.size() < 2) return py::make_tuple(true, 0);
    if (cols.size() == py::len(self_.attr("user_save_cols"))) return py::make_tuple(true, py::none());
    double m = std::numeric_limits<double>::quiet_NaN();
    for (size_t a = 0; a < cols.size(); ++a) {
        if (forced_[cols[a]]) continue;
        for (size_t b = 0; b < cols.size(); ++b) {
            if (a == b) continue;
            const double v = std::fabs(a > b ? pair_corr(cols[a], cols[b]) : pair_corr(cols[b], cols[a]));
            if (!std::isnan(v) && (std::isnan(m) || v > m)) m = v;
        }
    }
    py::object rounded = np().attr("around")(np().attr("float64")(m), 4);
    return py::make_tuple(py_cmp_obj(rounded, limit, Py_LE), rounded);
}

py::tuple Design::vif(const Cols& cols, const py::list& labels) {
    bool direct = !is_none(self_.attr("vif_max")) && cols.size() >= 2 && tvx::none_replaced("tavix.Pathfit", {"VIF"});
    for (size_t i = 0; i < cols.size() && direct; ++i) direct = !missing_[cols[i]];
    if (!direct) return py::tuple(check_vif(self_, select(X_, labels)));
    // The rows of the candidate's columns, rows x columns in column-major order as the table's
    // to_numpy gives them, centred by the very operations VIF applies to its own copy (a column's
    // mean of a column-major table is its own contiguous mean): the same numbers in the same
    // layout, so the same cross products to the last bit. Each column is centred straight from the
    // design into the copy, one pass.
    py::object values;
    if (rows_ > 0) {
        py::object out = pooled(vif_blocks_, cols.size());
        py::object subtract = np().attr("subtract");
        for (size_t j = 0; j < cols.size(); ++j) {
            py::object column = design_[py::int_(cols[j] + 1)];
            subtract(column, column.attr("mean")(), py::arg("out") = out[py::int_(j)]);
        }
        values = out.attr("T");
    } else {
        py::list rows;
        for (int c : cols) rows.append(c + 1);
        values = np().attr("take")(design_, np().attr("asarray")(rows, py::arg("dtype") = "intp"),
                                   py::arg("axis") = 0).attr("T");
    }
    return vif_verdict(self_, tvx::module_attr("tavix.Index", "_vif_of_centred")(values, column_index(cols)));
}

py::dict Design::evaluate(const Cols& cols, py::object fitted, py::object curr_perf, bool check_all,
                          py::object& params) {
    params = np().attr("asarray")(fitted.attr("params"), py::arg("dtype") = "float64");
    py::dict rec;
    auto stop = [&](bool verdict) { return !verdict && !check_all; };

    bool sign_ok = true;
    if (sign_rule_) {
        std::vector<double> b = to_vector(params);
        for (size_t i = 0; i < b.size() && sign_ok; ++i) {
            const size_t slot = i == 0 ? 0 : static_cast<size_t>(cols[i - 1]) + 1;
            if ((need_pos_[slot] && !(b[i] > 0)) || (need_neg_[slot] && !(b[i] < 0))) sign_ok = false;
        }
    }
    rec["check_sign"] = py::bool_(sign_ok);
    if (stop(sign_ok)) return rec;

    bool pvalue_ok = true;
    if (pvalue_rule_) {
        std::vector<double> p = to_vector(fitted.attr("pvalues"));
        for (size_t i = 1; i < p.size() && pvalue_ok; ++i)
            if (!pvalue_exempt_[cols[i - 1]] && !(p[i] <= pvalue_max_)) pvalue_ok = false;
    }
    rec["check_pvalue"] = py::bool_(pvalue_ok);
    if (stop(pvalue_ok)) return rec;

    py::object group_ok = py::bool_(true);
    if (group_limits_apply(self_)) {
        py::list names;
        for (int c : cols) names.append(columns_[py::int_(c)]);
        group_ok = group_verdict(self_, names);
    }
    rec["check_group"] = group_ok;
    if (stop(tvx::py_truthy(group_ok))) return rec;

    py::object p = measure(fitted, cols);
    py::object perf_ok = py_cmp_obj(p, curr_perf, Py_GT);
    rec["check_perf"] = perf_ok;
    rec["perf"] = p;
    if (stop(!eq_false(perf_ok))) return rec;

    py::list labels;
    for (int c : cols) labels.append(columns_[py::int_(c)]);
    py::tuple v = vif(cols, labels);
    rec["check_vif"] = v[0];
    rec["vif_max"] = v[1];
    if (stop(!eq_false(v[0]))) return rec;
    py::tuple c = correlation(cols);
    rec["check_corr"] = c[0];
    rec["corr_max"] = c[1];
    return rec;
}

std::vector<py::object> Design::repeats(const Cols& model, const std::vector<int>& candidates) {
    std::vector<py::object> reasons(candidates.size());
    if (!kept_rows_ || candidates.empty()) return reasons;
    // a value that is not finite is the fit's to refuse, as it does
    for (int c : model)
        if (!finite_[c]) return reasons;
    // Every row counts: a look through numpy spares the exact test of the clearly new columns (all
    // columns of the design are looked at, which costs less than gathering the candidates').
    std::vector<bool> clear(candidates.size(), false);
    if (kept_rows_->empty() && rows_ > 0) {
        py::list model_rows;
        model_rows.append(0);
        for (int c : model) model_rows.append(c + 1);
        py::object model_design = np().attr("take")(design_, np().attr("asarray")(model_rows, py::arg("dtype") = "intp"),
                                                    py::arg("axis") = 0);
        if (!squares_) squares_ = np().attr("einsum")("ij,ij->i", design_, design_);
        std::vector<bool> outside = tvx::clearly_outside(model_design.attr("T"), design_, squares_);
        for (size_t i = 0; i < candidates.size(); ++i) clear[i] = outside[static_cast<size_t>(candidates[i]) + 1];
    }
    std::unique_ptr<tvx::ModelSpan> span;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (clear[i] || !finite_[candidates[i]]) continue;
        if (!span) {
            std::vector<const double*> columns;
            py::list labels;
            for (int c : model) {
                columns.push_back(values_ + static_cast<Py_ssize_t>(c + 1) * rows_);
                labels.append(columns_[py::int_(c)]);
            }
            span = std::make_unique<tvx::ModelSpan>(columns, labels, static_cast<size_t>(rows_), *kept_rows_);
        }
        reasons[i] = span->reason(values_ + static_cast<Py_ssize_t>(candidates[i] + 1) * rows_);
    }
    return reasons;
}

py::tuple Design::choose(const py::list& results, const std::vector<Cols>& tried,
                         const std::vector<py::object>& fitted) {
    py::tuple best = best_candidate(results);
    for (size_t i = 0; i < tried.size() && !best[0].is_none(); ++i)
        if (py::reinterpret_borrow<py::tuple>(results[i])[0].is(best[0])) adopt(tried[i], fitted[i]);
    return best;
}

py::tuple Design::add_var(py::object curr_perf, py::list in_vars, py::list out_vars) {
    const Cols base = positions(in_vars);
    py::object parent_params = model_ == base && model_params_ ? model_params_ : py::object(py::none());
    std::vector<Cols> tried;
    std::vector<int> added;
    for (auto col : out_vars) {
        added.push_back(position_[col].cast<int>());
        tried.push_back(base);
        tried.back().push_back(added.back());
    }
    // A variable that repeats what the model holds is turned down unfitted.
    std::vector<size_t> slot;
    std::vector<Cols> to_fit = fitted_only(tried, repeats(base, added), slot);
    Ahead ahead(*this, to_fit, [&](size_t t) { return start_from(base, parent_params, to_fit[t]); });
    py::list results;
    std::vector<py::object> fitted;
    size_t i = 0;
    for (auto col : out_vars) {
        tvx::check_signals();
        const Cols& cols = tried[i];
        py::object params = py::none();
        if (slot[i] == kUnfitted) {
            results.append(py::make_tuple(col, py::none()));
            fitted.push_back(params);
            ++i;
            continue;
        }
        py::object m = tvx::with_note(
            [&]() { return admitted_measure(evaluate(cols, ahead.fitted(slot[i]), curr_perf, false, params)); },
            [&]() {
                py::object idx = column_index(cols);
                return tvx::msgn("1074", py::make_tuple(idx, idx[py::int_(-1)]));
            });
        results.append(py::make_tuple(col, m));
        fitted.push_back(params);
        ++i;
    }
    return choose(results, tried, fitted);
}

py::tuple Design::rm_var(py::object curr_perf, py::list in_vars) {
    const Cols model = positions(in_vars);
    py::object parent_params = model_ == model && model_params_ ? model_params_ : py::object(py::none());
    py::object forced = self_.attr("user_save_cols");
    std::vector<size_t> dropped;  // positions in the model of the variables tried without
    std::vector<Cols> tried;
    for (size_t i = 0; i < model.size(); ++i) {
        if (tvx::py_contains(forced, in_vars[i])) continue;
        dropped.push_back(i);
        tried.emplace_back();
        for (size_t k = 0; k < model.size(); ++k)
            if (k != i) tried.back().push_back(model[k]);
    }
    Ahead ahead(*this, tried, [&](size_t t) { return start_from(model, parent_params, tried[t]); });
    py::list results;
    std::vector<py::object> fitted;
    for (size_t t = 0; t < tried.size(); ++t) {
        py::object col = in_vars[dropped[t]];
        tvx::check_signals();
        const Cols& rest = tried[t];
        py::object params = py::none();
        py::object m = tvx::with_note(
            [&]() { return admitted_measure(evaluate(rest, ahead.fitted(t), curr_perf, false, params)); },
            [&]() { return tvx::msgn("1075", py::make_tuple(column_index(rest), col)); });
        results.append(py::make_tuple(col, m));
        fitted.push_back(params);
    }
    return choose(results, tried, fitted);
}

py::dict Design::del_reasons(py::object curr_perf, py::list in_vars, py::object final_) {
    const Cols model = positions(in_vars);
    py::object final_params = np().attr("asarray")(final_.attr("params"), py::arg("dtype") = "float64");
    py::dict reasons;
    py::list labels = columns(X_);
    py::list left_out;
    std::vector<Cols> tried;
    std::vector<int> examined;
    for (size_t j = 0; j < labels.size(); ++j) {
        if (tvx::py_contains(in_vars, labels[j])) continue;
        left_out.append(labels[j]);
        examined.push_back(static_cast<int>(j));
        tried.push_back(Cols{static_cast<int>(j)});
        tried.back().insert(tried.back().end(), model.begin(), model.end());
    }
    // A variable that repeats what the final model holds is not fitted: its one reason says so.
    std::vector<py::object> repeated = repeats(model, examined);
    std::vector<size_t> slot;
    std::vector<Cols> to_fit = fitted_only(tried, repeated, slot);
    Ahead ahead(*this, to_fit, [&](size_t t) { return start_from(model, final_params, to_fit[t]); });
    for (size_t t = 0; t < tried.size(); ++t) {
        py::object col = left_out[t];
        tvx::check_signals();
        if (slot[t] == kUnfitted) {
            py::list one;
            one.append(repeated[t]);
            reasons[col] = one;
            continue;
        }
        const Cols& cols = tried[t];
        py::object params = py::none();
        py::dict rec = tvx::with_note(
            [&]() { return evaluate(cols, ahead.fitted(slot[t]), curr_perf, true, params); },
            [&]() { return tvx::msgn("0110", py::make_tuple(col, in_vars)); });
        reasons[col] = reason_texts(self_, rec, curr_perf);
    }
    return reasons;
}

}  // namespace pathfit
