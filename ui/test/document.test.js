import { describe, expect, test } from "vitest";
import { documentKind } from "../src/chat/document.js";

describe("a tool call's document badge", () => {
  test.each([
    ["Read", { file_path: "report.docx" }, { meta: { document: "docx" } }, "DOCX"],
    ["Read", {}, { meta: { document: "xlsx" } }, "XLSX"],
    ["Read", {}, { meta: { document: "pptx" } }, "PPTX"],
    ["Read", {}, { meta: { document: "pdf" } }, "PDF"],
    ["Read", { file_path: "report.docx" }, { meta: { document: null } }, null],
    ["Read", { file_path: "report.docx" }, null, null],
    ["Read", {}, { meta: { document: "toString" } }, null],
    ["Write", { file_path: "/p/Plan.DOCX" }, null, "DOCX"],
    ["Edit", { path: "book.xlsm" }, { is_error: true }, "XLSX"],
    ["Edit", { file_path: "", path: "b.xlsx" }, null, "XLSX"],
    ["Write", { file_path: "slides.pptx" }, null, null],
    ["Write", { file_path: "notes.docx.txt" }, null, null],
    ["Write", { file_path: "a.docx/readme" }, null, null],
    ["Bash", { command: "cat a.docx" }, null, null],
  ])("%s %j %j → %s", (name, input, result, kind) => {
    expect(documentKind(name, input, result)).toBe(kind);
  });
});
