"""Messages of the flow area: construction, the banner, the load and run message of every step,
and the notes of the data loading and the data accessor."""

MESSAGES = {
    # construction
    "0001": "Settings read from the instruction file %s.",
    "0002": "No instruction file given: the settings come from the keyword arguments alone.",
    # banner, printed in the order 0130, 0131, 0136, 0141, 0142, 0137
    "0130": "============================================================",
    "0131": "  tavix: credit scorecard modelling flow",
    "0136": "  version %s",
    "0141": "  steps: 1 data, 2 frequency bins, 3 pre-filter, 4 monotonicity, 5 optimal bins, 6 WOE,",
    "0142": "         7 filter, 8 stepwise regression, 9 scorecard, 10 report, 11 reject inference",
    "0137": "============================================================",
    # load branch of steps 1 to 11 (the saved results are read back from the work space)
    "0121": "Step %s: data sets read back from the work space.",
    "0122": "Step %s: equal-frequency bins read back from the work space.",
    "0123": "Step %s: pre-filter results read back from the work space.",
    "0124": "Step %s: monotonicity suggestions read back from the work space.",
    "0125": "Step %s: optimal bins read back from the work space.",
    "0126": "Step %s: WOE tables read back from the work space.",
    "0127": "Step %s: filter results read back from the work space.",
    "0128": "Step %s: stepwise model read back from the work space.",
    "0129": "Step %s: scorecard read back from the work space.",
    "0161": "Step %s: scores read back from the work space.",
    "0164": "Step %s: reject inference results read back from the work space.",
    # run branch of steps 1 to 11
    "0003": "Step %s: loading the data sets.",
    "0008": "Step %s: equal-frequency binning.",
    "0036": "Step %s: pre-filtering the variables.",
    "0011": "Step %s: suggesting the monotonicity of the variables.",
    "0012": "Step %s: optimal binning.",
    "0019": "Step %s: WOE transformation.",
    "0021": "Step %s: filtering the variables.",
    "0024": "Step %s: stepwise logistic regression.",
    "0031": "Step %s: building the scorecard.",
    "0032": "Step %s: scoring the data sets and writing the report.",
    "0165": "Step %s: reject inference.",
    # notes attached to failures
    "1004": "Loading the data sets of %s from the folder %s failed.",
    "1006": "Splitting the data set %s into variables, target and weights failed.",
    # binning and filter steps
    "0181": "Equal-frequency binning finished.",
    "0182": "Optimal binning finished.",
    "1007": "Widening the bins of the variable %s over the data sets failed.",
    "1009": "%s is not a pre-filter: the pre-filters are big_homogeneity, small_iv and big_miss.",
    "1010": "The pre-filter failed.",
    "1020": "The WOE transformation of the data set %s failed.",
    "2015": "No constraint",
    "2016": "Automatic",
    "2017": "Linear",
    "2018": "U-shaped",
    "Vars": "Vars",
    "SN": "SN",
    "Suggested monotonicity": "Suggested monotonicity",
    "Monotonicity of user Settings": "Monotonicity of user Settings",
    # re-binning and data update
    "0033": "The bins to redo are neither in memory nor saved in the work space: re-binning stops here.",
    "0034": "The data sets are neither in memory nor saved in the work space: nothing is re-binned.",
    "0035": "Updating the data sets.",
    "0037": "The data sets and their statistics are updated.",
    # saved step results and what they were computed from
    "1401": "The saved result of step %s is out of date (%s): recompute it and the steps after it, e.g. with %s.",
    "1402": "the result of step(s) %s changed since",
    "1403": "setting(s) %s changed since",
    "1404": "Step %s has no saved result in the work space %s: compute it first, e.g. with %s.",
    "0466": "Steps %s to 10 still hold results of the earlier bins or data: run start(%s, 10) to refresh them.",
    "1461": "%s has no data folder: set %s (in the instruction file or as a keyword setting) before loading it.",
    "1462": "%s is not a data use: the data uses are modelData, perfData, psiData, ootData and rejData.",
    "1463": "The data set %s lacks the columns %s that the trained bins and WOE tables need: add them to its "
            "file or leave the data set out of its folder.",
    "1464": "The data set %s cannot be scored: it lacks the model variables %s.",
    "1465": "The reject data are not loaded (no data set %s under rejData): set reject_data_file_path and load "
            "them with dat_update(['rejData']), or run the flow again from step 1.",
    "1466": "reject_train_data_name is not set: name the data set of the reject folder that the reject "
            "inference trains on.",
}
