import { describe, expect, test } from "vitest";
import { fileKind, fileMeta, fileSize, opensInPage, typeLabel } from "../src/chat/attachmentTile.js";

describe("an attachment's tile", () => {
  test.each([
    [0, "0 байт"],
    [512, "512 байт"],
    [1024, "1 КБ"],
    [1536, "1,5 КБ"],
    [12 * 1024 + 300, "12 КБ"],
    [3.24 * 1024 * 1024, "3,2 МБ"],
    [5 * 1024 ** 4, "5120 ГБ"],
    [undefined, ""],
    [-1, ""],
  ])("size %s is shown as %j", (bytes, shown) => {
    expect(fileSize(bytes)).toBe(shown);
  });

  test.each([
    [{ name: "заметки.txt", mime: "text/plain" }, "text", "TXT"],
    [{ name: "схема.png", mime: "image/png" }, "image", "PNG"],
    [{ name: "отчёт.PDF", mime: "application/octet-stream" }, "pdf", "PDF"],
    [{ name: "data.csv", mime: "text/csv" }, "table", "CSV"],
    [{ name: "run.sh", mime: "application/x-sh" }, "code", "SH"],
    [{ name: "архив", mime: "application/zip" }, "archive", "ZIP"],
    [{ name: ".profile", mime: "" }, "file", "Файл"],
    [{ name: "blob", mime: "application/octet-stream" }, "file", "Файл"],
  ])("%j is a %s tile labelled %s", (file, kind, label) => {
    expect(fileKind(file)).toBe(kind);
    expect(typeLabel(file)).toBe(label);
  });

  test("the line under the name joins size and type, and only pictures open in the page", () => {
    expect(fileMeta({ name: "заметки.txt", mime: "text/plain", size: 2048 })).toBe("2 КБ · TXT");
    expect(fileMeta({ name: "x", mime: "" })).toBe("Файл");
    expect(opensInPage({ name: "a.jpg", mime: "image/jpeg" })).toBe(true);
    expect(opensInPage({ name: "a.html", mime: "text/html" })).toBe(false);
  });
});
