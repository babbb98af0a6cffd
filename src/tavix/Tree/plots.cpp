// param_plot: a hyper-parameter search's results as a square grid. Diagonal cells: mean test and
// train score (left axes) and their gap (right axes) against one parameter, with the best value of
// each marked; below the diagonal: heat maps of the mean test score over two parameters; above it:
// heat maps of the gap.
#include "pyhelpers.hpp"
#include "tree.hpp"

#include <algorithm>
#include <cmath>
#include <string>

using namespace pybind11::literals;

namespace tree {

namespace {

const char* const kTest = "mean_test_score";
const char* const kTrain = "mean_train_score";
const char* const kGap = "|train-test|";  // signed: train minus test

// Largest bin count asked of any tick locator.
constexpr long kTicksNum = 15;

// x-axis bin count of a diagonal cell: the number of distinct parameter values, within 2..ticks_num.
long get_ticks_num(py::handle s, long ticks_num) {
    long n = static_cast<long>(py::len(tree_attr("np").attr("unique")(s)));
    if (n > ticks_num) return ticks_num;
    if (n < 2) return 2;
    return n;
}

py::object sub(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a) - py::reinterpret_borrow<py::object>(b);
}

// Spacing of the first two major ticks.
py::object tick_step(py::handle ticks) { return sub(ticks[py::int_(1)], ticks[py::int_(0)]); }

struct Grid {
    py::object sns, max_n_locator, table, stats;
    long ticks_num = kTicksNum;
    long size = 0;

    // The heaviest weight that the plotting library's fonts carry: a heavier one asked for is drawn
    // in this one anyway, after a "findfont" complaint on every call.
    py::dict cell_font() const {
        return py::dict("fontsize"_a = 7, "fontstyle"_a = "oblique", "fontweight"_a = "bold",
                        "fontstretch"_a = "ultra-expanded", "fontvariant"_a = "small-caps");
    }

    // Cell text with three significant digits of the largest value in the map, and as many decimals
    // for every cell: scores that differ in the third digit must read differently.
    static py::str cell_format(py::handle values) {
        py::object np = tree_attr("np");
        py::object magnitudes = np.attr("abs")(values.attr("to_numpy")("dtype"_a = "float64"));
        const double largest = py::bool_(np.attr("isfinite")(magnitudes).attr("any")())
                                   ? tvx::py_float(np.attr("nanmax")(magnitudes))
                                   : 0.0;
        if (!(largest > 0) || !std::isfinite(largest)) return py::str(".3g");
        const int decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(largest))));
        return py::str("." + std::to_string(decimals) + "f");
    }

    void heatmap(py::handle ax, py::handle values, const char* cmap) const {
        sns.attr("heatmap")(values, "annot"_a = true, "fmt"_a = cell_format(values), "cmap"_a = cmap, "ax"_a = ax,
                            "annot_kws"_a = cell_font(), "linewidths"_a = 0, "xticklabels"_a = "auto",
                            "cbar"_a = false);
    }

    py::object pivot(py::handle row, py::handle col, const char* values) const {
        return table.attr("pivot_table")("index"_a = row, "columns"_a = col, "values"_a = values);
    }

    // Mean of `column` per value of p (ascending), each rounded half to even to 4 decimals.
    py::object rounded_means(py::handle p, const char* column) const {
        py::object means = table.attr("groupby")(p)[py::str(column)].attr("mean")();
        return tree_attr("np").attr("around")(means, "decimals"_a = 4);
    }

    void diagonal(py::object ax, py::handle p, long i) const {
        py::object lineplot = sns.attr("lineplot");
        lineplot("data"_a = table, "x"_a = p, "y"_a = kTest, "ax"_a = ax, "label"_a = kTest, "c"_a = "r",
                 "estimator"_a = "mean", "errorbar"_a = stats, "err_style"_a = "bars", "legend"_a = false);
        lineplot("data"_a = table, "x"_a = p, "y"_a = kTrain, "ax"_a = ax, "label"_a = kTrain, "c"_a = "lightcoral",
                 "estimator"_a = "mean", "errorbar"_a = stats, "err_style"_a = "bars", "legend"_a = false);
        py::object ax2 = ax.attr("twinx")();
        lineplot("data"_a = table, "x"_a = p, "y"_a = kGap, "ax"_a = ax2, "label"_a = kGap, "c"_a = "b",
                 "marker"_a = "o", "linestyle"_a = "--", "errorbar"_a = py::none(), "legend"_a = false);

        if (i == 0) {
            py::tuple left = ax.attr("get_legend_handles_labels")();
            py::tuple right = ax2.attr("get_legend_handles_labels")();
            ax.attr("legend")(py::object(left[0]) + py::object(right[0]), py::object(left[1]) + py::object(right[1]));
            ax.attr("xaxis").attr("tick_top")();
            ax.attr("xaxis").attr("set_label_position")("top");
            ax.attr("set_xlabel")(p);
        } else if (i == size - 1) {
            ax.attr("set_xlabel")(p);
        }
        ax.attr("set_ylabel")(py::none());
        ax2.attr("set_xlabel")(py::none());
        ax2.attr("set_ylabel")(py::none());
        ax.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "r");
        ax2.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "b");
        ax.attr("grid")();

        // Best values; ties go to the smallest parameter value (the first in ascending order).
        py::object m = rounded_means(p, kTest);
        py::object an1 = m.attr("idxmax")(), an2 = m.attr("max")();
        py::object m_diff = rounded_means(p, kGap);
        py::object an_diff1 = m_diff.attr("idxmin")(), an_diff2 = m_diff.attr("min")();

        ax.attr("xaxis").attr("set_major_locator")(max_n_locator(get_ticks_num(table[p], ticks_num)));
        ax2.attr("yaxis").attr("set_major_locator")(max_n_locator(ticks_num));
        ax.attr("yaxis").attr("set_major_locator")(max_n_locator(ticks_num));
        py::object dx1 = tick_step(ax.attr("get_xticks")()), dy1 = tick_step(ax.attr("get_yticks")());
        py::object dx2 = tick_step(ax2.attr("get_xticks")()), dy2 = tick_step(ax2.attr("get_yticks")());

        py::object near = py::float_(0.8), above = py::float_(1.5);
        ax.attr("annotate")("* Max=" + tvx::str_of(an2) + " on " + tvx::str_of(an1), "xy"_a = py::make_tuple(an1, an2),
                            "xytext"_a = py::make_tuple(an1 - near * dx1, an2 + above * dy1),
                            "arrowprops"_a = py::dict("facecolor"_a = "red"), "color"_a = "r");
        py::object least = ax2.attr("annotate")(
            "* Min=" + tvx::str_of(an_diff2) + " on " + tvx::str_of(an_diff1), "xy"_a = py::make_tuple(an_diff1, an_diff2),
            "xytext"_a = py::make_tuple(an_diff1 + near * dx2, an_diff2 + above * dy2),
            "arrowprops"_a = py::dict("facecolor"_a = "b"), "color"_a = "b");
        // Beside the figure's right edge the text would run off the figure: there it ends as far left
        // of its point as it would otherwise start right of it.
        // (The annotation's own extent: it places the text first, and its arrow lies left of it.)
        py::object text_box = least.attr("get_window_extent")();
        py::object figure_box = ax.attr("get_figure")().attr("bbox");
        if (tvx::py_compare(text_box.attr("x1"), figure_box.attr("x1"), Py_GT)) {
            least.attr("set_position")(py::make_tuple(an_diff1 - near * dx2, an_diff2 + above * dy2));
            least.attr("set_horizontalalignment")("right");
        }

        if (i != 0 && i != size - 1) ax.attr("set_xlabel")(py::none());
    }

    void above_diagonal(py::object ax, py::handle row, py::handle col, long i, long j) const {
        heatmap(ax, pivot(row, col, kGap), "crest");
        if (i == 0) {
            ax.attr("xaxis").attr("tick_top")();
            ax.attr("xaxis").attr("set_label_position")("top");
            ax.attr("set_xlabel")(col);
        } else {
            ax.attr("set_xlabel")(py::none());
        }
        if (j == size - 1) {
            ax.attr("set_ylabel")(row);
            ax.attr("yaxis").attr("tick_right")();
            ax.attr("yaxis").attr("set_label_position")("right");
        } else {
            ax.attr("set_yticks")(py::list());
            ax.attr("set_ylabel")(py::none());
        }
    }

    void below_diagonal(py::object ax, py::handle row, py::handle col, long i, long j) const {
        heatmap(ax, pivot(row, col, kTest), "flare");
        if (j == 0) {
            ax.attr("set_ylabel")(row);
        } else {
            ax.attr("set_yticks")(py::list());
            ax.attr("set_ylabel")(py::none());
        }
        if (i == size - 1) ax.attr("set_xlabel")(col);
        else ax.attr("set_xlabel")(py::none());
    }
};

}  // namespace

py::object param_plot(py::object cv_results_, py::object figsize, py::object stats) {
    Grid grid;
    grid.sns = import_extra("seaborn", "param_plot");
    grid.max_n_locator = import_extra("matplotlib.ticker", "param_plot").attr("MaxNLocator");
    grid.stats = stats;

    py::object pd = tree_attr("pd");
    py::object results = pd.attr("DataFrame")(cv_results_);
    py::object table = results[py::str("params")].attr("apply")(tree_attr("parse_dict_col"));
    // Results without any candidate give an empty series, not a table: no parameters to draw.
    if (!py::isinstance(table, pd.attr("DataFrame"))) table = pd.attr("DataFrame")("index"_a = results.attr("index"));

    py::list params(table.attr("columns"));
    grid.size = static_cast<long>(py::len(params));
    if (grid.size == 0) return py::none();

    // Columns are set through the bound __setitem__: a bare item assignment from here holds too few
    // references for pandas, which then takes it for a chained assignment and warns.
    py::object set_column = table.attr("__setitem__");
    set_column(kTest, results[py::str(kTest)]);
    set_column(kTrain, results[py::str(kTrain)]);
    set_column(kGap, sub(table[py::str(kTrain)], table[py::str(kTest)]));
    grid.table = table;

    py::tuple made = import_extra("matplotlib.pyplot", "param_plot")
                         .attr("subplots")("nrows"_a = grid.size, "ncols"_a = grid.size, "figsize"_a = figsize);
    py::object axes = made[1];
    for (long i = 0; i < grid.size; ++i) {
        py::object row = params[i];
        for (long j = 0; j < grid.size; ++j) {
            py::object col = params[j];
            py::object ax = grid.size == 1 ? axes : py::object(axes[py::make_tuple(i, j)]);
            if (i == j) grid.diagonal(ax, row, i);
            else if (i < j) grid.above_diagonal(ax, row, col, i, j);
            else grid.below_diagonal(ax, row, col, i, j);
        }
    }
    return py::none();
}

}  // namespace tree
