// Docstrings of module Bins (signatures come from the registration; the lines of the parameters
// that are flow settings come from the settings table, through binning_parameter_docs.hpp).
#pragma once

#include "binning_parameter_docs.hpp"
#include "docstrings.hpp"

namespace tvx::bins {

// The shared opening of the FreqBin and FreqBin_mp docstrings. It ends inside the Parameters
// block, right after `weight` and with a closing newline, so the setting lines of
// TVX_SETTING_DOCS_FreqBin continue that block when the adjacent literals are joined. "About
// freqBin_cnt bins" follows from how freq.cpp calls freq_cut: it passes 1/freqBin_cnt as the share
// per bin and 0.7/freqBin_cnt as the minimum share. For example, freqBin_cnt 20 gives 0.05 and
// 0.035. Categorical columns go through cate_to_num before the same cut.
#define TVX_FREQ_BIN_TEXT                                                                                  \
    "Equal-frequency bins of every column of X: each numeric variable's values cut into about\n"            \
    "freqBin_cnt bins of equal weight (special values in bins of their own), each categorical variable's\n" \
    "categories coded and cut alike into category bins. Prints its progress.\n"                            \
    "\n"                                                                                                   \
    "Parameters\n"                                                                                         \
    "  X: the variables, a table (pandas DataFrame) with one column per variable.\n"                       \
    "  y: the target, a Series over X's rows (orders unordered categories by event rate); None\n"          \
    "      when there is none.\n"                                                                          \
    "  weight: row weights, a Series over X's rows (at least 0); None weighs every row 1.\n"

// The shared opening of the OptBin and OptBin_mp docstrings. It also stops after its own
// parameters, so that TVX_SETTING_DOCS_OptBin can list the flow settings it names (bin_cnt_max,
// distr_min, rate_gain_min, mono, spec_comb_policy, cust_bins). A change to those setting names
// belongs in the settings table, not here.
#define TVX_OPT_BIN_TEXT                                                                                   \
    "Optimal bins of every variable: the search for the bins of the highest information value within\n"  \
    "the limits below (at most bin_cnt_max bins, each holding distr_min of the weight or more, neighbouring\n" \
    "event rates rate_gain_min apart or more, the shape of mono); special values keep bins of their own\n" \
    "(small ones merged as spec_comb_policy says), and cust_bins gives a variable's bins outright.\n"       \
    "Prints its progress.\n"                                                                              \
    "\n"                                                                                                   \
    "Parameters\n"                                                                                         \
    "  X_dats: the variables: a table, or a mapping data-set name -> table whose data set train_name is\n" \
    "      binned (the flow hands over every model data set).\n"                                           \
    "  y_dats: the target: a Series over the rows, or a mapping data-set name -> Series like X_dats.\n"   \
    "  weight_dats: row weights like y_dats, or None for weight 1.\n"                                      \
    "  train_name: name of the training data set in X_dats; required when X_dats is a mapping.\n"         \
    "  sgst_monos: suggested shapes, variable -> suggestion (as MonoSuggest returns them), for the\n"     \
    "      variables whose mono is 'A', 'L' or 'U'.\n"

// The shared opening of MonoSuggest and MonoSuggest_mp. The shape codes listed here ('L+', 'L-',
// 'Uu', 'Un', 'Unorder cate') are what the Returns text of both entries calls the first item of
// each suggestion.
#define TVX_MONO_SUGGEST_TEXT                                                                              \
    "Suggested shape of each variable's event rate over its values ('L+' rising, 'L-' falling, 'Uu' /\n"   \
    "'Un' U-shaped opening up or down with its turning point, 'Unorder cate' for an unordered\n"          \
    "categorical variable), from fits on the training data set. Prints its progress.\n"                    \
    "\n"                                                                                                   \
    "Parameters\n"                                                                                         \
    "  X_dats: the variables, a mapping data-set name -> table.\n"                                         \
    "  y_dats: the target, a mapping data-set name -> Series.\n"                                           \
    "  w_dats: row weights, a mapping data-set name -> Series, or None for weight 1.\n"                   \
    "  train_name: name of the training data set in X_dats, whose columns are the variables.\n"

// Name and docstring pairs for the module's functions. Each text is joined from adjacent string
// literals: the shared opening, then the setting lines, then the entry's own tail. The _mp entries
// put their `cores` line before "Returns", so it still sits within the Parameters block that the
// shared text opened. The three text macros are undefined after the table, so only these entries
// use them. The pooled entries differ on None for cores: FreqBin_mp says the machine's processors,
// while the others say processors less one. Editing one entry therefore does not carry over to its
// sibling.
inline constexpr tvx::Doc kDocs[] = {
    {"FreqBin", TVX_FREQ_BIN_TEXT TVX_SETTING_DOCS_FreqBin
     "\n"
     "Returns\n"
     "  The bin map: variable -> list of bin labels, in X's column order."},
    {"FreqBin_mp", TVX_FREQ_BIN_TEXT TVX_SETTING_DOCS_FreqBin
     "  cores: worker processes (None: the machine's processors, -n: processors minus n); a table of\n"
     "      fewer than 200,000 cells (rows x columns) is binned in the calling process.\n"
     "\n"
     "Returns\n"
     "  The bin map of FreqBin, the same result."},
    {"OptBin", TVX_OPT_BIN_TEXT TVX_SETTING_DOCS_OptBin
     "\n"
     "Returns\n"
     "  The bin map: variable -> list of bin labels, in the column order of the training data set."},
    {"OptBin_mp", TVX_OPT_BIN_TEXT TVX_SETTING_DOCS_OptBin
     "  cores: worker processes, one variable per task (None: the machine's processors less one, -n:\n"
     "      processors minus n); a training table of fewer than 200,000 cells (rows x variables) is\n"
     "      binned in the calling process.\n"
     "\n"
     "Returns\n"
     "  The bin map of OptBin, the same result."},
    {"MonoSuggest", TVX_MONO_SUGGEST_TEXT TVX_SETTING_DOCS_MonoSuggest
     "\n"
     "Returns\n"
     "  The suggestion map: variable -> suggestion, whose first item is the shape code."},
    {"MonoSuggest_mp", TVX_MONO_SUGGEST_TEXT TVX_SETTING_DOCS_MonoSuggest
     "  cores: worker processes (None: the machine's processors less one, -n: processors minus n); a\n"
     "      training table of fewer than 200,000 cells (rows x variables) is worked in the calling\n"
     "      process.\n"
     "\n"
     "Returns\n"
     "  The suggestion map of MonoSuggest, the same result."},
    {"MonoSuggest_EventProba",
     "The event rates behind the suggested shapes: per suggested variable, the event rate of each of its\n"
     "bins in each data set.\n"
     "\n"
     "Parameters\n"
     "  mono_suggests: the suggestion map (MonoSuggest); only its variables are read.\n"
     "  bins_stats: the bin statistics of one data use, data-set name -> bin-statistics map.\n"
     "\n"
     "Returns\n"
     "  A mapping variable -> table indexed by bin label with one column of event rates per data set\n"
     "  (a bin missing in a data set leaves its cell empty)."},
    {"get_bins_stats",
     "Bin statistics of every column of X that `bins` gives bins: per bin its counts (weighted when\n"
     "weights are given) and share, and with a target its event and non-event counts, event rate, WOE\n"
     "and the variable's information value (IV, repeated on each bin).\n"
     "\n"
     "Parameters\n"
     "  X: the variables, a table (pandas DataFrame).\n"
     "  y: the target, a Series over X's rows; None gives tables without the target's columns.\n"
     "  bins: bin map, variable -> list of bin labels (FreqBin, OptBin or your own); columns without\n"
     "      an entry are skipped.\n"
     "  weight: row weights, a Series over X's rows (at least 0); None weighs every row 1.\n"
     "  sync_bins: True writes a list that X widens (an outer bound moved out to the data) back into\n"
     "      `bins`.\n"
     "  y_label: {'unevent': value, 'event': value}, the raw target values; None means 0 and 1.\n"
     "\n"
     "Returns\n"
     "  The bin-statistics map: variable -> table, one row per bin numbered from 1, in X's column\n"
     "  order."},
    {"trans_woe_value",
     "Replaces each value by the WOE of its bin, for every variable of a bin-statistics map.\n"
     "\n"
     "Parameters\n"
     "  X: the data, a table holding a column for every variable of bins_stats.\n"
     "  bins_stats: bin-statistics map, variable -> table with the columns 'Bins' and 'woe' (from\n"
     "      get_bins_stats on the training data); its key order is the result's column order.\n"
     "  sync_bins: True replaces an entry of bins_stats by the table brought in line with X (labels\n"
     "      widened to X's values).\n"
     "\n"
     "Returns\n"
     "  The WOE table: one column per variable of bins_stats, X's rows."},
    {"trans_woe_value_mp",
     "trans_woe_value with one task per variable in a pool of worker processes, for large data: below\n"
     "200,000 cells (rows x variables), and on the pools of multiprocessing's contexts below about 26\n"
     "million, the calling process transforms the data.\n"
     "\n"
     "Parameters\n"
     "  X: the data, a table holding a column for every variable of bins_stats.\n"
     "  bins_stats: bin-statistics map, variable -> table with the columns 'Bins' and 'woe'.\n"
     "  sync_bins: True replaces an entry of bins_stats by the table brought in line with X.\n"
     "  cores: worker processes (None: the machine's processors less one, -n: processors minus n).\n"
     "\n"
     "Returns\n"
     "  The WOE table of trans_woe_value, the same result."},
    {"is_cate_bins",
     "Tells a categorical variable's bin labels from a numeric one's.\n"
     "\n"
     "Parameters\n"
     "  bins: a bin label list (texts, and lists for combine bins).\n"
     "\n"
     "Returns\n"
     "  True when the list holds a category bin ('<A,B>'), else None (never False)."},
    {"bins_stats_to_IV",
     "The information value of each variable of a bin-statistics map, as a ranking.\n"
     "\n"
     "Parameters\n"
     "  bins_stats: bin-statistics map computed with a target (its tables have the column 'IV').\n"
     "  asc: False puts the largest information value first, True the smallest.\n"
     "\n"
     "Returns\n"
     "  A Series variable -> information value, sorted."},
    {"repList",
     "The display text of a cell of a bin column: a combine bin (a list of labels) as its labels joined\n"
     "by ', '.\n"
     "\n"
     "Parameters\n"
     "  x: a bin label, or a list of them.\n"
     "\n"
     "Returns\n"
     "  The text for a list; any other x itself, unchanged."},
};

#undef TVX_FREQ_BIN_TEXT
#undef TVX_OPT_BIN_TEXT
#undef TVX_MONO_SUGGEST_TEXT

}  // namespace tvx::bins
