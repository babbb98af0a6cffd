// Docstrings of module Category (signatures come from the registration).
#pragma once

#include "docstrings.hpp"

namespace tvx::category {

// Pairs each public Python name with its docstring. The names are the Python ones registered in
// module.cpp, such as numInterval_to_cateBin, not the C++ function names. There are three entries:
// cate_to_num, numInterval_to_cateBin and cate_to_cateBin. The underscore helpers have no entry
// here and carry their short texts in their own m.def calls. Each text describes parameters and
// return values only, because the signature shown to users comes from the registration.
inline constexpr tvx::Doc kDocs[] = {
    {"cate_to_num",
     "Codes one categorical variable as the integers 1, 2, ... so that it can be binned like a number:\n"
     "ordered categories in their order (order_list, else sorted), unordered ones by event rate.\n"
     "Special values get no code; categories the encoder does not name (first seen later, or merged as\n"
     "too small) are the wildcard, which shares a code as no_wild_treat says.\n"
     "\n"
     "Parameters\n"
     "  dat: the variable's values (a Series, or another sequence).\n"
     "  is_order: True for an ordered variable, False for an unordered one (coded by event rate).\n"
     "  spec_value: special-value groups left uncoded, such as ['{-999}'].\n"
     "  wild: the wildcard category's text.\n"
     "  no_wild_treat: the code the wildcard shares when it has none of its own: 'L' the first, 'H' the\n"
     "      last, 'M' the middle one (the upper of two), 'm' the middle one (the lower of two).\n"
     "  order_list: an ordered variable's categories in order (may name the wildcard); None sorts them.\n"
     "  letter_asc: without order_list, True gives the smallest value code 1, False the largest.\n"
     "  y: the target, a Series over dat's rows (needed for an unordered variable).\n"
     "  y_label: {'unevent': value, 'event': value}, the raw target values; None means 0 and 1.\n"
     "  weight: row weights, a Series over dat's rows; None weighs every row 1.\n"
     "  unorder_combine_thv: an unordered variable's share below which a category is merged into the\n"
     "      wildcard; None merges nothing.\n"
     "  prob_asc: an unordered variable's order: True gives the lowest event rate code 1.\n"
     "\n"
     "Returns\n"
     "  (codes, encoder): the coded Series (special values unchanged) and the encoder, a Series\n"
     "  category -> code."},
    {"numInterval_to_cateBin",
     "Turns a bin found on the codes back into a category bin: the categories whose codes it holds.\n"
     "\n"
     "Parameters\n"
     "  encoder: the category encoder of cate_to_num (category -> code).\n"
     "  numer_interval: an interval label over the codes such as '[1,3)', a special-value group, or a\n"
     "      combine bin (a list of them).\n"
     "\n"
     "Returns\n"
     "  The category bin text such as '<A,B>' (a special-value group unchanged), or a new list for a\n"
     "  combine bin."},
    {"cate_to_cateBin",
     "The bin of one raw value of a categorical variable.\n"
     "\n"
     "Parameters\n"
     "  x: the value (None, NaN and the text 'None' count as missing).\n"
     "  cate_bins: the variable's bin label list: category bins such as '<A,B>', special-value groups\n"
     "      and combine bins.\n"
     "  wild: the wildcard category's text; the bin naming it takes every category no other bin names.\n"
     "\n"
     "Returns\n"
     "  The element of cate_bins holding x (the label, or the combine bin's list itself), or None."},
};

}  // namespace tvx::category
