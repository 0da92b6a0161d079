// The interface's build: two pages (the main window's and the quick window's), three scripts
// (main, quick, and "styles" with everything the two share), the scripts the main page loads on
// first use (its dynamic imports: "markdownRules", "formulas", "highlighter" and "Settings", some
// with a style sheet), the two pages' style sheets and the fonts, every file under assets/ with a
// content hash in its name. The CMake build runs it into <build>/dist, which the program embeds;
// `npm run dev` serves the pages on port 1420 for a development build of the program.
import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname ?? new URL(".", import.meta.url).pathname;

// Modules that both pages use go into the one shared chunk. A shared module left out of this
// list would make a script of its own, which the interface files test refuses.
const shared = [/\/node_modules\/preact\//, /\/src\/ipc\.js$/, /\/src\/shared\//];

export default defineConfig({
  root: here,
  base: "/",
  publicDir: false,
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  resolve: {
    alias: { react: "preact/compat", "react-dom": "preact/compat" },
  },
  server: { port: 1420, strictPort: true, host: "localhost" },
  build: {
    outDir: resolve(here, "dist"),
    emptyOutDir: true,
    target: "safari16",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: resolve(here, "index.html"), quick: resolve(here, "quick.html") },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          if (shared.some((pattern) => pattern.test(id))) return "styles";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["test/**/*.test.{js,jsx}"],
    environment: "node",
    // Deadlines that only catch a hang: a loaded machine (a build beside the tests, two cores)
    // can take seconds to import a page's modules for the first time.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
