// The files attached to the message being written: picked in the panel, captured from the screen,
// pasted or dropped. Each is stored by the back end first (an attachment record comes back).
import { useState } from "preact/hooks";
import { callReply, errorText, invoke } from "../shared/api.js";

function fromPath(path) {
  return invoke("local_attachment_from_path", { path });
}

async function fromFile(file) {
  const bytes = await file.arrayBuffer();
  return invoke("local_attachment_save", bytes, {
    headers: {
      "x-name": encodeURIComponent(file.name || "файл"),
      "x-mime": encodeURIComponent(file.type || "application/octet-stream"),
    },
  });
}

export function useAttachments(onError) {
  const [files, setFiles] = useState([]);
  const [pending, setPending] = useState(0);

  async function addEach(items, store) {
    setPending((n) => n + items.length);
    await Promise.all(
      items.map(async (item) => {
        try {
          const attachment = await store(item);
          setFiles((list) => (list.some((f) => f.path === attachment.path) ? list : [...list, attachment]));
        } catch (error) {
          onError(errorText(error));
        } finally {
          setPending((n) => n - 1);
        }
      }),
    );
  }

  const addPaths = (paths) => addEach(paths.filter((p) => typeof p === "string" && p), fromPath);

  async function pick() {
    try {
      const paths = await callReply("pick_files");
      if (Array.isArray(paths)) await addPaths(paths);
    } catch (error) {
      onError(errorText(error));
    }
  }

  async function screenshot() {
    try {
      const path = await callReply("capture_screen");
      if (typeof path === "string" && path) await addPaths([path]);
    } catch (error) {
      onError(errorText(error));
    }
  }

  return {
    files,
    pending,
    addPaths,
    addFiles: (list) => addEach([...list], fromFile),
    remove: (path) => setFiles((list) => list.filter((f) => f.path !== path)),
    clear: () => setFiles([]),
    pick,
    screenshot,
  };
}
