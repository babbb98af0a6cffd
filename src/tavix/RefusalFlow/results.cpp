// The reject flow's results in its work space: the dump (two plain bin-statistics workbooks and
// eight result files), its reloading, and the plain workbook writer.
#include "driver.hpp"
#include "flow_report.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"

#include <vector>

namespace tvx::refusal {

namespace {

// The seven result files of the step results, in the order they are written and read back: the
// suffix, then the attributes (one: stored bare; several: a tuple in this order).
struct ResultFile {
    const char* suffix;
    std::vector<const char*> attrs;
};

const std::vector<ResultFile>& result_files() {
    static const std::vector<ResultFile> files = {
        {"_freqbins.pkl", {"train_freqbins", "freqbins_stat"}},
        {"_fore_filter.pkl", {"fore_col_indices", "fore_filtered_cols"}},
        {"_mono_suggest.pkl", {"mono_suggests", "mono_suggests_eventproba"}},
        {"_optbins.pkl", {"train_optbins", "optbins_stat"}},
        {"_woe.pkl", {"woes"}},
        {"_filter.pkl", {"col_indices", "filtered_cols", "filters_middle_data", "used_cols"}},
        {"_model.pkl", {"clf"}},
    };
    return files;
}

const char* const kSynDataSuffix = "_syn_data.pkl";
const char* const kSetRecordSuffix = "_record.json";

bool owns_attribute(py::object self, const char* name) {
    int r = PySequence_Contains(self.attr("__dict__").ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void do_dump(py::object self) {
    self.attr("write_bins_stat")(rej_path(self, "_freqbins.xlsx"), self.attr("freqbins_stat"));
    self.attr("write_bins_stat")(rej_path(self, "_optbins.xlsx"), self.attr("optbins_stat"));
    // The eight files are saved as one set: its record, written last, names each with its digest,
    // so a save cut short is refused when read back instead of mixing two runs (src/tavix/_records.py).
    py::list files;
    for (const ResultFile& file : result_files()) {
        py::object content;
        if (file.attrs.size() == 1) {
            content = self.attr(file.attrs[0]);
        } else {
            py::tuple values(file.attrs.size());
            for (size_t i = 0; i < file.attrs.size(); ++i) values[i] = self.attr(file.attrs[i]);
            content = values;
        }
        files.append(py::make_tuple(rej_path(self, file.suffix), content));
    }
    py::object syn = self.attr("datas")[module_global("REJ_DATA")][module_global("SYN_DATA_NAME")];
    files.append(py::make_tuple(rej_path(self, kSynDataSuffix), syn));
    py::module_::import("tavix._records").attr("save_set")(rej_path(self, kSetRecordSuffix), files);
}

namespace {

// Each file is checked against the set's record before it is unpickled; a damaged file, a set whose
// save did not complete, or a file that does not unpickle is named with the call that writes the
// set again. Errors of the file itself (missing, unreadable) and interruptions travel on.
py::object read_result(py::object self, const char* suffix) {
    return py::module_::import("tavix._records")
        .attr("read_set_file")(rej_path(self, kSetRecordSuffix), rej_path(self, suffix));
}

}  // namespace

void rej_load(py::object self) {
    for (const ResultFile& file : result_files()) {
        py::object saved = read_result(self, file.suffix);
        if (file.attrs.size() == 1) {
            py::setattr(self, file.attrs[0], saved);
            continue;
        }
        // Every item first, so a file with the wrong number of items sets nothing.
        std::vector<py::object> items = tvx::flow::unpack_exact(saved, file.attrs.size());
        for (size_t i = 0; i < items.size(); ++i) py::setattr(self, file.attrs[i], items[i]);
    }
    // A datas found only on the class does not count: the nest must be the object's own.
    if (!owns_attribute(self, "datas")) self.attr("datas") = py::dict();
    py::object datas = self.attr("datas");
    py::object rej_use = module_global("REJ_DATA");
    int has_use = PySequence_Contains(datas.ptr(), rej_use.ptr());
    if (has_use < 0) throw py::error_already_set();
    if (!has_use) datas[rej_use] = py::dict();
    datas[rej_use][module_global("SYN_DATA_NAME")] = read_result(self, kSynDataSuffix);
}

void write_bins_stat(py::object self, py::object path, py::object bins_stat) {
    (void)self;
    tvx::flow::write_workbook_atomic(module_global("pd"), path, [&](py::object writer) {
        py::object vars_label = msg("Vars"), sn_label = msg("SN"), bins_label = msg("Bins");
        py::object rep_list = module_global("repList");
        // The outside writer keeps text as text and never writes one sheet over another.
        py::object write_sheet = module_attr("tavix.Report", "write_plain_sheet");
        for (py::handle use_item : py::list(py::object(bins_stat.attr("items")()))) {
            py::object use = use_item[py::int_(0)];
            for (py::handle set_item : py::list(py::object(use_item[py::int_(1)].attr("items")()))) {
                py::object name = set_item[py::int_(0)];
                // whole: the writer's title rules tell apart names that a cut at 31 characters would not
                py::object sheet = py::str(name) + py::str("(") + py::str(use) + py::str(")");
                py::object table = tvx::flow::stacked_bins_table(module_global("pd"), rep_list, set_item[py::int_(1)],
                                                                 vars_label, sn_label, bins_label);
                write_sheet(table, writer, sheet, py::arg("index") = false, py::arg("above") = sheet);
            }
        }
    });
}

}  // namespace tvx::refusal
