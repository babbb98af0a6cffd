"""Messages of the flow area: construction, the banner, the load and run message of every step,
and the notes of the data loading and the data accessor."""

MESSAGES = {
    # construction
    "0001": "Settings read from the instruction file %s.",
    "0002": "No instruction file given: the settings come from the keyword arguments alone.",
    "flow_mono_unknown": "The monotonicity setting mono of variable %s is %s, which is no shape code: use one of %s.",
    "flow_default_mono_unknown": "The monotonicity setting default_mono is %s, which is no shape code: use one of %s.",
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
    "1008": "The variable %s has no bin but its special values %s: the training data set %s holds no other "
            "value of it, while the data set %s of %s does, and bins made on the training data cannot place "
            "them. List %s in exclude_cols, or give it fewer special values (spec_value, default_spec_value).",
    "1009": "%s is not a pre-filter: the pre-filters are big_homogeneity, small_iv and big_miss.",
    "1010": "The pre-filter failed.",
    "1656": "one bin [%s]: the same WOE in every row, no information",
    "1655": "Step 8 has no variable to fit: the filters left out all %s variables of the training data set %s "
            "(%s). Loosen the thresholds of filters or fore_filters, or keep variables with user_save; the "
            "saved model of the last run stays as it was.",
    "1661": "The variable %s that %s keeps in the model holds one bin on the training data set %s (the same "
            "WOE in every row, no information): it is left out of the model, which could not be fitted with it.",
    "1662": "Step 8 has no variable to fit: every variable of user_set (%s) holds one bin on the training data "
            "set %s. Name variables of more than one bin in user_set, or leave it empty for the stepwise "
            "search; the saved model of the last run stays as it was.",
    "1663": "The variable %s separates the classes of the training data set %s completely (each of its bins "
            "holds events only or non-events only): a leak to check, such as a value recorded after the outcome.",
    "1664": "Step 8 fitted no model: the stepwise search let none of the %s candidate variables of the training "
            "data set %s enter (%s). Loosen that limit, or name variables in user_set; the records of the search "
            "are in %s, and the saved model of the last run stays as it was.",
    "1665": "%s turned down %s variables",
    "1665_one": "%s turned down %s variable",
    "1666": "The stepwise search on the data set %s fitted models with %s, which separates the classes "
            "completely: such a fit has no finite coefficients and its p-values mean nothing (a leak to check).",
    "1667": "The stepwise search on the data set %s fitted models that separate the classes completely (their "
            "variables together predict every record without error): such a fit has no finite coefficients and "
            "its p-values mean nothing.",
    "1668": "The stepwise search on the data set %s fitted models whose fit did not converge (%s fits): their "
            "coefficients and p-values cannot be trusted.",
    "1668_one": "The stepwise search on the data set %s fitted a model whose fit did not converge (%s fit): its "
                "coefficients and p-values cannot be trusted.",
    "1669": "The model holds %s, which separates the classes of the data set %s completely: its coefficients have "
            "no finite value and its scores rest on what may be a leak. Check the variable, or set pvalue_max to "
            "leave such fits out.",
    "1659": "%s: %s variables",
    "1660": "the training data set has no variable",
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
    "1492": "redo_bins_cols names %s, which is not a variable of the data set %s; did you mean %s? "
            "Nothing was re-binned.",
    # an instruction file that is not read
    "1600": "The instruction file %s cannot be read: %s.",
    # a value that other INI readers would cut at a spaced # or ; (this one reads it whole)
    "setting_spaced_comment_mark": "Instruction file %s, section [%s], setting %s: the value %s is read whole, its # "
                                   "or ; included (other INI readers take the text from a # or ; after a space "
                                   "as a comment); a comment goes on a line of its own.",
    "1601": "The instruction file is given by its path (a str, bytes or os.PathLike), not by a %s.",
    # settings that no reader knows
    "1611": "The instruction file has a section [%s] that no setting belongs to; did you mean [%s]?",
    "1612": "Section [%s] of the instruction file has an unknown setting %s; did you mean %s? "
            "(Values only used in ${...} references belong in [DEFAULT].)",
    "1613": "Section [%s] of the instruction file has the setting %s, which is read from another section; "
            "did you mean %s in section [%s]?",
    "1614": "Unknown keyword setting %s; did you mean %s?",
    # settings outside their valid range
    "1650": "Section [%s], setting %s: the value %s is out of range; it must be %s.",
    "setting_no_number": "Section [%s], setting %s: the value %s is no number; it must be %s.",
    "setting_no_list": "Section [%s], setting %s: the value %s is no list; it must be %s.",
    "description_file_unreadable": "Section [%s], setting %s: the variable description file %s cannot be read: %s. "
                                   "Give the path of a file of two columns, variable and description: "
                                   "comma-separated text (.csv or .txt) or a workbook.",
    "1651": "The setting %s = %s given to %s is out of range: it must be %s.",
    # settings of another kind than they take (a keyword setting, or one assigned on a built flow)
    "setting_kind": "Section [%s], setting %s takes %s, not %s.",
    "setting_not_plain": "Section [%s], setting %s takes %s, not %s: a setting holds plain values (None, "
                         "numbers, texts, and lists and mappings of them), which the settings snapshot keeps.",
    "setting_flag_text": "Section [%s], setting %s takes true or false, not the text %s: give True or False, or a "
                         "text the instruction file reads so (true, yes, on, 1 or false, no, off, 0).",
    # names that no module knows, or that name no column or data set (refused before anything is computed)
    "1693": "Section [%s], setting %s: %s is not %s; did you mean %s? The choices are %s.",
    "1694": "Section [%s], setting %s: %s holds %s, but the report workbook <model_name>_Report.xlsx must lie "
            "in the work space: give a plain name.",
    "start_argument_kind": "start's argument %s = %s is no step number: it must be %s.",
    "start_argument_range": "start's argument %s = %s is out of range: it must be %s.",
    "start_step_range": "a step from %s to 11, the first step to compute (the steps before it are read back; "
                        "load_step=k reads steps 1 to k back and computes nothing)",
    "end_step_range": "a step from %s to 11, the last step to run (an end_step below start_step reads the steps up "
                      "to it back and computes none; 0 runs no step)",
    "load_step_range": "a whole step from %s to 11, the last step to read back (0 reads none), or None or -1 (none: "
                       "start_step and end_step tell the steps)",
    # the call as it was asked (its arguments: "load_step=0", "6, 3"), then what it read back
    "start_runs_no_step": "start(%s) computed no step: %s.",
    "start_reads_no_step": "no step ran",
    "start_reads_step_1": "step 1 was read back from the work space",
    "start_reads_steps": "steps 1 to %s were read back from the work space",
    "data_folders_unknown_use": "use_data_file_path names %s, which is no data use: its keys are %s, each the "
                                "folder of its data use.",
    "data_folders_no_mapping": "use_data_file_path is %s, which is no mapping: assign a mapping of data use (%s) "
                               "to folder, or the folder settings.",
    "data_folders_two_folders": "use_data_file_path gives %s the folder %s, but %s was assigned the folder %s "
                                "since: keep one of the two (the folder setting %s, or the mapping's item).",
    "data_folder_missing": "The data folder %s of %s (setting %s) does not exist: set %s to the folder holding "
                           "its data files. Nothing was read or written.",
    "1698": "Section [%s], setting %s: %s",
    "1695": "Section [%s], setting %s names the column %s, which no data set has; did you mean %s? Correct the "
            "setting; the results saved earlier stay as they were.",
    "1696": "Section [%s], setting %s names the variable %s, which is no column of the training data set %s; did "
            "you mean %s? Correct the setting; the results saved earlier stay as they were.",
    "setting_names_no_variable": "Section [%s], setting %s names the variable %s, which the setting %s makes no variable (the "
            "flow leaves it out of the variables): remove it from one of the two; the results saved earlier stay "
            "as they were.",
    "1697": "Section [%s], setting %s names the data set %s, which was not loaded (the data sets are %s); did you "
            "mean %s? Correct the setting; the results saved earlier stay as they were.",
    # data sets refused by step 1 before its result is saved
    "1617": "The value is in the data set %s of %s.",
    "1617_many": "The values are in the data set %s of %s.",
    "data_faults": "The data sets hold %s faults, each to be mended before the data can be used:\n%s",
    "data_set_in_two_folders": "The data set name %s is held by more than one data folder: %s. Settings, filters "
                               "and reports name a data set by its name alone, so one would be measured in place "
                               "of the other: rename the file in all but one of the folders.",
    "data_set_lacks_variables": "The data set %s of %s lacks the variables %s of the training data set %s: every "
                                "data set is binned and scored by the training data's variables. Add the columns or "
                                "correct their titles in the data file, or list the variables in exclude_cols.",
    "data_set_lacks_variables_one": "The data set %s of %s lacks the variable %s of the training data set %s: every "
                                    "data set is binned and scored by the training data's variables. Add the column "
                                    "or correct its title in the data file, or list the variable in exclude_cols.",
    "lacking_variable_near": "%s (a column of a like title: %s)",
    "1621": "The data folder %s of %s holds no data files (.csv, .parquet or .pq): put the data sets there, "
            "or correct the setting %s.",
    "1622": "The model data folder %s holds no data set named %s (it holds %s): set train_data_name to the file "
            "name of the training data set without its ending, or correct model_data_file_path.",
    "1623": "The data set %s of %s has no target column %s, which the training data set and the validation data "
            "set (measure_data_name) must have: set y to the name of its target column, or add the column.",
    "1624": "The target column %s of the data set %s of %s holds %s rows whose value is neither of the two classes "
            "%s (non-event) and %s (event), such as %s: name the two target values in y_label "
            "({\"unevent\": ..., \"event\": ...}), or drop those rows from the data file.",
    "1624_one": "The target column %s of the data set %s of %s holds %s row whose value is neither of the two classes "
                "%s (non-event) and %s (event), such as %s: name the two target values in y_label "
                "({\"unevent\": ..., \"event\": ...}), or drop that row from the data file.",
    "target_typed": "The target column %s of the data set %s of %s was read as %s, not as the texts %s "
                    "(non-event) and %s (event) of y_label: it holds values such as %s. Set y_label to %s, or "
                    "store the target as text in the data file.",
    "1625": "The target column %s of the data set %s of %s is missing in %s rows: those rows must be dropped or "
            "labelled (%s or %s) in the data file, since a row without a class can be neither counted nor fitted.",
    "1625_one": "The target column %s of the data set %s of %s is missing in %s row: that row must be dropped or "
                "labelled (%s or %s) in the data file, since a row without a class can be neither counted nor fitted.",
    "1626": "The data set %s of %s has more than one column named %s: give each column its own name in the data "
            "file, since the flow reads columns by name.",
    "1627": "The data file %s has more than one column named %s: give each column its own name, since a repeat "
            "would be read as %s.1 and taken for a variable of its own.",
    "1640": "The data file %s is not UTF-8 text: the byte %s on line %s cannot be read as UTF-8 (the file is "
            "likely in another encoding, such as %s). Save it again as CSV in UTF-8, the one encoding data "
            "files are read in.",
    "csv_untitled_columns": "The data file %s has columns without a title, read as %s: a pandas export with "
                            "its row index (to_csv(index=True)) writes one first, and separators ending every "
                            "line make more. A column without a title would be binned as a variable: export the "
                            "file without the index (index=False) and without separators at the line ends, or "
                            "list %s in exclude_cols.",
    "parquet_untitled_columns": "The data file %s has a column without a title, read as %s: a column without a "
                                "title would be binned as a variable. Give it a title when writing the file, or "
                                "list %s in exclude_cols.",
    "parquet_index_named_as_column": "The data file %s keeps %s as its index (as a table written after set_index "
                                     "keeps a variable), which is read as the column it was, but another column or "
                                     "index level of the file has that name too: one of the two would be lost. "
                                     "Write the file with each column and index level named once (rename one of "
                                     "the two %s).",
    "nested_column": "The column %s of the data file %s holds %s, which cannot be binned or "
                     "counted: list %s in exclude_cols, or write its parts as columns of their own.",
    "csv_byte_order_mark": "The data file %s is %s text, as its byte-order mark says, not UTF-8. Save it again as "
                           "CSV in UTF-8, the one encoding data files are read in.",
    "csv_uneven_row": "Line %s of the data file %s holds %s fields where its header holds %s%s: every row must "
                      "hold one field per column, since the fields are read into the columns by place. %s",
    "csv_more_fields": "A value holding a comma must be quoted (\"1,5\", \"Smith, John\") when the file is "
                       "written: write it again with such values quoted, or give every column a title.",
    "csv_header_ends_in_separators": "The header's last %s fields have no title (separators ending the "
                                     "header line): remove them from the header.",
    "csv_fewer_fields": "Write the lacking fields into the row (a missing value as an empty field between two "
                        "commas), or drop the row.",
    "csv_cut_off": "That line is the last and has no line end: the file seems cut off (an interrupted export "
                   "or copy). Write or copy it again whole.",
    "csv_dropped_separator": "Line %s of the data file %s starts with a separator right after a blank line ended by a "
                             "lone carriage return (\\r, as old Mac files end lines): the CSV reader drops that "
                             "separator, so the row's values would move one column to the left%s. Remove the blank "
                             "line, or write the file again with \\n or \\r\\n line ends.",
    "csv_blanks_after_return": "Line %s of the data file %s starts with blanks after a line ended by a lone "
                               "carriage return (\\r, as old Mac files end lines): the CSV reader of pandas %s "
                               "misreads such a line (pandas 3 reads it as written). Write the file again with "
                               "\\n or \\r\\n line ends, or without the blanks starting the line.",
    "csv_ends_in_quotes": "The data file %s ends inside a quoted field opened on line %s: the file seems cut off "
                          "(an interrupted export or copy), or a quote is not closed. Write or copy it again whole.",
    "csv_no_line_end": "Warning: the last line of the data file %s (line %s) has no line end, as a file cut off "
                       "(an interrupted export or copy) ends: check that its last row is whole.",
    "csv_empty_extra_fields": "Note: the data file %s holds %s %s ending in empty fields beyond its header's %s "
                              "columns (the first on line %s, as some exporters end rows with a separator): "
                              "read with the header's columns.",
    "1641": "The data file %s reads as a single column titled %s: its columns seem separated by %s rather than by "
            "commas, as some spreadsheet programs write CSV. Save it again as CSV with commas between the columns.",
    "1628": "The column %s of the data set %s of %s holds text values such as %s, but it is not declared "
            "categorical: declare it in order_cate_vars or unorder_cate_vars, list it in exclude_cols if it is not "
            "a variable, set y (and y_label) if it is the target, or turn those values into numbers or empty cells "
            "in the data file.",
    "1629": "The column %s of the data set %s of %s holds dates or times (%s), which cannot be binned: list it in "
            "exclude_cols, or turn it into a number (for example an age in days) in the data file.",
    "1630": "The weight column %s (%s) of the data set %s of %s holds %s: a weight must be a number of at least "
            "0 (a weight of 0 leaves the row out of the counts and fits). Correct or drop those rows in the data "
            "file, or name another column in %s.",
    "1636": "The variable %s has no value in the training data set %s (every row is missing) but has values in "
            "the data set %s of %s: bins made on the training data cannot place them. List %s in exclude_cols, "
            "or fill it in the training data.",
    "1652": "The data set %s of %s (in the folder %s) has no rows: a data set without records can be neither "
            "binned nor compared. Put its records into its file, or remove the file from the folder.",
    "1653": "The target column %s of the training data set %s holds only the class %s (%s rows) and no row of the "
            "class %s: a model needs records of both classes. Check y and y_label, or train on data holding both "
            "outcomes.",
    "parquet_repeated_title": "The data file %s has more than one column named %s: give each column its own "
                              "name when writing the file, since the flow reads columns by name.",
    "data_folder_not_read": "Warning: the data folder %s holds entries that are not read as data sets: %s.",
    "1654": "The data file %s is empty (0 bytes): write the data set into it, or remove it from the folder.",
    "csv_no_record": "The data file %s holds no record, only blank lines, line ends or a byte-order mark: write "
                     "the data set into it, or remove it from the folder.",
    "csv_long_title_line": "The first record of the data file %s, which should hold the column titles, is longer "
                           "than 1 MiB (1,048,576 bytes), far beyond any header: the file seems to have no line "
                           "ends (or other ones than \\n, \\r\\n or \\r), or not to be a CSV file. Write it again "
                           "as CSV, one record a line, the titles first.",
    "csv_blanks_before_quote": "Line %s of the data file %s starts with blanks and then a quote: the CSV reader "
                               "takes that quote for a character of the field or for the start of a quoted field "
                               "depending on where the line falls in the file, so the line could be read as "
                               "other rows than written%s. Write the line without blanks before the quote, or "
                               "quote the whole field, blanks included.",
    "data_file_changed": "The data file %s changed while it was read (its size or modification time is not what "
                         "it was when the reading began), as a file still being written by an export or a copy "
                         "does: wait until it is written whole, then read it again.",
    "1657": "The weight column %s (%s) of the data set %s of %s holds text, such as %s, not numbers: store the "
            "weights as numbers in the data file, or name another column in %s.",
    "1691": "The column %s of the data set %s of %s holds numbers stored as text, such as %s, but it is not "
            "declared categorical, and a variable binned by number must hold numbers: store the column as numbers "
            "in the data file (or cast it to a number type when writing the Parquet file), declare %s in "
            "order_cate_vars or unorder_cate_vars if its values are codes, or list it in exclude_cols.",
    "1692": "The target column %s of the training data set %s holds %s rows of the class %s, but every one of them "
            "weighs 0 by the column %s (%s), so the counts and the fit see only the class %s: a model needs "
            "records of both classes. Give those rows weights above 0, or name another column in %s.",
    "1692_one": "The target column %s of the training data set %s holds %s row of the class %s, but it weighs 0 "
                "by the column %s (%s), so the counts and the fit see only the class %s: a model needs records of "
                "both classes. Give that row a weight above 0, or name another column in %s.",
    "1637": "Warning: the training data set %s holds few rows of the class %s of %s: %s rows, %s. Below %s rows "
            "per class, counted with or without weights, the bins' event rates and the model's p-values rest on "
            "too few records to be trusted.",
    "1637_one": "Warning: the training data set %s holds few rows of the class %s of %s: %s row, %s. Below %s rows "
                "per class, counted with or without weights, the bins' event rates and the model's p-values rest on "
                "too few records to be trusted.",
    "1638": "weighing %s by the column %s (%s)",
    "1639": "without weights",
    # weights refused wherever they are given: in the data sets or to a function directly
    "1631": "The weights %s (column %s) hold %s: a weight must be a number of at least 0 (a weight of 0 leaves "
            "the row out of the counts and fits). Correct or drop those rows, or give no weights.",
    "1632": "%s rows with a negative weight (such as %s)",
    "1632_one": "%s row with a negative weight (%s)",
    "1633": "%s rows with a missing weight",
    "1633_one": "%s row with a missing weight",
    "1634": "%s rows with an infinite weight",
    "1634_one": "%s row with an infinite weight",
    "1635": "The weights %s (column %s) must be numbers.",
    # saved step results and what they were computed from
    "1401": "The saved result of step %s is out of date (%s): recompute it and the steps after it, e.g. with %s.",
    "1402": "the results of steps %s changed since",
    "1402_one": "the result of step %s changed since",
    "3000": "the data sets %s it read changed since",
    "3000_one": "the data set %s it read changed since",
    "3001": "Data files changed since step 1 read them: %s. The later steps use the data as step 1 read "
            "them (its saved copy); start(1, %s) or dat_update(%s) reads them again.",
    "3002": "%s added",
    "3003": "%s removed",
    "3004": "%s changed",
    "1403": "settings %s changed since",
    "1403_one": "setting %s changed since",
    "1404": "Step %s has no saved result in the work space %s: compute it first, e.g. with %s.",
    "work_space_holds_no_results": "The work space %s holds no saved results (step %s has none to read back): "
                                   "check the setting work_space, which may name a misspelt or moved folder. Only "
                                   "to build a new model there, compute the steps, e.g. with %s.",
    "1405": "The work space %s is in use: %s runs there (process %s on host %s, started %s) and holds its lock "
            "file %s. Two flows writing to one work space would mix their results: wait until it ends. If that "
            "process is gone (a process on another host cannot be checked from here), remove the lock file and "
            "try again.",
    "1406": "The work space %s was locked by process %s on host %s (started %s), which no longer runs: its lock "
            "is taken over.",
    "1407": "The work space %s holds a lock file %s that cannot be read (%s): another flow may be starting there. "
            "If no flow runs on it, remove the lock file and try again.",
    "1408": "The lock file %s cannot be made in the work space %s (%s): the flow does not run unlocked, since a "
            "second flow on the same folder would mix its results. Use a folder that allows exclusive file "
            "creation, or check its permissions.",
    "1409": "The saved result of step %s, %s, is damaged (%s): compute it again, e.g. with %s.",
    "1410": "its content differs from what the step wrote",
    "1411": "The saved result of the reject inference, %s, is damaged (%s): compute it again, e.g. with "
            "start(11, 11).",
    "1412": "The lock file %s could not be written in the work space %s (%s): it is removed again and nothing "
            "ran. Free the space or check the folder, and try again.",
    "1413": "This concerns %s in the work space %s.",
    "1414": "The record of step %s, %s, is damaged (%s): its checks cannot be trusted, so compute the step "
            "again, e.g. with %s.",
    "1415": "it does not read: %s",
    "1416": "it is incomplete",
    "1417": "its content differs from what was written",
    "1419": "The save of step %s was interrupted before it completed, so its result %s is not the one its "
            "record names: compute the step again, e.g. with %s.",
    "result_without_record": "The saved result of step %s, %s, has no record (%s is missing), while the work space "
                             "holds the records of this version: the file was not saved by a step of this work "
                             "space's runs (a file of another run, or one put there), so it is not read, since "
                             "reading it would run what it holds. Compute it again, e.g. with %s.",
    "set_without_record": "The saved result of the reject inference, %s, has no record (%s is missing), while the "
                          "work space holds the records of this version: it is not read. Compute it again, e.g. "
                          "with start(11, 11).",
    "1420": "The save of the reject inference's results was interrupted before it completed (their record %s "
            "tells so), so its files may belong to two runs: compute them again, e.g. with start(11, 11).",
    "0466": "Steps %s to 10 still hold results of the earlier bins or data: run start(%s, 10) to refresh them.",
    "results_current": "Steps %s to 10 hold results of the data and settings as they are now: nothing needs to run.",
    "1461": "%s has no data folder: set %s (in the instruction file or as a keyword setting) before loading it.",
    "1462": "%s is not a data use: the data uses are modelData, perfData, psiData, ootData and rejData.",
    "1463": "The data set %s lacks the columns %s that the trained bins and WOE tables need: add them to its "
            "file or leave the data set out of its folder.",
    "1464": "The data set %s cannot be scored: it lacks the model variables %s.",
    "1531": "The data set %s holds no value of the model variable %s in any row: every row is counted in, and "
            "gets the WOE and the points of, the bin its missing values join.",
    "1465": "The reject data are not loaded (no data set %s under rejData): set reject_data_file_path and load "
            "them with dat_update(['rejData']), or run the flow again from step 1.",
    "1466": "reject_train_data_name is not set: name the data set of the reject folder that the reject "
            "inference trains on.",
    "1710": "The special value %s of the variable %s has no row in the training data set: its %s rows in the "
            "data set %s join no interval but form a bin of their own, with WOE 0 and the scorecard's neutral "
            "points for it.",
    "1710_one": "The special value %s of the variable %s has no row in the training data set: its %s row in the "
                "data set %s joins no interval but forms a bin of its own, with WOE 0 and the scorecard's neutral "
                "points for it.",
    "1714": "The training data set holds no missing value of the variable %s: the %s rows of the data set %s "
            "that miss it are scored in the bin %s (the first of the largest event rate in training), with its WOE "
            "and points, and are counted with its rows in the statistics row %s.",
    "1714_one": "The training data set holds no missing value of the variable %s: the %s row of the data set %s "
                "that misses it is scored in the bin %s (the first of the largest event rate in training), with its "
                "WOE and points, and is counted with its rows in the statistics row %s.",
    # texts the workbooks cannot hold, names the flows keep, names too long for the file system
    "3300": "The data set name %s of %s (a file of the data folder %s) holds a control character, which a "
            "sheet title of a workbook cannot hold and a screen does not show: rename the file.",
    "3301": "The data set name %s of %s (a file of the data folder %s) is reserved: the reject flow names its "
            "synthesized data set %s. Rename the file.",
    "3302": "The data set %s of %s has the column titles %s, holding characters that a workbook cell cannot hold "
            "(control characters): rename the columns.",
    "3302_one": "The data set %s of %s has the column title %s, holding a character that a workbook cell cannot "
                "hold (a control character): rename the column.",
    "3303": "The column %s of the data set %s of %s holds values such as %s, with characters that a workbook cell "
            "cannot hold (control characters): replace them in the data.",
    "3303_one": "The column %s of the data set %s of %s holds the value %s, with a character that a workbook cell "
                "cannot hold (a control character): replace it in the data.",
    "3304": "Section [%s], setting %s: the longest file named by it, %s, is %s bytes long, but a file name in the "
            "work space holds at most %s bytes: shorten the name by %s bytes.",
    "3305": "The variable description file %s holds in its line %s the description %s, with a character that a "
            "workbook cell cannot hold (a control character): replace it in the file.",
    "3307": "The data set names %s differ only in the Unicode form of their letters (%s): they look the same in "
            "every message and sheet, so one would be taken for the other. Rename all but one of the files.",
    "3103": "Data set %s holds no events: its WOE and IV are undefined and are left blank; the filters that read "
            "the IV leave it out.",
    "3104": "Data set %s holds no non-events: its WOE and IV are undefined and are left blank; the filters that "
            "read the IV leave it out.",
    "3105": "The filter %s leaves the data set %s out: its IV is undefined there (one class only), so no "
            "variable is judged by it.",
    "3108": "Step 8 has no variable to fit: all %s variables of the training data set %s hold one bin (%s). At a "
            "low event rate the least event-rate step between bins (rate_gain_min, default_rate_gain_min) can leave "
            "every variable with one bin, as step 5 then says: lower it well below the training event rate and run "
            "step 5 again. user_save cannot keep a variable of one bin; the saved model of the last run stays as it "
            "was.",
    "3111": "%s variables of the training data set %s hold one bin and were left out before the search: at a low "
            "event rate the least event-rate step between bins (rate_gain_min, default_rate_gain_min) can leave "
            "variables with one bin, as step 5 then says; lower it well below the training event rate and run step 5 "
            "again before loosening a limit of the search.",
    "3111_one": "%s variable of the training data set %s holds one bin and was left out before the search: at a low "
                "event rate the least event-rate step between bins (rate_gain_min, default_rate_gain_min) can leave "
                "variables with one bin, as step 5 then says; lower it well below the training event rate and run "
                "step 5 again before loosening a limit of the search.",
    "3110": "The stepwise search on the data set %s fitted models whose fit did not converge (%s fits): their "
            "coefficients and p-values cannot be trusted. Candidates with a bin of one class (no events or no "
            "non-events), whose rows their WOE sets apart, which keeps a fit from settling: %s.",
    "3110_one": "The stepwise search on the data set %s fitted a model whose fit did not converge (%s fit): its "
                "coefficients and p-values cannot be trusted. Candidates with a bin of one class (no events or no "
                "non-events), whose rows their WOE sets apart, which keeps a fit from settling: %s.",
    "vectors_unknown": "Warning: the environment variable TAVIX_VECTORS holds %s, which names no level of the "
                       "vector units (it may be %s, in any case): the kernels run at the best level this "
                       "processor has, %s.",
    "vectors_lacking": "Warning: the environment variable TAVIX_VECTORS asks for the level %s, which this processor "
                       "lacks: the kernels run at the best level it has, %s.",
}
