"""Reads back a document the writers made, with the programs people open them with, and prints
what they see as JSON: `zip FILE` (the archive's entries), `docx FILE` (paragraphs, runs and
tables as python-docx reads them), `xlsx FILE` (sheets, cells, widths as openpyxl reads them)."""

import json
import sys
import zipfile


def entries(path):
    with zipfile.ZipFile(path) as archive:
        return [{"name": info.filename, "compress_type": info.compress_type,
                 "date_time": list(info.date_time), "extra": info.extra.hex(),
                 "content": archive.read(info.filename).decode("utf-8")} for info in archive.infolist()]


def paragraph(p):
    fmt = p.paragraph_format
    twips = lambda length: None if length is None else round(length.pt * 20)
    return {"style": p.style.name, "style_id": p.style.style_id,
            "left": twips(fmt.left_indent), "hanging": None if fmt.first_line_indent is None
            else -twips(fmt.first_line_indent),
            "runs": [{"text": r.text, "bold": bool(r.bold), "italic": bool(r.italic),
                      "font": r.font.name} for r in p.runs]}


def word(path):
    import docx
    document = docx.Document(path)
    tables = []
    for table in document.tables:
        grid = table._tbl.tblGrid.findall(
            "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}gridCol")
        rows = []
        for row in table.rows:
            cells = []
            for cell in row.cells:
                fill = cell._tc.xpath("./w:tcPr/w:shd/@w:fill")
                cells.append({"paragraphs": [paragraph(p) for p in cell.paragraphs],
                              "fill": fill[0] if fill else None})
            rows.append(cells)
        tables.append({"columns": len(grid), "rows": rows})
    return {"paragraphs": [paragraph(p) for p in document.paragraphs], "tables": tables}


def excel(path):
    import openpyxl
    workbook = openpyxl.load_workbook(path)
    sheets = []
    for sheet in workbook.worksheets:
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                cells.append({"ref": cell.coordinate, "value": cell.value, "type": cell.data_type,
                              "bold": bool(cell.font.b)})
        widths = {key: dim.width for key, dim in sheet.column_dimensions.items() if dim.customWidth}
        sheets.append({"title": sheet.title, "freeze": sheet.freeze_panes, "cells": cells,
                       "widths": widths})
    return {"sheets": sheets}


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    result = {"zip": entries, "docx": word, "xlsx": excel}[kind](path)
    json.dump(result, sys.stdout, ensure_ascii=False, default=str)
