#!/usr/bin/python3
"""Packages and read-backs for the workbook editing tests.

  pack OUT                  a ZIP from the JSON list on stdin: [{"name", "text", "stored"?,
                            "date"?: [y, m, d, H, M, S], "extra_hex"?, "comment"?}, ...]
  openpyxl OUT              a workbook written by openpyxl (two sheets, text, numbers, a formula)
  values FILE               the cell values openpyxl reads, as JSON {sheet: {address: value}}
  compare IN OUT REPLACED REMOVED
                            checks OUT against IN as a rebuild that replaced the parts named in
                            the JSON list REPLACED and dropped those in REMOVED; prints "ok" or
                            the differences
"""

import json
import struct
import sys
import zipfile
import zlib


def pack(out):
    entries = json.load(sys.stdin)
    with zipfile.ZipFile(out, "w") as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], tuple(entry.get("date", (2024, 3, 5, 10, 20, 30))))
            info.compress_type = zipfile.ZIP_STORED if entry.get("stored") else zipfile.ZIP_DEFLATED
            if "extra_hex" in entry:
                info.extra = bytes.fromhex(entry["extra_hex"])
            if "comment" in entry:
                info.comment = entry["comment"].encode()
            archive.writestr(info, entry["text"].encode())


def make_openpyxl(out):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Данные"
    sheet["A1"] = "Имя"
    sheet["B1"] = "Сумма"
    sheet["A2"] = "чай"
    sheet["B2"] = 12
    sheet["A3"] = "кофе"
    sheet["B3"] = 30.5
    sheet["B4"] = "=SUM(B2:B3)"
    other = book.create_sheet("Итоги")
    other["A1"] = "всего"
    book.save(out)


def values(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    result = {}
    for sheet in book.worksheets:
        cells = {}
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is not None:
                    cells[cell.coordinate] = cell.value
        result[sheet.title] = cells
    print(json.dumps(result, ensure_ascii=False, default=str))


def raw_data(path, info):
    """The compressed bytes of an entry, read at its local header."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        name_length, extra_length = struct.unpack("<HH", header[26:30])
        f.seek(info.header_offset + 30 + name_length + extra_length)
        return f.read(info.compress_size)


def compare(before, after, replaced, removed):
    replaced = set(json.loads(replaced))
    removed = set(json.loads(removed))
    old = zipfile.ZipFile(before).infolist()
    new = zipfile.ZipFile(after).infolist()
    problems = []
    expected = [i.filename for i in old if i.filename not in removed]
    if [i.filename for i in new] != expected:
        problems.append("names %r, expected %r" % ([i.filename for i in new], expected))
    by_name = {i.filename: i for i in old}
    for info in new:
        was = by_name.get(info.filename)
        if was is None:
            continue
        if info.filename in replaced:
            got = (info.compress_type, info.date_time, info.extra)
            if got != (8, (1980, 1, 1, 0, 0, 0), b""):
                problems.append("%s replaced as %r" % (info.filename, got))
            # Deflate at level 6 with zlib's defaults gives exactly these bytes.
            packer = zlib.compressobj(6, zlib.DEFLATED, -15, 8)
            with zipfile.ZipFile(after) as archive:
                expected_data = packer.compress(archive.read(info)) + packer.flush()
            if raw_data(after, info) != expected_data:
                problems.append("%s is not deflated at level 6" % info.filename)
            continue
        fields = ("compress_type", "CRC", "compress_size", "file_size", "date_time", "extra")
        for field in fields:
            if getattr(info, field) != getattr(was, field):
                problems.append("%s: %s %r, was %r" % (info.filename, field, getattr(info, field), getattr(was, field)))
        if raw_data(after, info) != raw_data(before, was):
            problems.append("%s: compressed bytes differ" % info.filename)
    with zipfile.ZipFile(after) as archive:
        bad = archive.testzip()
        if bad:
            problems.append("%s fails its CRC" % bad)
    print("\n".join(problems) if problems else "ok")


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    {"pack": pack, "openpyxl": make_openpyxl, "values": values, "compare": compare}[command](*arguments)
