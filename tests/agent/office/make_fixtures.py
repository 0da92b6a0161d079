#!/usr/bin/python3
"""Makes the office tests' documents in one folder: usage make_fixtures.py OUT_DIR.

Run with Debian's /usr/bin/python3, where python3-docx and python3-openpyxl live. Ordinary
documents come from python-docx, openpyxl and LibreOffice (headless, with a profile of its own
inside the output folder, so the user's own is never touched); odd packages are written by
zipfile. Beside each workbook, expected.json holds the text its cells give when openpyxl reads
them and they are printed by the reader's rules. The folder appears whole: the files are made in
a folder beside it, which is then renamed.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

import docx
import openpyxl

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
CONTENT_TYPES = ('<?xml version="1.0" encoding="UTF-8"?>'
                 '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries:
            archive.writestr(name, content)


def word_document(body, doctype=""):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + doctype +
            f'<w:document {W}><w:body>{body}</w:body></w:document>')


def make_word(out):
    document = docx.Document()
    document.add_paragraph("Quarterly report")
    document.add_paragraph("Revenue grew by 12 percent.")
    document.add_paragraph("Costs stayed flat.")
    document.save(os.path.join(out, "report.docx"))

    document = docx.Document()
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "a"
    table.cell(0, 1).text = "b"
    table.cell(1, 0).text = "one"
    table.cell(1, 0).add_paragraph("two")
    table.cell(1, 1).text = "y"
    document.save(os.path.join(out, "table.docx"))

    # Empty paragraphs with an empty run in each: a paragraph that is one empty element gives no
    # line at all.
    document = docx.Document()
    for text in ["", "", "first", "", "", "", "last", "", ""]:
        document.add_paragraph().add_run(text)
    document.save(os.path.join(out, "blank_lines.docx"))

    # References, an entity that the DOCTYPE defines, tracked changes and a field.
    body = ('<w:p><w:r><w:t>a &amp; b &#x41; c&nbsp;d</w:t></w:r></w:p>'
            '<w:p><w:r><w:t>[&defined;]</w:t></w:r></w:p>'
            '<w:p><w:r><w:t xml:space="preserve">kept </w:t></w:r>'
            '<w:ins w:id="1" w:author="x"><w:r><w:t>inserted</w:t></w:r></w:ins>'
            '<w:del w:id="2" w:author="x"><w:r><w:delText>deleted</w:delText></w:r></w:del></w:p>'
            '<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>'
            '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>7</w:t></w:r>'
            '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>')
    doctype = '<!DOCTYPE w:document [<!ENTITY defined "SECRET">]>\n'
    write_zip(os.path.join(out, "references.docx"),
              [("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", word_document(body, doctype))])
    write_zip(os.path.join(out, "no_document.docx"), [("[Content_Types].xml", CONTENT_TYPES)])


SHEET_NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL_NS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def workbook_entries(sheets, shared=None, rels=None):
    """sheets: [(name, rel id, part name or None, sheet data xml)]."""
    entries = [("[Content_Types].xml", CONTENT_TYPES)]
    sheet_list = "".join(f'<sheet name="{name}" sheetId="{i + 1}" r:id="{rid}"/>'
                         for i, (name, rid, _, _) in enumerate(sheets))
    entries.append(("xl/workbook.xml", f'<workbook {SHEET_NS} {REL_NS}><sheets>{sheet_list}</sheets></workbook>'))
    if rels is None:
        rels = [(rid, part.removeprefix("xl/")) for _, rid, part, _ in sheets if part]
    rel_list = "".join(f'<Relationship Id="{rid}" Type="worksheet" Target="{target}"/>' for rid, target in rels)
    entries.append(("xl/_rels/workbook.xml.rels",
                    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                    f'{rel_list}</Relationships>'))
    if shared is not None:
        items = "".join(shared)
        entries.append(("xl/sharedStrings.xml", f'<sst {SHEET_NS} count="{len(shared)}">{items}</sst>'))
    for _, _, part, data in sheets:
        if part:
            entries.append((part, f'<worksheet {SHEET_NS}><sheetData>{data}</sheetData></worksheet>'))
    return entries


def make_excel(out):
    shared = ["<si><t>first</t></si>", "<si><r><t>rich </t></r><r><t>text</t></r></si>", "<si/>",
              "<si><t>fourth</t></si>", "<si><t>fifth</t></si>"]
    cells = ('<row r="1"><c r="C1" t="s"><v>0</v></c></row>'
             '<row r="2"><c r="A2" t="b"><v>1</v></c><c r="B2" t="b"><v>0</v></c>'
             '<c r="C2"><f>SUM(A1:A3)</f></c><c r="D2" t="s"><v> 1 </v></c></row>'
             '<row r="3"><c r="A3" t="s"><v>7</v></c></row>'
             '<row r="4"><c r="A4" t="inlineStr"><is><t>line\none\ttab</t></is></c>'
             '<c r="XFE4"><v>9</v></c></row>'
             '<row><c><v>1</v></c><c><v>2</v></c><c r="E5"><v>5</v></c><c r="B5"><v>back</v></c></row>'
             '<row r="6"><c r="a6" t="str"><v>x &amp; y</v></c><c r="B6" t="e"><v>#DIV/0!</v></c></row>')
    second = '<row r="1"><c r="A1"><v>on the second</v></c></row>'
    write_zip(os.path.join(out, "cells.xlsx"), workbook_entries(
        [("Данные", "rId1", "xl/worksheets/sheet1.xml", cells),
         ("Lost", "rId9", None, ""),
         ("Second", "rId2", "xl/worksheets/sheet2.xml", second)], shared))
    # The only sheet's relationship is missing.
    write_zip(os.path.join(out, "no_relationship.xlsx"),
              workbook_entries([("Only", "rId1", "xl/worksheets/sheet1.xml", "<row><c><v>1</v></c></row>")],
                               rels=[("rId2", "worksheets/sheet1.xml")]))
    write_zip(os.path.join(out, "empty_rows.xlsx"), workbook_entries(
        [("Пусто", "rId1", "xl/worksheets/sheet1.xml",
          '<row r="1"><c r="A1" t="s"><v>3</v></c></row><row r="2"/><row r="3"><c r="B3"><v></v></c></row>')],
        ["<si><t>a</t></si>"]))
    write_zip(os.path.join(out, "no_workbook.xlsx"), [("[Content_Types].xml", CONTENT_TYPES)])

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Rows"
    for i in range(1, 2501):
        sheet.append([f"row {i}", i])
    book.save(os.path.join(out, "rows_2500.xlsx"))

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Plan"
    sheet.append(["Item", "Count", "Price", "Paid"])
    sheet.append(["apples", 3, 2.5, True])
    sheet.append(["pears", 10, 0.75, False])
    sheet.append(["total", "=SUM(B2:B3)", None, None])
    sheet["F7"] = "far right"
    other = book.create_sheet("Notes «2»")
    other.append(["Line one"])
    other.append([])
    other.append([None, "after a gap", -4])
    book.save(os.path.join(out, "openpyxl.xlsx"))


FLAT_ODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>
<table:table table:name="Budget">
<table:table-row><table:table-cell office:value-type="string"><text:p>Name</text:p></table:table-cell>
<table:table-cell office:value-type="string"><text:p>Amount</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>rent</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="1200"><text:p>1200</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>food &amp; drink</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="345.5"><text:p>345.5</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell/><table:table-cell/></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>sum</text:p></table:table-cell>
<table:table-cell table:formula="of:=SUM([.B2:.B3])" office:value-type="float" office:value="1545.5"><text:p>1545.5</text:p></table:table-cell></table:table-row>
</table:table>
<table:table table:name="Второй">
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
<table:table-cell office:value-type="string"><text:p>third column</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
"""

FLAT_ODP_SLIDE = """<draw:page draw:name="page{n}"><draw:frame svg:width="20cm" svg:height="3cm" svg:x="2cm" svg:y="2cm">
<draw:text-box><text:p>{title}</text:p><text:p>{body}</text:p></draw:text-box></draw:frame></draw:page>"""

FLAT_ODP = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>{slides}</office:presentation></office:body></office:document>
"""


def make_slides(out):
    def slide(text):
        return ('<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
                'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>'
                f'<a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')
    write_zip(os.path.join(out, "slides.pptx"), [
        ("[Content_Types].xml", CONTENT_TYPES),
        ("ppt/slides/slide1.xml", slide("first slide")),
        ("ppt/slides/slide10.xml", slide("tenth slide")),
        ("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"),
        ("ppt/slides/slide2.xml", slide("second slide")),
        ("ppt/slideLayouts/slideLayout1.xml", slide("layout")),
    ])
    write_zip(os.path.join(out, "no_slides.pptx"),
              [("[Content_Types].xml", CONTENT_TYPES), ("ppt/presentation.xml", "<p:presentation/>")])
    slides = [("Opening", "why we meet"), ("Middle", "what we found"), ("Closing", "what comes next")]
    with open(os.path.join(out, "deck.fodp"), "w", encoding="utf-8") as f:
        f.write(FLAT_ODP.format(slides="".join(
            FLAT_ODP_SLIDE.format(n=i + 1, title=t, body=b) for i, (t, b) in enumerate(slides))))


def png_bytes(width, height):
    rows = b"".join(b"\x00" + bytes((x * 7 + y * 3) % 256 for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def make_pdf_sources(out, work):
    with open(os.path.join(out, "paper.pdf"), "w") as f:
        f.write("this is only text\n")
    picture = os.path.join(work, "scan.png")
    with open(picture, "wb") as f:
        f.write(png_bytes(64, 48))
    subprocess.run(["img2pdf", picture, "-o", os.path.join(out, "scan.pdf")], check=True)

    document = docx.Document()
    document.add_heading("Field notes", level=1)
    for i in range(1, 31):
        document.add_paragraph(f"Paragraph {i}: the river rose {i} centimetres overnight, and the ferry waited.")
    document.save(os.path.join(work, "writer.docx"))


def libreoffice(work, target, sources, out):
    profile = "file://" + os.path.join(work, "lo-profile")
    subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless", "--norestore",
                    "--convert-to", target, "--outdir", out] + sources,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def cell_text(value, formula):
    """A cell as the reader prints it, from openpyxl's cached value and the formula beside it."""
    if value is None:
        if isinstance(formula, str) and formula.startswith("=") and formula[1:].strip():
            return "=" + formula[1:].strip()
        return ""
    if value is True:
        return "ИСТИНА"
    if value is False:
        return "ЛОЖЬ"
    return str(value).replace("\t", " ").replace("\n", " ")


def expected_workbook_text(path):
    values = openpyxl.load_workbook(path, data_only=True)
    formulas = openpyxl.load_workbook(path, data_only=False)
    parts = []
    for sheet in values.worksheets:
        lines = [f"--- Лист «{sheet.title}» ---"]
        formula_sheet = formulas[sheet.title]
        for row in sheet.iter_rows():
            texts = [cell_text(cell.value, formula_sheet[cell.coordinate].value) for cell in row]
            while texts and texts[-1] == "":
                texts.pop()
            if texts:
                lines.append("\t".join(texts))
        parts.append("\n".join(lines) + "\n\n")
    return "".join(parts).rstrip()


def main():
    out = os.path.abspath(sys.argv[1])
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="office-fixtures-", dir=parent)
    try:
        made = os.path.join(work, "made")
        os.mkdir(made)
        make_word(made)
        make_excel(made)
        make_slides(made)
        make_pdf_sources(made, work)
        with open(os.path.join(work, "budget.fods"), "w", encoding="utf-8") as f:
            f.write(FLAT_ODS)
        libreoffice(work, "pdf", [os.path.join(work, "writer.docx")], made)
        libreoffice(work, "xlsx:Calc MS Excel 2007 XML", [os.path.join(work, "budget.fods")], made)
        libreoffice(work, "pptx:Impress MS PowerPoint 2007 XML", [os.path.join(made, "deck.fodp")], made)
        expected = {name: expected_workbook_text(os.path.join(made, name)) for name in ["openpyxl.xlsx", "budget.xlsx"]}
        with open(os.path.join(made, "expected.json"), "w", encoding="utf-8") as f:
            json.dump(expected, f, ensure_ascii=False, indent=1)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(made, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
