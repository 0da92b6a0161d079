// Which office document a tool call works on, for the small badge in its line: Read's result
// names the kind it extracted text from; a Write or Edit names a Word or Excel path. Plain
// functions: no page, no back end.

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

const readKinds = { docx: "DOCX", xlsx: "XLSX", pptx: "PPTX", pdf: "PDF" };
const writtenKinds = { ".docx": "DOCX", ".xlsx": "XLSX", ".xlsm": "XLSX" };

// The path a Write or Edit call names: "file_path", else "path".
function inputPath(input) {
  if (!isObject(input)) return "";
  if (typeof input.file_path === "string" && input.file_path) return input.file_path;
  return typeof input.path === "string" ? input.path : "";
}

// "DOCX", "XLSX", "PPTX" or "PDF" for a call on a document, else null.
export function documentKind(name, input, result) {
  if (name === "Read") {
    const meta = isObject(result) ? result.meta : null;
    const kind = isObject(meta) ? meta.document : null;
    return typeof kind === "string" && Object.hasOwn(readKinds, kind) ? readKinds[kind] : null;
  }
  if (name === "Write" || name === "Edit") {
    const path = inputPath(input).toLowerCase();
    const dot = path.lastIndexOf(".");
    const extension = dot > path.lastIndexOf("/") ? path.slice(dot) : "";
    return writtenKinds[extension] ?? null;
  }
  return null;
}
