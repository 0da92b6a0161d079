// What a page waits for before its window is first shown, so that the first frame is already
// laid out as it stays: the typefaces (each weight asked for with Cyrillic and Latin text, which
// loads both of its files) and the page's own late data. A hidden web view runs no animation
// frames and slows its timers, so the waits here use neither; each is bounded, and a window whose
// page is late is shown all the same.
export const mainFaces = ["400 16px Manrope", "500 16px Manrope", "600 16px Manrope", "700 16px Manrope", "500 16px Unbounded"];
export const quickFaces = ["400 16px Manrope", "500 16px Manrope", "600 16px Manrope"];
const sample = "Аа Aa";

// Starts loading the typefaces (the pages preload their files); resolves when they are ready
// (or failed).
export function loadFonts(faces) {
  const fonts = typeof document !== "undefined" ? document.fonts : null;
  if (!fonts || typeof fonts.load !== "function") return Promise.resolve();
  return Promise.all(faces.map((face) => fonts.load(face, sample).catch(() => [])))
    .then(() => fonts.ready)
    .then(
      () => undefined,
      () => undefined,
    );
}

// A task after every microtask queued now (a render that they schedule included).
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// Resolves when every one of `waits` has settled, or after `limitMs`, whichever comes first;
// then once more after the renders that they caused.
export async function settled(waits, limitMs) {
  let timer = 0;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  await Promise.race([Promise.allSettled(waits), limit]);
  clearTimeout(timer);
  await nextTask();
  await nextTask();
}
