#!/usr/bin/python3
"""Word documents and read-backs for the document editing tests.

  make OUT        report.docx by python-docx: a heading, "Итого: " in bold then "100 руб.", a
                  table with the cells A and B, and "Итого" once more in the last paragraph
  runs FILE       the body's paragraphs (table cells' too, in document order) as JSON
                  [[[text, bold], ...], ...], bold being true, false or null
"""

import json
import sys

import docx


def make(out):
    document = docx.Document()
    document.add_heading("Отчёт за квартал", level=1)
    paragraph = document.add_paragraph()
    paragraph.add_run("Итого: ").bold = True
    paragraph.add_run("100 руб.")
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "A"
    table.cell(0, 1).text = "B"
    document.add_paragraph("R&D: Итого по отделу")
    document.save(out)


def runs(path):
    document = docx.Document(path)
    body = document.element.body
    paragraphs = []
    for element in body.iter(docx.oxml.ns.qn("w:p")):
        paragraph = docx.text.paragraph.Paragraph(element, document)
        paragraphs.append([[run.text, run.bold] for run in paragraph.runs])
    print(json.dumps(paragraphs, ensure_ascii=False))


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    {"make": make, "runs": runs}[command](*arguments)
