"""Sheet titles of the workbooks: unique, valid, telling the data sets apart as far as 31
characters allow, each data set named in full above its table, and one printed line per workbook
listing the titles that are not their sheets' names."""

import string

import openpyxl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavix import Report, wording as W
from test_flow_binning_steps import call, make_flow, stat_table


@settings(max_examples=200, deadline=None)
@given(st.lists(st.text(alphabet=string.ascii_letters[:3] + "[]:*?/\\'_()é", min_size=1, max_size=45), min_size=1,
                max_size=8, unique_by=str.lower))
def test_titles_are_valid_unique_and_never_another_sheets_exact_name(names):
    # names without "~", which the titles use for their marks
    wb = openpyxl.Workbook()
    titles = [wb.create_sheet(Report.sheet_title(wb, name)).title for name in names]
    assert all(0 < len(t) <= 31 and not set(t) & set("[]:*?/\\") and not t.startswith("'") for t in titles)
    lowered = [t.lower() for t in wb.sheetnames]  # openpyxl's first sheet among them
    assert len(set(lowered)) == len(lowered)
    for i, title in enumerate(titles):
        # a changed title never takes the name another sheet was given
        assert title == names[i] or title not in names


def test_bin_sheets_tell_the_data_sets_apart_and_name_them_in_full(tmp_path):
    # figures that tell each data set's sheet from the others: its quantity
    months = ["application_sample_2025_%02d" % m for m in (1, 2)]
    names = {"o[1]": 1, "o_1_": 2, months[0]: 3, months[1]: 4}
    nest = {"ootData": {name: {"a": stat_table(["[1.0,9.0]"]).assign(**{W["Quantity"]: quantity})}
                        for name, quantity in names.items()}}
    flow = make_flow(tmp_path)
    path = tmp_path / "stats.xlsx"
    _, lines = call(flow.write_bins_stat, str(path), nest)
    book = openpyxl.load_workbook(path)
    # a cleaned title never takes another data set's name; a long one keeps its beginning and end
    assert book.sheetnames == ["o_1_(ootData)~1", "o_1_(ootData)", "application_sam~025_01(ootData)",
                               "application_sam~025_02(ootData)"]
    for ws, (name, quantity) in zip(book.worksheets, names.items()):
        assert ws["B1"].value == name + "(ootData)"  # above the table, which starts in B2
        assert ws["E3"].value == quantity
    assert lines == [W["3306"] % ("stats.xlsx", "'o[1](ootData)' as 'o_1_(ootData)~1', "
                                  "'%s(ootData)' as '%s', '%s(ootData)' as '%s'"
                                  % (months[0], book.sheetnames[2], months[1], book.sheetnames[3]))]
    # a workbook whose titles are its sheets' names says nothing
    _, lines = call(flow.write_bins_stat, str(path), {"ootData": {"oot": {"a": stat_table(["[1.0,9.0]"])}}})
    assert lines == []
