"""Saving a workbook of tavix.Report: openpyxl's own writer, with the cells of a sheet written as
text in one pass instead of an element tree built and serialized per cell.

A report of a thousand variables holds about a million cells, and openpyxl (without lxml) builds,
serializes and drops two or three XML elements for each, which costs more than everything else
the report does. The plain cells that these writers make (numbers, booleans, text, empty styled
cells) are written here as the very same characters; every other cell (formulas, dates, rich text,
comments, hyperlinks, text with edge whitespace, values openpyxl shows as empty) goes to openpyxl's
own cell writer, so the file is byte for byte what openpyxl alone writes, but for the texts that
openpyxl writes so that they read back otherwise: a text holding what the format reads as an escaped
character ("_x0041_") or a carriage return is written so that it reads back as it is.
"""

import contextlib
import datetime
import itertools
import math
import operator
import os
import re
import tempfile
from zipfile import ZIP_DEFLATED, ZipFile

from openpyxl.cell.cell import Cell
from openpyxl.comments.comment_sheet import CommentRecord
from openpyxl.utils.cell import get_column_letter
from openpyxl.writer.excel import ExcelWriter

from .. import _private_uses

try:  # private parts (see tavix._private_uses): where a release lacks them, Workbook.save saves
    from xml.etree.ElementTree import _escape_cdata
    from openpyxl.cell._writer import write_cell
    from openpyxl.worksheet._writer import WorksheetWriter
except ImportError:
    _escape_cdata = write_cell = None
    WorksheetWriter = object


# What the workbook format reads as an escaped character ("_x0041_" is "A"), and the underscore
# that, written as "_x005F_", makes it read as the text it is.
_FORMAT_ESCAPE = re.compile(r"_(?=x[0-9A-Fa-f]{4}_)")


def _escaped_text(value, keep_edges):
    """The XML of a text cell that reads back as `value`: an "_xHHHH_" of the text with its underscore
    escaped, a carriage return as a character reference (a reader of the XML turns a plain one into
    a line feed), the edge whitespace marked to be kept where `keep_edges`."""
    text = _escape_cdata(_FORMAT_ESCAPE.sub("_x005F_", value)).replace("\r", "&#13;")
    space = ' xml:space="preserve"' if keep_edges else ""
    return ' t="inlineStr"><is><t%s>%s</t></is></c>' % (space, text)


def _plain_cell(cell):
    """The XML of a plain cell as openpyxl writes it, without its opening `<c r=".." s=".."`, or
    None when the cell is not plain."""
    kind = cell.data_type
    value = cell._value
    if kind == "n":
        if value is None:
            return ' t="n" />'
        if type(value) is int or (type(value) is float and math.isfinite(value)):
            return ' t="n"><v>%.16g</v></c>' % value
        return None
    if kind == "s":
        if type(value) is not str:
            return None
        if value == "":
            return ' t="inlineStr" />'
        stripped = value.strip()
        if "\r" in value or "_x" in value and _FORMAT_ESCAPE.search(value):
            return _escaped_text(value, stripped != value)
        if stripped and stripped != value:  # openpyxl marks the edge whitespace to be kept
            return None
        return ' t="inlineStr"><is><t>%s</t></is></c>' % _escape_cdata(value)
    if kind == "b" and type(value) is bool:
        return ' t="b"><v>%d</v></c>' % value
    return None


class _SheetWriter(WorksheetWriter):
    def __init__(self, ws, out=None):
        super().__init__(ws, out)
        self._letters = {}  # column number -> its letters
        self._style_ids = {}  # a style's bytes -> its place in the workbook's style list

    def rows(self):
        """openpyxl's rows of the sheet: (row number, its cells by column) in order, with the rows
        that have only a format as empty rows. Cells are mostly stored row by row, column by
        column already, so the sort of every cell (a million in a wide report) is skipped when a
        pass over the positions finds them in order."""
        store = self.ws._cells
        positions = list(store)
        if any(map(operator.gt, positions, itertools.islice(positions, 1, None))):
            positions.sort()
        rows = {}
        for position in positions:
            cells = rows.get(position[0])
            if cells is None:
                cells = rows[position[0]] = []
            cells.append(store[position])
        for row in self.ws.row_dimensions.keys() - rows.keys():
            rows[row] = []
        return sorted(rows.items())

    def write_row(self, xf, row, row_idx):
        attrs = {"r": f"{row_idx}"}
        attrs.update(self.ws.row_dimensions.get(row_idx, {}))
        styles = self.ws.parent._cell_styles
        letters = self._letters
        style_ids = self._style_ids
        with xf.element("row", attrs):
            write = xf._file
            parts = []  # the row's plain cells so far, written at once

            def flush():  # before a cell that openpyxl writes itself, to keep the cells' order
                if parts:
                    write("".join(parts))
                    parts.clear()

            for cell in row:
                style = cell._style
                styled = style is not None and any(style)
                if type(cell) is not Cell or cell._comment is not None or cell._hyperlink is not None:
                    # openpyxl's own handling: merged cells, comments, hyperlinks
                    if cell._comment is not None:
                        self.ws._comments.append(CommentRecord.from_cell(cell))
                    if cell._value is None and not styled and not cell._comment:
                        continue
                    flush()
                    write_cell(xf, self.ws, cell, styled)
                    continue
                value = cell._value
                if value is None and not styled:
                    continue
                kind = cell.data_type
                if kind == "n" and (type(value) is float and math.isfinite(value) or type(value) is int):
                    rest = ' t="n"><v>%.16g</v></c>' % value
                else:
                    rest = _plain_cell(cell)
                    if rest is None:
                        flush()
                        write_cell(xf, self.ws, cell, styled)
                        continue
                column = cell.column
                letter = letters.get(column)
                if letter is None:
                    letter = letters[column] = get_column_letter(column)
                if styled:
                    # The workbook's style list, looked up by the style's bytes: hashing the style
                    # array itself is a Python call per cell.
                    key = style.tobytes()
                    sid = style_ids.get(key)
                    if sid is None:
                        sid = style_ids[key] = styles.add(style)
                    parts.append('<c r="%s%d" s="%d"%s' % (letter, row_idx, sid, rest))
                else:
                    parts.append('<c r="%s%d"%s' % (letter, row_idx, rest))
            flush()


def _sheet_file():
    """A new, closed temporary file for a sheet's XML, as openpyxl makes one but not left for the end
    of the process when the call is interrupted."""
    fd, path = tempfile.mkstemp(suffix=".xml", prefix="openpyxl.")
    try:
        os.close(fd)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(path)
        raise
    return path


class _BookWriter(ExcelWriter):
    def write_worksheet(self, ws):
        if self.workbook.write_only:
            return super().write_worksheet(ws)
        from openpyxl.drawing.spreadsheet_drawing import SpreadsheetDrawing

        ws._drawing = SpreadsheetDrawing()
        ws._drawing.charts = ws._charts
        ws._drawing.images = ws._images
        # The sheet's XML goes through a temporary file that openpyxl removes only once written, or
        # when the process ends: an interrupted save removes it (and closes it) here.
        out = writer = None
        try:
            out = _sheet_file()
            writer = _SheetWriter(ws, out)
            writer.write()
            ws._rels = writer._rels
            self._archive.write(writer.out, ws.path[1:])
            self.manifest.append(ws)
        finally:
            if writer is not None:
                writer.close()
            if out is not None:
                with contextlib.suppress(OSError):
                    os.remove(out)


def save_workbook(workbook, filename):
    """Saves `workbook` as openpyxl's Workbook.save does, the plain cells written in one pass. A
    save method that is not openpyxl's own (a subclass's or one set in its place) is called
    instead, so that it takes effect as it would for a plain save; so is openpyxl's own where the
    private parts the pass reads are not as it reads them."""
    own = getattr(type(workbook).save, "__module__", None) == "openpyxl.workbook.workbook"
    private_parts = _private_uses.openpyxl_writer() and _private_uses.openpyxl_cell_store()
    if not own or not private_parts or workbook.read_only or workbook.write_only:
        return type(workbook).save(workbook, filename)
    archive = ZipFile(filename, "w", ZIP_DEFLATED, allowZip64=True)
    try:
        workbook.properties.modified = datetime.datetime.now(tz=datetime.timezone.utc).replace(tzinfo=None)
        _BookWriter(workbook, archive).save()
    except BaseException:
        archive.close()  # its descriptor, which an interrupted save would leave open
        raise
    return True


def saving_fast(writer):
    """Makes the openpyxl workbook of the pandas ExcelWriter `writer` save through save_workbook
    when the writer closes; a writer of another engine is left as it is. Returns the writer."""
    from openpyxl import Workbook

    book = getattr(writer, "book", None)
    if isinstance(book, Workbook):
        book.save = lambda filename: save_workbook(book, filename)
    return writer
