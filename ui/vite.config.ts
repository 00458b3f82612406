import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The embedded files carry fixed base names; only the content hash after the last hyphen varies.
const FONT_NAMES: Record<string, string> = {
  "geist-latin-400-normal": "geist-400",
  "geist-latin-500-normal": "geist-500",
  "geist-latin-600-normal": "geist-600",
  "geist-mono-latin-wght-normal": "geist-mono-var",
  "bricolage-grotesque-latin-wght-normal": "bricolage-grotesque-var",
};

function assetName(original: string | undefined): string {
  const file = (original ?? "").split("/").pop() ?? "";
  const dot = file.lastIndexOf(".");
  const base = dot > 0 ? file.slice(0, dot) : file;
  if (FONT_NAMES[base]) return `assets/${FONT_NAMES[base]}-[hash][extname]`;
  if (file.endsWith(".css")) return "assets/index-[hash][extname]";
  return "assets/[name]-[hash][extname]";
}

// Tests format dates in one fixed time zone, whatever the machine's.
process.env.TZ = "Europe/Berlin";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../out/renderer", import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: (info) => assetName(info.originalFileNames?.[0] ?? info.names?.[0]),
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["test/**/*.test.{ts,tsx}"],
          exclude: ["test/engine/**"],
          setupFiles: ["test/setup.ts"],
          // Screen tests render the whole application in jsdom; on a loaded machine one can take several
          // seconds without anything being wrong.
          testTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: "engine",
          environment: "node",
          include: ["test/engine/**/*.test.ts"],
          testTimeout: 120_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
