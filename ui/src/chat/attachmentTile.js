// What an attachment's tile says about its file: the size in Russian units, a short type label
// and the kind of icon; and how the file opens (a picture in the page, anything else through the
// back end's file opener, which never runs a program).

const units = ["КБ", "МБ", "ГБ"];

// "0 байт", "512 байт", "1,5 КБ", "12 КБ", "3,2 МБ"; empty when the size is unknown.
export function fileSize(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.round(bytes)} байт`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
  return `${String(shown).replace(".", ",")} ${units[unit]}`;
}

const kinds = [
  ["image", (mime) => mime.startsWith("image/"), []],
  ["pdf", (mime) => mime === "application/pdf", ["pdf"]],
  ["table", (mime) => /spreadsheet|excel|csv/.test(mime), ["csv", "tsv", "xls", "xlsx", "ods"]],
  ["archive", (mime) => /zip|tar|gzip|x-7z|rar|compressed/.test(mime), ["zip", "tar", "gz", "tgz", "7z", "rar", "xz", "bz2"]],
  ["document", (mime) => /word|opendocument\.text|rtf/.test(mime), ["doc", "docx", "odt", "rtf"]],
  ["code", (mime) => /json|javascript|x-python|x-sh|xml|x-c/.test(mime), ["js", "jsx", "ts", "py", "json", "sh", "c", "cpp", "h", "rs", "go", "java", "xml", "html", "css", "yaml", "yml", "toml"]],
  ["text", (mime) => mime.startsWith("text/"), ["txt", "md", "log"]],
];

function extension(name) {
  const dot = typeof name === "string" ? name.lastIndexOf(".") : -1;
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
}

// The icon's kind: "image", "pdf", "table", "archive", "document", "code", "text" or "file".
export function fileKind(file) {
  const mime = String((file && file.mime) || "").toLowerCase();
  const ext = extension(file && file.name);
  for (const [kind, byMime, extensions] of kinds) {
    if (byMime(mime) || extensions.includes(ext)) return kind;
  }
  return "file";
}

// The type as the tile shows it: the name's extension in capitals, else the media type's subtype.
export function typeLabel(file) {
  const ext = extension(file && file.name);
  if (ext && ext.length <= 5) return ext.toUpperCase();
  const mime = String((file && file.mime) || "");
  const sub = mime.includes("/") ? mime.split("/")[1].split(/[;+.]/).pop() : "";
  if (!sub || sub === "octet-stream") return "Файл";
  return sub.length <= 8 ? sub.toUpperCase() : "Файл";
}

// The line under the name: "12 КБ · TXT".
export function fileMeta(file) {
  return [fileSize(file && file.size), typeLabel(file)].filter(Boolean).join(" · ");
}

// Whether a click shows the file in the page (a picture) rather than handing it to the opener.
export function opensInPage(file) {
  return fileKind(file) === "image";
}
