"""Workbook writers of tavix (openpyxl).

Every writer keeps to the same rules: sheet titles hold at most 31 characters (a longer name keeps
its beginning and end around a "~"), the characters that a title may not hold are replaced by "_"
(the title then ends in "~1"), titles are made unique ("~2", "~3", ...), and the titles that are not
their sheets' names are listed in one printed line per workbook; text cells are always written as
text, never as formulas; on any failure the workbook is closed guardedly and the original
exception travels on.

The writers live in tavix._report, one concern per module; this module is where the native modules
and users find them, by name and at call time. The writers call each other's public functions
(sheet_title, write_table, merge_desc) through this module too, so a replacement set here is the
one that every writer uses.
"""

from ._report.blocks import _block_to_sheet, bfy_df_like_excel_one
from ._report.cells import _number_or_text, _put, sheet_title, write_table
from ._report.finish import finish_report
from ._report.sheets import (merge_desc, write_card, write_feature_select, write_performance, write_plain_sheet,
                             write_reg, write_y_stat)
from ._report.workbooks import write_compare_workbook, write_pool_reg
