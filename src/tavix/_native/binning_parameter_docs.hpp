// The docstring lines of the settings among the public binning functions' parameters (the same
// for a function and its pool twin), one per setting in parameter order, worded as the settings
// table of src/tavix/Config.py describes them;
// written by scripts/gen-settings-headers: do not edit, rerun it (the test suite fails while this
// file differs from what the table gives).
#pragma once

#define TVX_SETTING_DOCS_FreqBin \
    "  y_label: target values, {\"unevent\": value, \"event\": value}; None when the target is already\n      0/1.\n" \
    "  freqBin_cnt: number of equal-frequency bins.\n" \
    "  spec_value: per variable: list of special-value groups, e.g. [\"{-999}\", \"{-997,-998}\"].\n" \
    "  default_spec_value: special-value groups of unlisted variables.\n" \
    "  order_cate_vars: ordered categorical variables: variable -> list of its categories in order\n      (or None: sorted).\n" \
    "  unorder_cate_vars: unordered categorical variables: variable -> share below which small\n      categories are merged (or None).\n" \
    "  no_wild_treat: per variable: code of unseen categories, \"L\", \"H\", \"M\" or \"m\".\n" \
    "  default_no_wild_treat: code of unseen categories for unlisted variables.\n"

#define TVX_SETTING_DOCS_OptBin \
    "  y_label: target values, {\"unevent\": value, \"event\": value}; None when the target is already\n      0/1.\n" \
    "  mono: per variable: shape of the event rate, one of \"N\", \"A\", \"L\", \"L+\", \"L-\", \"U\" (a\n      suggestion such as \"Uu\" or \"Un\" is not a code).\n" \
    "  default_mono: shape of unlisted variables, one of the codes of mono.\n" \
    "  distr_min: per variable: least share of a bin.\n" \
    "  default_distr_min: least share of a bin for unlisted variables.\n" \
    "  rate_gain_min: per variable: least event-rate difference of neighbouring bins.\n" \
    "  default_rate_gain_min: least event-rate difference for unlisted variables.\n" \
    "  bin_cnt_max: per variable: most bins (None: no limit).\n" \
    "  default_bin_cnt_max: most bins of unlisted variables (None: no limit).\n" \
    "  spec_value: per variable: list of special-value groups, e.g. [\"{-999}\", \"{-997,-998}\"].\n" \
    "  default_spec_value: special-value groups of unlisted variables.\n" \
    "  spec_distr_min: per variable: least share of a special-value bin (a number, or group ->\n      number).\n" \
    "  default_spec_distr_min: least share of a special-value bin for unlisted variables (None: never\n      merged).\n" \
    "  spec_comb_policy: per variable: merge policy of small special-value bins (a letter, or group\n      -> letter).\n" \
    "  default_spec_comb_policy: merge policy for unlisted variables (\"N\": no merge).\n" \
    "  order_cate_vars: ordered categorical variables: variable -> list of its categories in order\n      (or None: sorted).\n" \
    "  unorder_cate_vars: unordered categorical variables: variable -> share below which small\n      categories are merged (or None).\n" \
    "  no_wild_treat: per variable: code of unseen categories, \"L\", \"H\", \"M\" or \"m\".\n" \
    "  default_no_wild_treat: code of unseen categories for unlisted variables.\n" \
    "  cust_bins: per variable: bin label list given by the user.\n" \
    "  optBin_prcs: speed/precision level of the optimal-bin search: 1, 2 or 3.\n"

#define TVX_SETTING_DOCS_MonoSuggest \
    "  spec_value: per variable: list of special-value groups, e.g. [\"{-999}\", \"{-997,-998}\"].\n" \
    "  default_spec_value: special-value groups of unlisted variables.\n" \
    "  order_cate_vars: ordered categorical variables: variable -> list of its categories in order\n      (or None: sorted).\n" \
    "  unorder_cate_vars: unordered categorical variables: variable -> share below which small\n      categories are merged (or None).\n" \
    "  no_wild_treat: per variable: code of unseen categories, \"L\", \"H\", \"M\" or \"m\".\n" \
    "  default_no_wild_treat: code of unseen categories for unlisted variables.\n" \
    "  y_label: target values, {\"unevent\": value, \"event\": value}; None when the target is already\n      0/1.\n"
