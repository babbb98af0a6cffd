// What the loaded data sets must be before a flow saves them: the later steps read them by column
// name and bin every column that is not set aside, so a data set they would misread is refused
// here, with a message naming the data set, the column and the setting that fixes it.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::flow {

namespace py = pybind11;

// The data sets of one folder, through `loader` (ScoreCard's `load_all_files`). The package's own
// loader (tvx::is_own) reads the declared categorical variables (the keys of `order_cate_vars` and
// the members of `unorder_cate_vars`) as text, as written in the file, so that codes such as "01" and
// "1" stay two categories, and so the target where y_label names its classes as texts; it gets
// `exclude_cols` too, and refuses a column without a title or of lists or records that the setting
// does not list. A loader put in its place gets the folder alone, as it always did.
// Decimal columns come back as float64 (decimal_numbers), except the categorical variables and
// the columns of `exclude_cols` and `y_stat_group_cols`.
py::object load_data_folder(py::handle self, py::handle loader, py::handle path);

// Checks the nest `datas` (data use -> data-set name -> table) just loaded from the folders of
// `use_data_file_path`: every folder holds a data set and the model folder the training data set
// `train_data_name`; no data-set name is held by two folders; every column, variable and data set a
// setting names is there (Config.check_names); every data set has rows; no table repeats a column
// name; the training data set and the validation data set `measure_data_name` have the target `y`;
// every target column outside the reject use (whose records have no outcome) holds only the two
// classes (those of `y_label`, else 0 and 1) and no missing value; every weight column (of
// `sample_weight_col`, `fit_weight_col`, `measure_weight_col`) holds numbers (not text) of at least
// 0, none missing or infinite; every data set holds every variable of the training data set; every
// variable column holds numbers (not text, even text that reads as numbers), or, when declared in
// `order_cate_vars` / `unorder_cate_vars`, categories that a bin label can carry; the training data
// set holds rows of both classes, each with a row of positive sample and fit weight; and no
// variable is empty in the training data set while another data set fills it. A nest without
// `model_use` (a data update before step 1) skips the training data set's checks. Raises
// ValueError and changes nothing: the names held by two folders all at once, the faults of the
// variables (lacking, or holding what they cannot) all at once over every data set, any other
// fault on its own.
void check_loaded_datas(py::object self, py::handle datas, py::handle model_use, py::handle reject_use);

// Fewest rows per target class of the training data set, counted plainly and by each weight,
// below which step 1 warns: about ten rows of each class per model variable are needed for the
// fitted coefficients and their p-values to be trusted, so a card of five variables needs fifty.
constexpr long kMinClassRows = 50;

// Prints a warning line for each target class of the training data set (`train_data_name` under
// `model_use`) holding fewer than kMinClassRows rows, unweighted or by the sample or fit weight.
// Warns only: the data are kept.
void warn_small_classes(py::object self, py::handle datas, py::handle model_use);

}  // namespace tvx::flow
