// Docstrings of module ScoreCard: the modelling flow and the scorecard functions (signatures come
// from the registration; the flow's steps keep the texts they are registered with).
#pragma once

#include "docstrings.hpp"

namespace tvx::scorecard {

// Each entry pairs a registered name (the class, "Class.method" or a module function) with its
// docstring text, so these texts state what the code is expected to keep. The make_card text's
// numbers can be traced: with base_points 600, base_event_rate 0.2 and pdo 20, B = 20 / ln 2 ≈
// 28.85 and A = 600 + B ln(0.25) = 600 − 40 = 560, because ln 0.25 = −2 ln 2. A row whose log-odds
// are ln 0.25 then scores 560 − B·ln 0.25 = 600. Each doubling of the odds lowers the score by
// B·ln 2 = 20.
inline constexpr tvx::Doc kDocs[] = {
    {"CardFlow",
     "The modelling flow: from data folders to a scorecard and its report in eleven steps (data,\n"
     "equal-frequency bins, pre-filter, shape suggestion, optimal bins, WOE, variable filter, stepwise\n"
     "logistic regression, scorecard, report, reject inference), each saving its result in the work\n"
     "space so that a later run can resume from any step.\n"
     "\n"
     "Building the flow reads the settings and creates the work space; it loads and computes nothing\n"
     "(call start). Every setting becomes an attribute of its own name; tavix.Config lists them all.\n"
     "\n"
     "Parameters\n"
     "  inst_file: path of the instruction file (INI, extended interpolation; relative folders are\n"
     "      taken from the file's folder), or None for keyword settings alone.\n"
     "  encoding: the instruction file's text encoding; 'utf-8' also reads a file with a byte-order\n"
     "      mark.\n"
     "  kwargs: settings by name (work_space='out', no_cores=-2, ...), which win over the file; a name\n"
     "      that is no setting is refused with a TypeError.\n"
     "\n"
     "Example\n"
     "  flow = CardFlow('instructions.ini', no_cores=-2)\n"
     "  flow.start()              # steps 1 to 10\n"
     "  flow.start(load_step=9)   # reads steps 1 to 9 back: flow.card, flow.clf, flow.optbins_stat"},
    {"CardFlow.start",
     "Runs the steps: those below start_step read their saved results back from the work space, those\n"
     "from start_step to end_step compute and save theirs, later ones do nothing. A run that computes\n"
     "holds the work space's lock: a second flow on the same work space refuses meanwhile. A saved\n"
     "result whose settings or earlier results have changed is refused, naming the start call that\n"
     "computes it again.\n"
     "\n"
     "Parameters\n"
     "  start_step: first step to compute (1 to 11).\n"
     "  end_step: last step to compute (start_step to 11); 11 adds the reject inference.\n"
     "  load_step: when given (not None or -1), steps 1 to load_step (1 to 11) read their results\n"
     "      back and nothing is computed; start_step and end_step are then ignored.\n"
     "  A value outside its range is refused before anything runs, naming the argument.\n"
     "\n"
     "Returns\n"
     "  None; the results are attributes of the flow (datas, train_optbins, optbins_stat, woes, clf,\n"
     "  card, preds, ...) and files of the work space."},
    {"CardFlow.dat_update",
     "Reloads the data sets of some data uses from their folders and, unless only_dat is true,\n"
     "recomputes their bin statistics with the trained bins and their WOE tables; the updated results\n"
     "are written back to the work space. Every use must have a folder setting, every data set must\n"
     "hold the variables of the training data set (the trained ones named first, once WOE tables\n"
     "exist) and meet the rules of step 1: all are checked before anything changes.\n"
     "Ends by printing the start call that refreshes the later steps. Holds the work space's lock\n"
     "while it runs.\n"
     "\n"
     "Parameters\n"
     "  dat_uses: the data uses to reload, a list of keys such as ['ootData'] (modelData, perfData,\n"
     "      psiData, ootData, rejData).\n"
     "  only_dat: True reloads the data alone, leaving statistics and WOE tables as they were.\n"
     "\n"
     "Returns\n"
     "  None."},
    {"CardFlow.gen_bins_stat",
     "Bin statistics of chosen data sets with the given bins.\n"
     "\n"
     "Parameters\n"
     "  bins: bin map, variable -> list of bin labels (such as train_optbins); a list that a data set\n"
     "      widens (an outer bound moved out to its data) is written back into it.\n"
     "  dat_uses: the data uses to compute, a collection of keys; None for every use of datas.\n"
     "  dat_names: the data-set names to compute; None for every data set.\n"
     "\n"
     "Returns\n"
     "  The bin-statistics nest: data use -> data-set name -> variable -> bin-statistics table\n"
     "  (counts, event rate, WOE and IV per bin)."},
    {"CardFlow.write_bins_stat",
     "Writes a bin-statistics nest as a workbook, one sheet per data set named <data set>(<data use>)\n"
     "cut to 31 characters, the variables' tables one below the other; replaces an existing file.\n"
     "\n"
     "Parameters\n"
     "  path: the workbook's file path (.xlsx).\n"
     "  bins_stat: bin-statistics nest, data use -> data-set name -> variable -> table (as\n"
     "      gen_bins_stat returns it).\n"
     "\n"
     "Returns\n"
     "  None."},
    {"make_card",
     "The scorecard of a fitted stepwise logistic model: for each model variable the points of each of\n"
     "its bins, -B * woe * coef + (A - B * intercept) / n rounded to whole points (halves to even),\n"
     "where B = pdo / ln 2, A = base_points + B * ln(base_event_rate / (1 - base_event_rate)) and n is\n"
     "the number of model variables. A row whose predicted event odds are those of base_event_rate\n"
     "scores base_points (give or take the rounding), and each doubling of the odds costs pdo points.\n"
     "\n"
     "Parameters\n"
     "  base_points: the score at the base event rate, such as 600.\n"
     "  base_event_rate: the event rate (strictly between 0 and 1) that scores base_points.\n"
     "  pdo: points to double the odds: the fall of the score when the event odds double.\n"
     "  clf: the fitted model (Pathfit.LogisticReg); its intercept_ and coef_ are read.\n"
     "  bins_stat: bin-statistics map (variable -> table, from Bins.get_bins_stats on the training\n"
     "      data) holding every model variable; its columns 'Bins' and 'woe' are read.\n"
     "\n"
     "Returns\n"
     "  The card: a new mapping, model variable -> table of the columns 'Bins' (bin labels) and\n"
     "  'Points' (floats without fraction), one row per bin."},
    {"get_X_score",
     "Scores a table with a scorecard: the points of each value's bin, variable by variable, and each\n"
     "row's total. Only the columns of X that are card variables count, in X's column order; card\n"
     "variables that X lacks are left out of every total, and a printed line names them. A column of\n"
     "text for a variable of interval bins is refused with a TypeError naming the column.\n"
     "\n"
     "Parameters\n"
     "  card: scorecard map, variable -> table of 'Bins' and 'Points' (make_card, CardFlow.card).\n"
     "  X: table (pandas DataFrame) with one column per variable, values as in the training data.\n"
     "  cores: accepted for the flow's calls and not used: scoring runs in the calling thread.\n"
     "  err_handle: function of a variable's points (a Series) giving the points of a value that fits\n"
     "      none of its bins; by default numpy.min, the variable's smallest points.\n"
     "\n"
     "Returns\n"
     "  (points, score): a table of the points with one column per scored variable and X's rows, and\n"
     "  a Series of each row's total score."},
    {"get_row_score",
     "Score of one record: the sum, over the card's variables, of the points of the bin holding\n"
     "row[variable]. A value that fits none of a variable's bins gets err_handle of its points and a\n"
     "printed line. Widened bin labels are written into the card.\n"
     "\n"
     "Parameters\n"
     "  card: scorecard map, variable -> table of 'Bins' and 'Points' (make_card, CardFlow.card).\n"
     "  row: the record, read as row[variable] for each card variable (a Series or a mapping).\n"
     "  err_handle: function of a variable's points (a Series) giving the points of a value that fits\n"
     "      none of its bins; by default numpy.min, the variable's smallest points.\n"
     "\n"
     "Returns\n"
     "  The score, a number (0 for a card without variables)."},
};

}  // namespace tvx::scorecard
