// Docstrings of module Cutter (signatures come from the registration).
#pragma once

#include "docstrings.hpp"

namespace cutter {

// The parameter section shared by the freq_cut and freq_cut_data docstrings, spliced in by
// adjacent string-literal concatenation. Each use follows a "\n", so the section starts on its own
// line. It ends in a newline, so the "\n" after it makes the blank line before "Returns". Editing
// it changes both docstrings at once. It is undefined after the table, so the macro name does not
// reach files that include this header.
#define TVX_FREQ_CUT_PARAMETERS                                                                             \
    "Parameters\n"                                                                                          \
    "  data: one numeric column (a Series, or a list of values).\n"                                        \
    "  threshold_distr: the share each bin should hold, or above 1 a number of bins (20 gives 0.05).\n"   \
    "  min_distr: the smallest share a bin may hold.\n"                                                    \
    "  weight: the values' weights (a Series over data's rows); None counts every value 1.\n"              \
    "  spec_value: special-value groups set aside as bins of their own, such as ['{-999}',\n"              \
    "      '{-997,-998}'].\n"                                                                              \
    "  ascending: True cuts upwards (the first bound the smallest), False downwards.\n"

// Holds one entry per documented function: the function name, then its docstring text. Each text
// runs summary, blank line, Parameters, blank line, Returns, and has no trailing newline. Being
// inline constexpr, the table has one definition shared by every translation unit that includes
// this header.
inline constexpr tvx::Doc kDocs[] = {
    {"freq_cut",
     "Equal-frequency bins of one numeric column: bins whose shares of the column's weight come as close\n"
     "as they can to a target share, none below a minimum share (a shortest-path search over the\n"
     "values, not quantiles). The values are rounded first as auto_round_one does; special values and\n"
     "missing values are set aside and get bins of their own ('{None}' for missing values that no group\n"
     "claims).\n"
     "\n" TVX_FREQ_CUT_PARAMETERS
     "\n"
     "Returns\n"
     "  The bin label list: interval labels such as '[1.0,4.0)', the last closed ('[9.0,12.0]'), then\n"
     "  the special-value groups."},
    {"freq_cut_data",
     "freq_cut, then the column's values labelled with its bins (cut_by_bins).\n"
     "\n" TVX_FREQ_CUT_PARAMETERS
     "\n"
     "Returns\n"
     "  (labels, bins): each value's bin label, in data's kind (a Series keeps its rows), and the bin\n"
     "  label list, widened to the column's values where needed."},
    {"cut_array",
     "Labels several columns with one common bin label list: the list given, or the equal-frequency cut\n"
     "(freq_cut) of one of them, widened over all of them.\n"
     "\n"
     "Parameters\n"
     "  datas: the columns, a mapping name -> Series or a sequence of Series.\n"
     "  threshold_distr: the share each bin should hold, or above 1 a number of bins.\n"
     "  min_distr: the smallest share a bin may hold.\n"
     "  cutby: a bin label list to cut with, or else the key (or position) in datas of the column whose\n"
     "      equal-frequency cut gives the list.\n"
     "  weight: weights of that column's values, or None.\n"
     "  spec_value: special-value groups of that column's cut.\n"
     "  ascending: True cuts upwards, False downwards.\n"
     "  (threshold_distr, min_distr, weight, spec_value and ascending go to freq_cut and are not used\n"
     "  when cutby is a list.)\n"
     "\n"
     "Returns\n"
     "  (labels, bins): the labels of each column (a mapping for a mapping, else a list) and the\n"
     "  common bin label list."},
    {"cut_by_bins",
     "Puts each value of a column into its bin of a bin label list. A closed outer bound moves out to\n"
     "the data's smallest or largest value (never in); a value beyond an open bound, or in a gap between\n"
     "bins, fails with a KeyError whose note names the value and the list.\n"
     "\n"
     "Parameters\n"
     "  data: the values, a Series (missing values allowed), a list or a tuple.\n"
     "  bins: the bin label list (interval labels, special-value groups, combine bins as lists).\n"
     "\n"
     "Returns\n"
     "  (labels, changed, new_bins): each value's bin label in data's kind (a Series keeps its rows;\n"
     "  a value of a combine bin gets the list, a missing value its group or '{None}'); True when the\n"
     "  list had to change (a bound moved out, '{None}' added); the list after the change."},
    {"gen_bins",
     "The bin label list of a path of cut points found by the equal-frequency search.\n"
     "\n"
     "Parameters\n"
     "  path: the cut points, from the smallest value (the search's node list).\n"
     "  distr: the value distribution, a Series value -> share in the search's order; its keys give\n"
     "      the outer bounds.\n"
     "  spec_value: special-value groups appended after the intervals.\n"
     "\n"
     "Returns\n"
     "  The bin label list: '[a,b)' per pair of neighbouring points, the last interval closed on both\n"
     "  sides and ending at the largest value, then the special-value groups."},
    {"trancate_by_distr",
     "The values at which a bin other than the first may start: the distribution without the values\n"
     "that the first bin needs to reach min_distr, and without the last values while they hold less\n"
     "than min_distr together.\n"
     "\n"
     "Parameters\n"
     "  distr: value distribution, a Series value -> share, walked in its own order.\n"
     "  min_distr: the smallest share a bin may hold.\n"
     "\n"
     "Returns\n"
     "  A list of values of distr, in its order (empty when none is left)."},
    {"shrink_distr",
     "Coarsens a value distribution: neighbouring values are joined into runs that each reach thv,\n"
     "keyed by the run's last value (the equal-frequency search uses it when it runs out of time).\n"
     "\n"
     "Parameters\n"
     "  distr: value distribution, a Series value -> share, sorted in the order of `ascendging`.\n"
     "  ascendging: True for a distribution sorted upwards, False for one sorted downwards.\n"
     "  thv: the share a run must reach before it closes (the last run may stay below).\n"
     "\n"
     "Returns\n"
     "  A new Series named '__weight', run's last value -> the run's share."},
    {"gen_connect_table",
     "The graph of the equal-frequency search: an edge for every candidate bin [from, to) that holds\n"
     "min_distr or more, weighted by -(its share - threshold_distr)^2; the heaviest path from the first\n"
     "value to the end node gives the bins. Building it has a time budget.\n"
     "\n"
     "Parameters\n"
     "  legal_points: the values at which a bin may start (trancate_by_distr).\n"
     "  distr: value distribution, a Series value -> share sorted in the search's direction; the end\n"
     "      node is added to it.\n"
     "  threshold_distr: the target share of a bin.\n"
     "  min_distr: the smallest share a bin may hold.\n"
     "\n"
     "Returns\n"
     "  The edge table, a mapping (from, to) -> weight, or None when the time budget ran out."},
    {"sort_label",
     "Sort key of a bin label: an interval label '[a,b)' gives its lower bound a as a number, a category\n"
     "bin its first category, a combine bin the smallest lower bound of its members; special-value\n"
     "groups, labels opening with '(' and None give positive infinity, so they sort last.\n"
     "\n"
     "Parameters\n"
     "  one_bin: a bin label text, a combine bin (a list of labels) or None.\n"
     "\n"
     "Returns\n"
     "  A number or a text, for sorted(bins, key=sort_label)."},
    {"eq_bin",
     "Whether two bins are the same: equal label texts, or combine bins of the same members in any\n"
     "order (a text and a list are never equal).\n"
     "\n"
     "Parameters\n"
     "  one_bin: a bin label or a combine bin.\n"
     "  compare: the bin to compare it with.\n"
     "\n"
     "Returns\n"
     "  True or False."},
    {"auto_round_one",
     "Rounds a numeric column to the precision its binning needs: from the values' own precision (at most\n"
     "4 decimals) one place at a time, until at most 500 distinct values remain or the ten most frequent\n"
     "values hold more than 5 % of the rows. Special values and missing values stay as they are.\n"
     "\n"
     "Parameters\n"
     "  data: one numeric column, a Series.\n"
     "  spec_value: special-value groups whose values are left alone.\n"
     "  trunc_int: True may round past whole numbers (to tens, hundreds, ...); False stops at whole\n"
     "      numbers.\n"
     "\n"
     "Returns\n"
     "  A new Series with data's rows and name (data itself when no value is outside the groups)."},
    {"auto_round",
     "auto_round_one for every column of a table, each with its own settings; the table is changed in\n"
     "place (only after every column has been rounded).\n"
     "\n"
     "Parameters\n"
     "  dats: the table (pandas DataFrame).\n"
     "  ex_cols: columns left as they are.\n"
     "  default_spec_value: special-value groups of the columns spec_values does not list.\n"
     "  spec_values: column -> its special-value groups (used whole, not added to the default).\n"
     "  default_trunc_int: trunc_int of the columns trunc_ints does not list.\n"
     "  trunc_ints: column -> its trunc_int.\n"
     "\n"
     "Returns\n"
     "  dats itself."},
};

#undef TVX_FREQ_CUT_PARAMETERS

}  // namespace cutter
