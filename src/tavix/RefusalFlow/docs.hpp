// Docstrings of module RefusalFlow (signatures come from the registration; the steps keep the texts
// they are registered with).
#pragma once

#include "docstrings.hpp"

namespace tvx::refusal {

// Each entry pairs a dotted name, the class or Class.method, with its text, and tvx::document
// applies the whole table at the end of the module's registration. The CardRej text restates the
// loop's stop rule: two non-improving iterations in a row, counted by stall in loop.cpp, or
// rej_iter_num reached. write_bins_stat is registered in module.cpp with no text of its own, so
// this entry is its only docstring. A key that no longer matches a registered name (after a
// rename, say) has to be changed here together with the registration.
inline constexpr tvx::Doc kDocs[] = {
    {"CardRej",
     "The reject-inference flow: builds a synthesized training data set from the training rows and\n"
     "every reject row twice (as a non-event and as an event, weighted by the previous model's\n"
     "probabilities), bins, filters and fits it again, and repeats until two iterations in a row do\n"
     "not improve the model or rej_iter_num is reached.\n"
     "CardFlow.start(11, 11) builds and runs it on a finished run; its results go to the work space\n"
     "as rej_* files and <model_name>_Report[REJECT].xlsx.\n"
     "\n"
     "Parameters\n"
     "  init_clf: the base model, a fitted Pathfit.LogisticReg (CardFlow.clf).\n"
     "  init_optbins_stat_train: the training data set's optimal-bin statistics map, variable ->\n"
     "      table (held, not copied).\n"
     "  datas: the data-set nest, data use -> data-set name -> table (held, not copied; the\n"
     "      synthesized data set is written into it); None loads it from the data folders.\n"
     "  inst_file: path of the instruction file, or None.\n"
     "  encoding: the instruction file's text encoding.\n"
     "  kwargs: settings by name, which win over the file."},
    {"CardRej.gen_bins_stat",
     "Bin statistics of chosen data sets of the reject flow with the given bins.\n"
     "\n"
     "Parameters\n"
     "  bins: bin map, variable -> list of bin labels; a list that a data set widens is written back.\n"
     "  dat_uses: the data uses to compute, a collection of keys; None for every use.\n"
     "  dat_names: the data-set names to compute; None for every data set.\n"
     "\n"
     "Returns\n"
     "  The bin-statistics nest: data use -> data-set name -> variable -> bin-statistics table."},
    {"CardRej.write_bins_stat",
     "Writes a bin-statistics nest as a plain workbook, one sheet per data set named\n"
     "<data set>(<data use>) cut to 31 characters; replaces an existing file.\n"
     "\n"
     "Parameters\n"
     "  path: the workbook's file path (.xlsx).\n"
     "  bins_stat: bin-statistics nest, data use -> data-set name -> variable -> table.\n"
     "\n"
     "Returns\n"
     "  None."},
};

}  // namespace tvx::refusal
