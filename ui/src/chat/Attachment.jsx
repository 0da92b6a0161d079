// A file of a message or of the composer: a tile of its own height with the file's icon, name,
// size and type, or the picture's thumbnail. A picture opens enlarged over the page; any other
// file goes to the back end's opener (open_file), which opens a copy with the user's program for
// its type and only shows a file that could run as a program.
import { useEffect, useState } from "preact/hooks";
import { assetUrl, callReply, errorText } from "../shared/api.js";
import { fileKind, fileMeta, opensInPage } from "./attachmentTile.js";

const iconPaths = {
  file: "M7 3h7l5 5v13H7zM14 3v5h5",
  text: "M7 3h7l5 5v13H7zM14 3v5h5M10 12h6M10 15h6M10 18h4",
  code: "M7 3h7l5 5v13H7zM14 3v5h5M11 12l-2 2.5 2 2.5M15 12l2 2.5-2 2.5",
  pdf: "M7 3h7l5 5v13H7zM14 3v5h5M10 17v-4h1.5a1.2 1.2 0 0 1 0 2.5H10",
  table: "M7 3h7l5 5v13H7zM14 3v5h5M10 12h6v6h-6zM10 15h6M13 12v6",
  archive: "M7 3h7l5 5v13H7zM14 3v5h5M11 5v2M11 9v2M11 13v2M10 17h2v2h-2z",
  document: "M7 3h7l5 5v13H7zM14 3v5h5M10 12h6M10 15h6M10 18h6",
};

function FileIcon({ kind }) {
  return (
    <svg class="attachment-icon" viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" data-kind={kind}>
      <path d={iconPaths[kind] || iconPaths.file} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round" />
    </svg>
  );
}

// The picture over the whole window; a click anywhere or Escape closes it.
export function PictureViewer({ file, onClose }) {
  useEffect(() => {
    const onKey = (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div class="picture-viewer" data-test="picture-viewer" role="dialog" aria-label={file.name} onClick={onClose}>
      <img src={assetUrl(file.path)} alt={file.name} />
      <div class="picture-viewer-name">{file.name}</div>
    </div>
  );
}

export function AttachmentView({ file, onRemove }) {
  const kind = fileKind(file);
  const image = kind === "image";
  const [viewing, setViewing] = useState(false);
  const [error, setError] = useState(null);

  async function open() {
    setError(null);
    if (opensInPage(file)) {
      setViewing(true);
      return;
    }
    try {
      await callReply("open_file", { url: assetUrl(file.path), name: file.name || "файл" });
    } catch (failure) {
      setError(`Файл не открылся: ${errorText(failure)}`);
    }
  }

  return (
    <div class={`attachment ${image ? "image" : "file"}`} data-test="attachment" data-kind={kind} title={file.name}>
      <button type="button" class="attachment-open" data-test="attachment-open" aria-label={`Открыть «${file.name}»`} onClick={open}>
        {image ? (
          <img src={assetUrl(file.path)} alt={file.name} />
        ) : (
          <>
            <FileIcon kind={kind} />
            <span class="attachment-text">
              <span class="attachment-name">{file.name}</span>
              <span class="attachment-meta">{fileMeta(file)}</span>
            </span>
          </>
        )}
      </button>
      {onRemove && (
        <button type="button" class="attachment-remove" title="Убрать" onClick={() => onRemove(file.path)}>
          ×
        </button>
      )}
      {error && (
        <div class="attachment-error error-text" role="alert">
          {error}
        </div>
      )}
      {viewing && <PictureViewer file={file} onClose={() => setViewing(false)} />}
    </div>
  );
}
